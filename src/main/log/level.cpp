/*
 * Translates level words to Level values and back through one table, scanned when parsing and
 * indexed directly when naming a level.
 */
#include "log/level.hpp"

#include <array>
#include <utility>

namespace mz::log {

namespace {
// Rows follow the enum's numbering, Off 0 to Trace 5, which level_word relies on when indexing.
constexpr std::array<std::pair<std::string_view, Level>, 6> kWords{{
    {"OFF", Level::Off},
    {"ERROR", Level::Error},
    {"WARN", Level::Warn},
    {"INFO", Level::Info},
    {"DEBUG", Level::Debug},
    {"TRACE", Level::Trace},
}};

// Only `a` is raised to upper case, so "Warn" matches "WARN".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}
}  // namespace

std::optional<Level> parse_level(std::string_view word) noexcept {
    for (const auto& [text, level] : kWords) {
        if (equals_ignoring_ascii_case(word, text)) return level;
    }
    return std::nullopt;
}

std::string_view level_word(Level level) noexcept {
    return kWords[static_cast<std::size_t>(level)].first;
}

}  // namespace mz::log
