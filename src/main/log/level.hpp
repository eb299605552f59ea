#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mz::log {

// Ordered from most to least severe; `Off` is only a ceiling, records never carry it.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "OFF", "ERROR", … matched without regard to ASCII case.
std::optional<Level> parse_level(std::string_view word) noexcept;

// The upper-case word of a record's level.
std::string_view level_word(Level level) noexcept;

}  // namespace mz::log
