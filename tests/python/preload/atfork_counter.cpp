// Loaded with LD_PRELOAD by the tests: counts the fork handlers that the orvia_sdk extension
// module registers (`pthread_atfork` reaches the C library's `__register_atfork` with the
// registering library's handle) and passes every registration on.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace {
std::atomic<int> registrations{0};
}

extern "C" {

__attribute__((visibility("default"))) int orvia_sdk_fork_handlers_registered() {
    return registrations.load();
}

__attribute__((visibility("default"))) int __register_atfork(void (*prepare)(), void (*parent)(),
                                                             void (*child)(), void* dso_handle) {
    using Real = int (*)(void (*)(), void (*)(), void (*)(), void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__register_atfork"));
    Dl_info info{};
    if (dladdr(dso_handle, &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "/_orvia_sdk.") != nullptr)
        ++registrations;
    return real(prepare, parent, child, dso_handle);
}
}
