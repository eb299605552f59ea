#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Temporary folders and whole files for the tests of every folder. The functions may be called
// from any thread.
namespace mz::testing {

// A new folder under the system's temporary folder, its name beginning with `prefix`, removed
// with everything in it at the end. A name of its own per folder: tests run side by side.
// Belongs to the thread that made it; its path may be read from any thread.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "mz-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The file's bytes, or nothing when it cannot be opened: for tests that tell a missing file from
// an empty one.
std::optional<std::string> read_file_if_there(const std::filesystem::path& path);

// Replaces the file's content with `bytes`; throws when that fails, so the test stops there.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Waits until the file exists; for records that other processes write. The limit only keeps a
// broken test from hanging until the CTest timeout.
bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace mz::testing
