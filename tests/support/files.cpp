/*
 * Makes unique temporary folders and reads, writes and waits for whole files. TempDir creates its
 * folder with mkdtemp and removes it with all its contents when destroyed, and the file helpers
 * use binary mode so bytes pass unchanged.
 */
#include "support/files.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace mz::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a test folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error code keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    return read_file_if_there(path).value_or("");
}

std::optional<std::string> read_file_if_there(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // close flushes first, so a failed final write also shows in the stream's state.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A file that already exists answers true even with a zero limit.
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace mz::testing
