#pragma once

#include <functional>

#include "companion/channel_state.hpp"
#include "companion/event.hpp"

namespace mz::companion::detail {

enum class Stream { Stdout, Stderr };

inline constexpr std::size_t kReadBufferSize = 8192;

// Takes one event and the reader's further ready events (see PendingEvents); answers once it has
// taken the event and whatever of the rest it wants.
using Send = std::function<void(SidecarEvent, PendingEvents&)>;

// One reader thread's work: reads `fd` until its end and sends every line as a line event of the
// stream, or as an error event where it is not UTF-8. A failed read sends one error event with
// the system's text and ends the reading.
void read_stream(int fd, Stream stream, const Send& send);

}  // namespace mz::companion::detail
