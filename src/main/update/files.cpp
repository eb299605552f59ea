/*
 * POSIX file helpers for the update: an owning descriptor that is closed at most once and a write
 * loop that writes every byte. A private temporary folder is removed with its contents when
 * dropped. Files are created exclusively, and the owner execute bit can be added. Errors come back
 * as the system's text for errno.
 */
#include "update/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mz::update {
// generic_category maps an errno value to its standard message, e.g. ENOENT to "No such file or
// directory".
std::string system_error_text(int error) { return std::generic_category().message(error); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, and the source is left at -1 so that its
        // destructor closes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UniqueFd::close() {
    // The descriptor is given up before close runs, so after a failed close the destructor does
    // not close it again.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write is retried, and a short write continues after the bytes already
            // written.
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<TempFolder, std::string> TempFolder::create(const std::filesystem::path& parent) {
    std::string pattern = (parent / "medlune-zadovi-update-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only
    // permissions, so `pattern` then holds the real path.
    if (!::mkdtemp(pattern.data())) return std::unexpected(system_error_text(errno));
    return TempFolder(std::filesystem::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) {
    // The moved-from folder keeps an empty path, so its destructor removes nothing.
    other.path_.clear();
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Removal errors are ignored; whatever cannot be removed stays behind.
    std::filesystem::remove_all(path_, ignored);
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
    // O_EXCL fails if anything exists at the path, and O_NOFOLLOW refuses a final symbolic link,
    // so only a newly created 0600 file is written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(system_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // The result of close is returned, since a write error can first show up there.
    return fd.close();
}

std::expected<void, std::string> make_executable(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
    // A file the owner may already execute is left unchanged.
    if ((st.st_mode & S_IXUSR) != 0) return {};
    // Only the owner execute bit is added; the other permission and special bits are kept.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

}  // namespace mz::update
