#pragma once

#include <optional>
#include <string_view>

namespace mz::log {

enum class Style { Auto, Always, Never };

// SHELL_LOG_STYLE: exactly "auto", "always" or "never"; anything else, or unset, is auto.
Style parse_style(std::optional<std::string_view> value) noexcept;

// What the colour decision looks at besides the style; unset variables are nullopt.
struct ColourEnvironment {
    std::optional<std::string_view> no_color = std::nullopt;
    std::optional<std::string_view> clicolor_force = std::nullopt;
    std::optional<std::string_view> clicolor = std::nullopt;
    std::optional<std::string_view> term = std::nullopt;
    std::optional<std::string_view> ci = std::nullopt;
    bool stderr_is_terminal = false;
};

bool decide_colour(Style style, const ColourEnvironment& env) noexcept;

}  // namespace mz::log
