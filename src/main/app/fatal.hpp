#pragma once

#include <string_view>

namespace mz::app {

// Ends the process with exit status 101 after writing the message and a line break to standard
// error, behind the records logged before it; a standard error that takes nothing holds the end
// up for about a second at most. No dialog, no exit event, no exit handling. Any thread.
[[noreturn]] void fatal_stop(std::string_view message) noexcept;

// The build's fatal stop: a fixed sentence, ": " and the error's description.
[[noreturn]] void fatal_build_error(std::string_view description) noexcept;

inline constexpr std::string_view kBuildErrorSentence = "error while running the application";

}  // namespace mz::app
