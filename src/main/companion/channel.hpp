#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "companion/event.hpp"

namespace mz::companion {

namespace detail {
class ChannelState;
}

// The receiving end of a child's event channel. Movable, not copyable; one coroutine at a time
// receives. Releasing it closes the channel: the facility then drops the events it would send and
// goes on reading the child's output, so the child never blocks on a full pipe.
class EventReceiver {
  public:
    explicit EventReceiver(std::shared_ptr<detail::ChannelState> state) noexcept;
    EventReceiver(EventReceiver&& other) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    // The next event, or nothing once the channel has closed (after the child's last event).
    // Holds no thread while it waits.
    asio::awaitable<std::optional<SidecarEvent>> receive();

  private:
    void release() noexcept;

    std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace mz::companion
