#pragma once

#include <filesystem>
#include <optional>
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

}  // namespace mz::platform
