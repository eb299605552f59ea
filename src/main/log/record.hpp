#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace mz::log {

// One whole record line as it goes to standard error, ending in a line break.
std::string format_record(std::time_t utc_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour);
// The same for the message made of `prefix` followed by `text`.
std::string format_record(std::time_t utc_seconds, Level level, std::string_view target,
                          std::string_view prefix, std::string_view text, bool colour);

}  // namespace mz::log
