#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "companion/channel.hpp"
#include "companion/event.hpp"
#include "log/level.hpp"

// Forwarding of the companion's output into the shell's log. Runs on the asynchronous runtime.
namespace mz::companion {

inline constexpr std::string_view kLinePrefix = "[darevidar] ";
inline constexpr std::string_view kTerminatedPrefix = "[darevidar] Prozess beendet: ";

struct ForwardRecord {
    log::Level level;
    std::string message;
    bool operator==(const ForwardRecord&) const = default;
};

// The record for one event: stdout lines at info, stderr lines and the end at warn, errors at
// error; the text exactly as it came, terminators and all.
ForwardRecord record_for(const SidecarEvent& event);

// Logs every event of the channel under the shell's target until the channel closes.
asio::awaitable<void> forward_sidecar_output(EventReceiver receiver);

}  // namespace mz::companion
