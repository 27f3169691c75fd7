#include "dfu/model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::dfu {
namespace {

constexpr std::string_view kTarget = log::target::dfu_model;

std::string system_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Closes the descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> load_dfu_file(const std::string& path) {
    log::info(kTarget, "load_dfu_file, file_path: {}", path);
    // Only a regular file is an image. Anything else is refused before it is opened, so that the
    // load never waits for a FIFO's writer nor wakes a device; what is opened is checked again,
    // in case the path changed in between.
    const auto refuse_non_regular = [&]() -> Error {
        const std::string text = "Not a regular file: " + path;
        log::error(kTarget, "Error opening ota file: {}", text);
        return Error{text};
    };
    struct stat status{};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return refuse_non_regular();
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        const std::string text = system_error_text(errno);
        log::error(kTarget, "Error opening ota file: {}", text);
        return Error{"Failed to open file: " + text};
    }
    if (::fstat(file.fd, &status) != 0) return Error{system_error_text(errno)};
    if (!S_ISREG(status.st_mode)) return refuse_non_regular();
    const off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0) return Error{system_error_text(errno)};
    const auto size = static_cast<std::uint64_t>(end);
    log::info(kTarget, "load_dfu_file, file_size: {}", size);
    if (size <= kMinImageSize || size > kMaxImageSize) {
        log::error(kTarget, "Error reading ota file, file_size: {}", size);
        return Error{size <= kMinImageSize ? "File size is too small" : "File size is too large"};
    }
    if (::lseek(file.fd, 0, SEEK_SET) < 0) return Error{system_error_text(errno)};

    // Read to the end of the file, which may have changed size since it was measured.
    std::vector<std::uint8_t> image(size);
    std::size_t filled = 0;
    for (;;) {
        if (filled == image.size()) image.resize(image.size() + 4096);
        const ssize_t count = ::read(file.fd, image.data() + filled, image.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return Error{system_error_text(errno)};
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    image.resize(filled);
    return image;
}

}  // namespace orvia::dfu
