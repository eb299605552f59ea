/*
 * Builds the texts that refuse a page's call for its origin, its module or its operation; each
 * text ends by pointing the reader to kDocs.
 */
#include "bridge/refusals.hpp"

#include <fmt/format.h>

namespace mz::bridge {

// An empty origin is shown as "(none)", so the text never has a blank where the address belongs.
std::string origin_refused(std::string_view origin) {
    return fmt::format(
        "no access scope is defined for the page's address {}: only pages of the shell's own "
        "origin may call the shell, see {}",
        origin.empty() ? std::string_view("(none)") : origin, kDocs);
}

std::string module_not_enabled(std::string_view module) {
    return fmt::format(
        "the `{}` module is not enabled: one of its operations must be enabled in the allow "
        "list, see {}",
        module, kDocs);
}

std::string operation_not_allowed(std::string_view module, std::string_view operation) {
    return fmt::format("{} > {} not allowed: the operation is not in the allow list, see {}",
                       module, operation, kDocs);
}

}  // namespace mz::bridge
