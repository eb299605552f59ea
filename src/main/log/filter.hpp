#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace re2 {
class RE2;
}

namespace mz::log {

struct Directive {
    std::optional<std::string>
        target;  // a prefix of the record's target; none matches every target
    Level ceiling;
    bool operator==(const Directive&) const = default;
};

// Immutable once built; shared read-only between threads.
class Filter {
  public:
    Filter(std::vector<Directive> directives, std::shared_ptr<const re2::RE2> expression);

    const std::vector<Directive>& directives() const noexcept { return directives_; }
    bool has_expression() const noexcept { return expression_ != nullptr; }

    // The least severe ceiling among the directives: anything below it never passes.
    Level max_level() const noexcept { return max_level_; }

    // Whether the level alone could pass for this target (no message test).
    bool enabled(Level level, std::string_view target) const noexcept;
    bool passes(Level level, std::string_view target, std::string_view message) const noexcept;

  private:
    std::vector<Directive> directives_;
    std::shared_ptr<const re2::RE2> expression_;
    Level max_level_;
};

struct ParsedFilter {
    Filter filter;
    std::vector<std::string> warnings;  // each a whole line: "warning: …, ignoring it\n"
};

// Parses the text of SHELL_LOG. Never fails: what cannot be used is warned about and dropped.
ParsedFilter parse_filter(std::string_view filter_text);

}  // namespace mz::log
