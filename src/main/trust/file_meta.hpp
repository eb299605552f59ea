#pragma once

#include <filesystem>
#include <optional>

// The file-metadata query both trust paths rely on: links are followed, an entry of any kind
// counts, and every failure counts as absent. Any thread.
namespace mz::trust {

bool entry_exists(const std::filesystem::path& path) noexcept;

std::optional<std::filesystem::file_time_type> entry_write_time(
    const std::filesystem::path& path) noexcept;

}  // namespace mz::trust
