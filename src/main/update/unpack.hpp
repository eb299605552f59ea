#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Unpacking a zip package (libzip) and finding its installer. Any thread; one call per folder.
namespace mz::update {

// What one archive may write: in all, and in entries.
struct UnpackLimits {
    std::uint64_t total_bytes = std::uint64_t{4} << 30;
    std::uint64_t entries = 100'000;
};

// Unpacks every entry below `folder`. An archive with an entry whose name is absolute or climbs
// out with ".." is refused before anything is written, as is one with more entries or more
// declared bytes than the limits allow; an entry that yields more than its declared size fails
// at that size. The error is the unpacking error.
std::expected<void, std::string> unpack_zip(std::string_view archive,
                                            const std::filesystem::path& folder,
                                            const UnpackLimits& limits = {});

// "4 GiB", "16 MiB", "100 KiB" or "1000 bytes": the largest unit that divides the size.
std::string size_text(std::uint64_t bytes);

// The first entry of the folder's top level, in directory order, whose name ends in ".exe" or
// ".msi" (lower case).
std::optional<std::filesystem::path> find_installer(const std::filesystem::path& folder);

// Whether an entry name stays inside the folder it is unpacked into: not absolute (no leading
// "/" or "\", no drive letter) and no ".." component, "/" and "\" both counting as separators.
bool entry_name_is_contained(std::string_view name);

}  // namespace mz::update
