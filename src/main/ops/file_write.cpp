#include "ops/file_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mz::ops {

namespace {

constexpr std::string_view kOpenFailed = "cannot open {} for writing: {} (os error {})";
constexpr std::string_view kWriteFailed = "cannot write to {}: {} (os error {})";

std::string reason(std::string_view form, const std::filesystem::path& path, int error) {
    return fmt::format(fmt::runtime(form), path.string(), std::strerror(error), error);
}

// Closes the descriptor on every path out; a failed close on success is reported by `close`.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Data that the file system only reports as lost at close (NFS, quotas) must fail the write.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    Fd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0) return std::unexpected(reason(kOpenFailed, path, errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(reason(kWriteFailed, path, errno));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // EINTR from close(2) on Linux still releases the descriptor; the data went to the kernel.
    if (const int error = fd.close(); error != 0 && error != EINTR)
        return std::unexpected(reason(kWriteFailed, path, error));
    return {};
}

}  // namespace mz::ops
