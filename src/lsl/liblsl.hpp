// liblsl, loaded at run time: the SDK imports and streams without it. The library is looked up
// on the library search path first, then in directories that the binding layer names (installed
// Python packages that bundle it). Only the functions the SDK calls are resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvia::lsl {

using lsl_streaminfo = void*;
using lsl_outlet = void*;

inline constexpr std::int32_t cft_float32 = 1;

struct LibLsl {
    std::string path;  // where it was loaded from
    lsl_streaminfo (*create_streaminfo)(const char* name, const char* type,
                                        std::int32_t channel_count, double nominal_srate,
                                        std::int32_t channel_format, const char* source_id);
    void (*destroy_streaminfo)(lsl_streaminfo info);
    lsl_outlet (*create_outlet)(lsl_streaminfo info, std::int32_t chunk_size,
                                std::int32_t max_buffered);
    std::int32_t (*push_sample_ftp)(lsl_outlet outlet, const float* data, double timestamp,
                                    std::int32_t pushthrough);
    void (*destroy_outlet)(lsl_outlet outlet);
    double (*local_clock)();
};

// Directories to search for a bundled liblsl when the library search path has none: each entry
// is a site-packages directory; known package layouts inside it are tried. Must be called before
// the first use to take effect.
void set_search_dirs(std::vector<std::string> dirs);

// The loaded library, or why it could not be loaded. Loaded once; the outcome is kept.
const Result<LibLsl>& liblsl();

// Seconds of the LSL clock; without liblsl the same monotonic clock that liblsl reads.
double local_clock();

}  // namespace orvia::lsl
