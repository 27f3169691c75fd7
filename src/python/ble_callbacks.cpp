// The exported C function `free_string`. (The BLE callback setters are rows of callbacks.inc.)
#include <cstdlib>

// Releases a NUL-terminated string that the module allocated (with malloc); null is ignored.
extern "C" __attribute__((visibility("default"))) void free_string(char* text) {
    if (text == nullptr) return;
    text[0] = '\0';
    std::free(text);
}
