#pragma once

#include <optional>
#include <string>
#include <string_view>

// The origin of a page's address. Pure; any thread.
namespace mz::bridge {

// "scheme://host" with ":port" when the address names one; none for addresses without a host.
std::optional<std::string> origin_of(std::string_view uri);

// True only for pages of mz::app::kOrigin.
bool is_shell_origin(std::string_view uri);

}  // namespace mz::bridge
