#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

// Where the running program stands. Any thread.
namespace mz::platform {

// The path the running executable was started from: the companion stands beside it, a relaunch
// starts it again, and the updater names its file. Here that is the link /proc/self/exe as it
// read at the first call, which the process start makes before anything can replace the file:
// once a package upgrade has put a new file in its place, the link names the old file as
// "… (deleted)", while the path names the new one. The error is the system's when the link could
// not be read.
std::expected<std::filesystem::path, std::error_code> current_exe();

}  // namespace mz::platform
