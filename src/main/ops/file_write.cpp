#include "ops/file_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace mz::ops {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenFailed = "cannot open {} for writing: {} (os error {})";
constexpr std::string_view kWriteFailed = "cannot write to {}: {} (os error {})";
// Beside the target, so that the rename stays on its file system; hidden, as editors name theirs.
constexpr std::string_view kTemporaryName = ".{}.{:016x}.part";
constexpr int kNameAttempts = 16;
constexpr int kMaxLinkHops = 40;  // the system's own limit on a path's links

std::string reason(std::string_view form, const fs::path& path, int error) {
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
        // EINTR from close(2) on Linux still releases the descriptor; the data went to the kernel.
        return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    }

  private:
    int fd_;
};

// 0, or the errno of the write that failed.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

int sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The file that `path` names once its symbolic links are followed: what a write through the link
// replaces, so that the link stays a link. A link that leads nowhere names the file to create.
fs::path final_target(fs::path path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error)) || error) return path;
        const fs::path next = fs::read_symlink(path, error);
        if (error) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// The target's old mode and owner, for a file that is replaced.
struct Kept {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// A new file beside `target`, written out and flushed, then renamed over it: the target holds the
// old bytes or all of the new ones, never a part. On failure nothing new is left in the folder.
std::expected<void, std::string> replace(const fs::path& shown, const fs::path& target,
                                         std::span<const std::uint8_t> bytes,
                                         std::optional<Kept> kept) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    thread_local std::mt19937_64 random{std::random_device{}()};
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temporary = folder /
                    fmt::format(fmt::runtime(kTemporaryName), target.filename().string(), random());
        // 0666 under the umask (and a folder's default ACL), as a new file made in place would be.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(reason(kOpenFailed, shown, errno));
    Fd file(fd);
    const auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(reason(kWriteFailed, shown, error));
    };
    if (kept) {
        // The owner is kept where the system lets this process keep it; the mode always.
        (void)::fchown(file.get(), kept->owner, kept->group);
        if (::fchmod(file.get(), kept->mode) != 0) return fail(errno);
    }
    if (const int error = write_all(file.get(), bytes); error != 0) return fail(error);
    if (const int error = sync(file.get()); error != 0) return fail(error);
    if (const int error = file.close(); error != 0) return fail(error);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename itself reaches the disk with the folder; a file system that cannot flush a
    // folder has still renamed.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        Fd opened(dir);
        (void)sync(opened.get());
    }
    return {};
}

// Appends in place; a write that fails part-way cuts the file back to its old length.
std::expected<void, std::string> append_to(const fs::path& path, Fd& file, off_t old_length,
                                           std::span<const std::uint8_t> bytes) {
    int error = write_all(file.get(), bytes);
    if (error == 0) error = sync(file.get());
    if (error != 0) {
        while (::ftruncate(file.get(), old_length) != 0 && errno == EINTR) {
        }
        return std::unexpected(reason(kWriteFailed, path, error));
    }
    if (const int closed = file.close(); closed != 0)
        return std::unexpected(reason(kWriteFailed, path, closed));
    return {};
}

// What is not a regular file (a device, a pipe) is written as it is: there is nothing to replace.
std::expected<void, std::string> write_through(const fs::path& path, Fd& file,
                                               std::span<const std::uint8_t> bytes) {
    if (const int error = write_all(file.get(), bytes); error != 0)
        return std::unexpected(reason(kWriteFailed, path, error));
    if (const int error = file.close(); error != 0)
        return std::unexpected(reason(kWriteFailed, path, error));
    return {};
}

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes, bool append) {
    // Opened first as the write would open it, without creating or cutting anything: a folder, a
    // file this account may not write, a link loop fail with the system's reason as before.
    Fd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : 0)));
    if (file.get() < 0) {
        if (errno != ENOENT) return std::unexpected(reason(kOpenFailed, path, errno));
        return replace(path, final_target(path), bytes, std::nullopt);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(reason(kOpenFailed, path, errno));
    if (!S_ISREG(status.st_mode)) return write_through(path, file, bytes);
    if (append) return append_to(path, file, status.st_size, bytes);
    (void)file.close();
    return replace(path, final_target(path), bytes,
                   Kept{.mode = static_cast<mode_t>(status.st_mode & 07777),
                        .owner = status.st_uid,
                        .group = status.st_gid});
}

}  // namespace mz::ops
