#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Unpacking a zip package (libzip) and finding its installer. Any thread; one call per folder.
namespace mz::update {

// Unpacks every entry below `folder`. An archive with an entry whose name is absolute or climbs
// out with ".." is refused before anything is written. The error is the unpacking error.
std::expected<void, std::string> unpack_zip(std::string_view archive,
                                            const std::filesystem::path& folder);

// The first entry of the folder's top level, in directory order, whose name ends in ".exe" or
// ".msi" (lower case).
std::optional<std::filesystem::path> find_installer(const std::filesystem::path& folder);

// Whether an entry name stays inside the folder it is unpacked into: not absolute (no leading
// "/" or "\", no drive letter) and no ".." component, "/" and "\" both counting as separators.
bool entry_name_is_contained(std::string_view name);

}  // namespace mz::update
