#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

// Where the running program stands. Any thread.
namespace mz::platform {

// The running executable's path, as the system reports it now: the companion stands beside it,
// a relaunch starts it again, and the updater names its file. Here that is the link
// /proc/self/exe; the error is the system's when it cannot be read.
std::expected<std::filesystem::path, std::error_code> current_exe();

}  // namespace mz::platform
