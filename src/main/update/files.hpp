#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// The install's temporary folder and the files written into it. A TempFolder belongs to the
// install task that made it.
namespace mz::update {

// An owned file descriptor, closed on destruction.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; the error is the system's text.
    std::expected<void, std::string> close();

  private:
    int fd_;
};

// Writes all of `bytes`; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// The system's text for an errno value.
std::string system_error_text(int error);

// A new private folder under `parent`, removed with its content unless kept.
class TempFolder {
  public:
    // The error is the system's text.
    static std::expected<TempFolder, std::string> create(const std::filesystem::path& parent);

    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }
    // The installer runs from here after the program has ended: leave it.
    void keep() { path_.clear(); }

  private:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Creates `path` (which must not exist) with the bytes, readable and writable by the owner only.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// Lets the owner run the file.
std::expected<void, std::string> make_executable(const std::filesystem::path& path);

}  // namespace mz::update
