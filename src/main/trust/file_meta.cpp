#include "trust/file_meta.hpp"

#include <sys/stat.h>

namespace mz::trust {

namespace {

// The system call would stop at a NUL byte and look at a different, shorter path.
bool has_nul(const std::filesystem::path& path) noexcept {
    return path.native().find('\0') != std::filesystem::path::string_type::npos;
}

}  // namespace

bool entry_exists(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::filesystem::file_time_type> entry_write_time(
    const std::filesystem::path& path) noexcept {
    if (has_nul(path)) return std::nullopt;
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

}  // namespace mz::trust
