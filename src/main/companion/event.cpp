/*
 * Renders a TerminationInfo in its debug form.
 */
#include "companion/event.hpp"

#include <fmt/format.h>

namespace mz::companion {

namespace {

std::string optional_form(const std::optional<std::int32_t>& value) {
    // An empty field renders as None, and 137 as Some(137).
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

std::string debug_form(const TerminationInfo& info) {
    return fmt::format("TerminationInfo {{ code: {}, signal: {} }}", optional_form(info.code),
                       optional_form(info.signal));
}

}  // namespace mz::companion
