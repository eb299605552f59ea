#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "companion/event.hpp"

namespace mz::companion::detail {

// The channel between a child's three facility threads (senders) and its EventReceiver. The
// senders may touch it from their threads; the receiving side from one coroutine at a time.
//
// The channel itself is destroyed by the receiving side only, on the runtime it belongs to: a
// facility thread outlives the receiver and may even outlive the runtime, and an Asio channel
// must not outlive its execution context.
class ChannelState {
  public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, SidecarEvent)>;

    explicit ChannelState(const asio::any_io_executor& executor);

    // Hands the event over, waiting while the one slot is taken; drops it once the receiving end
    // is gone.
    void send(SidecarEvent event);
    // After the last send: waits until the receiving end has taken that event (or is gone), then
    // closes the channel so that the receiving end sees its end.
    void finish();

    // Receiving side. An event that is in the slot or arrives within a moment, without
    // suspending; nothing if none came.
    std::optional<SidecarEvent> take_soon();
    Channel& channel() noexcept { return *channel_; }
    // Called after every event taken: a sender waiting for room tries again.
    void taken() noexcept;
    // The receiving end is gone.
    void release() noexcept;

  private:
    std::optional<SidecarEvent> try_take();
    void wake_senders() noexcept;

    std::mutex mutex_;  // held by senders around every use of channel_, and by release()
    std::optional<Channel> channel_;
    // Counts the moments a waiting sender should look again; senders wait for it to change.
    std::atomic<std::uint32_t> progress_{0};
    // Counts the events put into the slot; the receiver watches it for a moment before it suspends.
    std::atomic<std::uint32_t> filled_{0};
};

}  // namespace mz::companion::detail
