/*
 * Parses a log spec of comma-separated directives and an optional "/regex", then decides per
 * record whether it passes. parse_filter collects directives, later ones for the same target
 * replacing earlier ones, and turns unusable pieces into warning lines instead of failing.
 * Filter::enabled picks the directive with the longest target that prefixes the record's target,
 * or else the targetless one, and compares the level with its ceiling. passes also requires the
 * regex, when one was given, to match somewhere in the message.
 */
#include "log/filter.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace mz::log {

namespace {

// Strips ASCII whitespace from both ends; a piece that is all whitespace becomes empty.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

std::string warning(std::string_view text) {
    std::string line = "warning: ";
    line += text;
    line += ", ignoring it\n";
    return line;
}

std::string quoted_spec(std::string_view text) {
    std::string s = "invalid logging spec '";
    s += text;
    s += "'";
    return s;
}

// A directive with the same target replaces the earlier one, so the last one wins; all targetless
// directives compare equal, so at most one remains.
void add_directive(std::vector<Directive>& directives, Directive d) {
    const auto same = std::find_if(directives.begin(), directives.end(),
                                   [&](const Directive& e) { return e.target == d.target; });
    if (same != directives.end()) {
        *same = std::move(d);
    } else {
        directives.push_back(std::move(d));
    }
}

}  // namespace

Filter::Filter(std::vector<Directive> directives, std::shared_ptr<const re2::RE2> expression)
    : directives_(std::move(directives)),
      expression_(std::move(expression)),
      max_level_(Level::Off) {
    // max_level_ starts at Off and rises to the highest ceiling of any directive.
    for (const auto& d : directives_) max_level_ = std::max(max_level_, d.ceiling);
}

// Example: with "net=debug,net::tls=trace", target "net::tls::x" is decided by "net::tls" as the
// longer prefix. The match is a plain string prefix, so "net" also covers "network". A targetless
// directive decides only when no targeted one matches, and an unmatched target with no targetless
// directive is never enabled.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const Directive* deciding = nullptr;
    std::size_t deciding_length = 0;
    for (const auto& d : directives_) {
        if (!d.target) {
            if (!deciding) deciding = &d;
            continue;
        }
        if (target.starts_with(*d.target) &&
            (!deciding || !deciding->target || d.target->size() > deciding_length)) {
            deciding = &d;
            deciding_length = d.target->size();
        }
    }
    return deciding && level <= deciding->ceiling;
}

bool Filter::passes(Level level, std::string_view target, std::string_view message) const noexcept {
    if (!enabled(level, target)) return false;
    return !expression_ ||
           re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *expression_);
}

ParsedFilter parse_filter(std::string_view filter_text) {
    std::vector<std::string> warnings;
    std::vector<Directive> directives;
    std::shared_ptr<const re2::RE2> expression;

    // With two or more '/', the whole spec is refused and only the default directive below
    // applies.
    const auto first_slash = filter_text.find('/');
    const bool too_many_slashes = first_slash != std::string_view::npos &&
                                  filter_text.find('/', first_slash + 1) != std::string_view::npos;

    if (too_many_slashes) {
        warnings.push_back(warning(quoted_spec(filter_text) + " (too many '/'s)"));
    } else {
        // With no slash, substr(0, npos) takes the whole text as directives.
        const std::string_view mods = filter_text.substr(0, first_slash);
        std::size_t start = 0;
        // The `<=` also visits the piece after a trailing comma; empty pieces are skipped.
        while (start <= mods.size()) {
            auto comma = mods.find(',', start);
            if (comma == std::string_view::npos) comma = mods.size();
            const std::string_view piece = trim(mods.substr(start, comma - start));
            start = comma + 1;
            if (piece.empty()) continue;

            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // A bare level such as "info" sets the default; any other bare word, such as
                // "net", enables that target at Trace.
                if (auto level = parse_level(piece)) {
                    add_directive(directives, {std::nullopt, *level});
                } else {
                    add_directive(directives, {std::string(piece), Level::Trace});
                }
            } else if (piece.find('=', eq + 1) != std::string_view::npos) {
                warnings.push_back(warning(quoted_spec(piece)));
            } else {
                const std::string_view level_text = trim(piece.substr(eq + 1));
                // "net=" with nothing after the sign enables the target at Trace.
                std::optional<Level> level =
                    level_text.empty() ? std::optional(Level::Trace) : parse_level(level_text);
                if (!level) {
                    warnings.push_back(warning(quoted_spec(level_text)));
                    continue;
                }
                add_directive(directives, {std::string(piece.substr(0, eq)), *level});
            }
        }

        if (first_slash != std::string_view::npos) {
            const std::string_view text = filter_text.substr(first_slash + 1);
            RE2::Options options;
            // A bad regex is reported only through the warning below rather than by RE2's own
            // logging.
            options.set_log_errors(false);
            auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()),
                                                       options);
            if (re->ok()) {
                expression = std::move(re);
            } else {
                warnings.push_back(warning("invalid regex filter - " + re->error()));
            }
        }
    }

    // An empty spec, or one where every piece was refused, still logs errors for every target.
    if (directives.empty()) directives.push_back({std::nullopt, Level::Error});
    return {Filter(std::move(directives), std::move(expression)), std::move(warnings)};
}

}  // namespace mz::log
