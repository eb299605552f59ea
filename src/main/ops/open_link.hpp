#pragma once

#include <expected>
#include <string>
#include <string_view>

// Opening a link with the desktop's default handler. Main thread.
namespace mz::ops {

// Hands `url` to the application that the desktop has chosen for its scheme; the caller has
// checked it against the link pattern. The error text carries the desktop's reason.
std::expected<void, std::string> open_link(std::string_view url);

}  // namespace mz::ops
