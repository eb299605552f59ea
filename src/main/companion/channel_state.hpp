#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "companion/event.hpp"

namespace mz::companion::detail {

// Events that a sender has ready beyond the one it sends: the lines still in its read buffer.
// While the sender waits for room, the receiving side takes them from here itself, under the
// channel's lock; so a reader thread is woken only when its buffer is used up and it has to read
// again, not once per line.
class PendingEvents {
  public:
    // The next ready event; nothing once more has to be read. Never reads and never blocks.
    virtual std::optional<SidecarEvent> next() = 0;
    // Once next() has nothing: reads, in the sender's stead and into its buffer, what its stream
    // holds right now, without waiting; answers whether it read anything for next() (perhaps only
    // part of a line). So while the stream has output ready, a waiting reader is not woken to read
    // it itself: each wake-up of a thread costs a time slice on a busy machine.
    virtual bool read_ready() { return false; }

  protected:
    ~PendingEvents() = default;
};

// The channel between a child's three facility threads (senders) and its EventReceiver: one slot
// for the event that the receiver has not taken yet. The senders may touch it from their threads;
// the receiving side from one coroutine at a time.
//
// Both sides sleep while they wait, and each wakes the other only when it is known to wait: a
// sender waits on a condition variable while the slot is taken, the receiver (a coroutine, which
// must not hold a thread) on an Asio channel that carries no events, only the signal that the slot
// was filled or the channel ended. When the receiver takes the slot while a sender waits, it fills
// the slot again with that sender's event, and then with the sender's pending events one at a
// time, reading them for the sender once the ones it had are all taken: the slot never holds more
// than one event, and the stream is read only once every event read from it has been taken.
//
// The signal channel is destroyed by the receiving side only, on the runtime it belongs to: a
// facility thread outlives the receiver and may even outlive the runtime, and an Asio channel
// must not outlive its execution context.
class ChannelState {
  public:
    explicit ChannelState(const asio::any_io_executor& executor);

    // Puts the event into the slot, waiting while the slot is taken; drops it once the receiving
    // end is gone. While it waits, the receiving side may go on taking events from `more`, up to
    // the last one ready; what `more` still has after the return is for the sender to send.
    void send(SidecarEvent event, PendingEvents* more = nullptr);
    // After the last send: the receiver sees the end of the channel once it has taken the slot.
    void finish();

    // Receiving side. What the slot holds, the end of the channel, or neither: then the receiver
    // is marked waiting and must await `filled` before it looks again.
    struct Taken {
        std::optional<SidecarEvent> event;
        bool ended = false;
    };
    Taken take_or_wait();
    // Carries no data (this Asio needs a value beside the error code).
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    Signal& filled() noexcept { return *filled_; }
    // The receiving end is gone: an event in the slot is dropped, senders drop theirs from now on.
    void release() noexcept;

  private:
    // A sender waiting for room, on its own stack.
    struct Waiting {
        std::optional<SidecarEvent> event;
        PendingEvents* more;
        bool done = false;
    };

    // Under the lock: wakes the receiver if it waits.
    void signal_receiver();
    // Under the lock, with the slot free: fills it from the waiting senders, taking turns between
    // them. Answers whether a sender is done and has to be woken.
    bool refill();

    std::mutex mutex_;
    std::condition_variable room_;  // senders wait for the slot to be free
    std::optional<SidecarEvent> slot_;
    std::vector<Waiting*> waiting_;  // in turn; non-empty only while the slot is full
    bool receiver_waiting_ = false;
    bool finished_ = false;
    std::optional<Signal> filled_;  // reset when the receiving end is released
};

}  // namespace mz::companion::detail
