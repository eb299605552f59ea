#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "companion/channel.hpp"
#include "companion/event.hpp"

// Forwarding of the companion's output into the shell's log. Runs on the asynchronous runtime.
namespace mz::companion {

inline constexpr std::string_view kLinePrefix = "[darevidar] ";
inline constexpr std::string_view kTerminatedPrefix = "[darevidar] Prozess beendet: ";

// Logs every event of the channel under the shell's target until the channel closes: stdout lines
// at info, stderr lines and the end at warn, errors at error; the text exactly as it came,
// terminators and all.
asio::awaitable<void> forward_sidecar_output(EventReceiver receiver);

}  // namespace mz::companion
