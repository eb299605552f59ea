#pragma once

#include <string>
#include <string_view>

// The answers that refuse a page's call. Pure; any thread.
namespace mz::bridge {

// Where the refusals point the reader: the README's section on the page bridge.
inline constexpr std::string_view kDocs = "README.md#the-page-bridge";

inline constexpr std::string_view kTraversal =
    "cannot traverse directory, rewrite the path without the use of `../`";
inline constexpr std::string_view kPathScope = "path not allowed on the configured scope: ";
inline constexpr std::string_view kUrlScope = "url not allowed on the configured scope: ";
inline constexpr std::string_view kProgramScope =
    "program not allowed on the configured shell scope: ";
inline constexpr std::string_view kProgramArguments =
    "arguments not allowed on the configured shell scope for program ";
inline constexpr std::string_view kLinkScope =
    "link not allowed on the configured shell scope, it does not match the link pattern: ";
inline constexpr std::string_view kNoCommand = "the message names no command";

// A page whose origin is not the shell's.
std::string origin_refused(std::string_view origin);
// A module that this build leaves out (or that no build has).
std::string module_not_enabled(std::string_view module);
// An operation that the allow list leaves out, named "module > operation".
std::string operation_not_allowed(std::string_view module, std::string_view operation);

}  // namespace mz::bridge
