#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Per-user folders. Any thread.
namespace mz::platform {

// Where the application keeps the companion's data: on Windows the roaming application-data known
// folder, here the XDG data folder ($XDG_DATA_HOME, else ~/.local/share); joined with the
// identifier. None when neither the variable nor a home folder can be found.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// Where the web view keeps its profile: on Windows the local application-data folder; here the
// same XDG data folder as above.
std::optional<std::filesystem::path> app_local_data_dir(std::string_view identifier);

// A path as the value of a child's environment variable. On Windows that is the path's UTF-16
// text in UTF-8, each unpaired surrogate as U+FFFD (text::utf16_to_utf8_lossy); here a path is
// bytes, and they go unchanged, so that the child names the same folder whatever they are.
std::string path_for_environment(const std::filesystem::path& path);

}  // namespace mz::platform
