/*
 * Turns SHELL_LOG_STYLE into a Style and decides colour: an explicit style wins, otherwise
 * environment checks apply in a fixed order.
 */
#include "log/style.hpp"

namespace mz::log {

Style parse_style(std::optional<std::string_view> value) noexcept {
    if (value == "always") return Style::Always;
    if (value == "never") return Style::Never;
    return Style::Auto;
}

bool decide_colour(Style style, const ColourEnvironment& env) noexcept {
    switch (style) {
        case Style::Always:
            return true;
        case Style::Never:
            return false;
        case Style::Auto:
            break;
    }
    const auto non_empty = [](const std::optional<std::string_view>& v) {
        return v && !v->empty();
    };
    // Empty NO_COLOR or CLICOLOR_FORCE counts as unset.
    if (non_empty(env.no_color)) return false;
    if (non_empty(env.clicolor_force)) return true;
    if (env.clicolor == "0") return false;
    if (!env.stderr_is_terminal) return false;
    // Unset TERM is not "dumb"; a dumb terminal needs CLICOLOR or CI set, since "0" already
    // returned.
    if (env.term != "dumb") return true;
    return (env.clicolor && *env.clicolor != "0") || env.ci.has_value();
}

}  // namespace mz::log
