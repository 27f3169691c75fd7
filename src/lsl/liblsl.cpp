/*
 * Finds a liblsl shared library, opens it and fills a table of function pointers from it. The
 * first call of `liblsl()` gathers candidates, bare library names before files in the configured
 * directories, and takes the first that opens and has every function. Later calls get that same
 * result or error, and `local_clock` falls back to steady_clock on an error.
 */
#include "lsl/liblsl.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/leaked.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/blocking_region.hpp"

namespace orvia::lsl {
namespace {

constexpr std::string_view kTarget = log::target::lsl;

std::mutex& dirs_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& search_dirs() {
    static auto& dirs = leaked<std::vector<std::string>>();
    return dirs;
}

// Library names tried on the search path, then the layouts of Python packages that bundle it.
constexpr const char* kSonames[] = {"liblsl.so", "liblsl.so.2", "liblsl.so.1"};
constexpr const char* kPackageDirs[] = {"mne_lsl/lsl/lib", "pylsl/lib", "pylsl"};

template <class Fn>
bool resolve(void* handle, const char* name, Fn& fn, std::string& missing) {
    // dlsym carries no type, so the signatures in `LibLsl` must match the library's; nothing here
    // can check them.
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) missing = name;
    return fn != nullptr;
}

Result<LibLsl> bind(void* handle, std::string path) {
    LibLsl lib{};
    lib.path = std::move(path);
    std::string missing;
    // The chain stops at the first absent function, so the error names just that one.
    if (resolve(handle, "lsl_create_streaminfo", lib.create_streaminfo, missing) &&
        resolve(handle, "lsl_destroy_streaminfo", lib.destroy_streaminfo, missing) &&
        resolve(handle, "lsl_create_outlet", lib.create_outlet, missing) &&
        resolve(handle, "lsl_push_sample_ftp", lib.push_sample_ftp, missing) &&
        resolve(handle, "lsl_destroy_outlet", lib.destroy_outlet, missing) &&
        resolve(handle, "lsl_local_clock", lib.local_clock, missing)) {
        return lib;
    }
    return Error{fmt::format("{} lacks {}", lib.path, missing)};
}

std::vector<std::string> candidates() {
    // Names without a slash make dlopen use its own search path; the entries added below are paths
    // and are opened directly.
    std::vector<std::string> out(std::begin(kSonames), std::end(kSonames));
    std::lock_guard lock(dirs_mutex());
    for (const auto& dir : search_dirs()) {
        for (const char* sub : kPackageDirs) {
            std::error_code ec;
            std::filesystem::directory_iterator it(std::filesystem::path(dir) / sub, ec);
            // A layout absent from this directory only sets `ec` and is passed over.
            if (ec) continue;
            for (const auto& entry : it) {
                const std::string name = entry.path().filename().string();
                // Accepts `liblsl.so.2` as well as `liblsl64.so`; the order of entries within a
                // directory is unspecified.
                if (name.starts_with("liblsl") && name.find(".so") != std::string::npos) {
                    out.push_back(entry.path().string());
                }
            }
        }
    }
    return out;
}

Result<LibLsl> load() {
    std::string reasons;
    for (const auto& candidate : candidates()) {
        // RTLD_NOW makes unresolved symbols fail here, where the next candidate can be tried, and
        // not at a later call.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) continue;
        auto lib = bind(handle, candidate);
        if (lib) {
            log::debug(kTarget, "liblsl loaded from {}", candidate);
            return lib;  // the handle stays open for the life of the process
        }
        // Lists only libraries that opened but lacked a function; those that did not open leave no
        // reason.
        reasons += lib.error().message + "; ";
        dlclose(handle);
    }
    return Error{"liblsl not found" + (reasons.empty() ? std::string() : ": " + reasons)};
}

}  // namespace

void set_search_dirs(std::vector<std::string> dirs) {
    std::lock_guard lock(dirs_mutex());
    search_dirs() = std::move(dirs);
}

const Result<LibLsl>& liblsl() {
    // Set once the result is complete; the acquire load pairs with the release store, so a thread
    // that sees the pointer also sees the finished result and skips the blocking region.
    static std::atomic<const Result<LibLsl>*> ready{nullptr};
    if (const auto* lib = ready.load(std::memory_order_acquire)) return *lib;
    // The first use scans directories and maps the library (file I/O, a FIFO or a slow disk may
    // hold it): a worker lends its role meanwhile.
    runtime::BlockingRegion region;
    // Threads that arrive together wait on this static's initialization, which runs once.
    static const auto& lib = leaked(load);
    ready.store(&lib, std::memory_order_release);
    return lib;
}

double local_clock() {
    // If this is the first use, the whole load happens before a time is returned.
    const auto& lib = liblsl();
    if (lib) return lib->local_clock();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

}  // namespace orvia::lsl
