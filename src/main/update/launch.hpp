#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

// Starting installers and helper programs on this platform. Any thread.
namespace mz::update {

// What the Windows shell's "open" of a program with a parameters text does, done here: the
// program runs detached in a session of its own with the parameters split as a Windows program
// splits its command line. A name without "/" is looked up on PATH. The error is the system's
// text when the program cannot be started.
std::expected<void, std::string> shell_open(const std::string& program,
                                            std::string_view parameters);

// Runs a program (looked up on PATH when the name has no "/") with its output discarded and
// waits for it: its exit status, or the system's text when it cannot be started.
std::expected<int, std::string> run_and_wait(const std::string& program,
                                             std::span<const std::string> arguments);

}  // namespace mz::update
