#include "companion/channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "companion/channel_state.hpp"

namespace mz::companion {

namespace detail {

ChannelState::ChannelState(const asio::any_io_executor& executor) {
    filled_.emplace(executor, 1);
    waiting_.reserve(3);  // the two readers and the waiter
}

void ChannelState::send(SidecarEvent event, PendingEvents* more) {
    std::unique_lock lock(mutex_);
    if (!filled_) return;
    if (!slot_) {
        slot_.emplace(std::move(event));
        signal_receiver();
        return;
    }
    // The back-pressure: this sender reads nothing more until the receiver has taken the event
    // before this one (and the ones it had ready).
    Waiting self{std::move(event), more};
    waiting_.push_back(&self);
    room_.wait(lock, [&self] { return self.done; });
}

void ChannelState::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    signal_receiver();
}

void ChannelState::signal_receiver() {
    if (!receiver_waiting_ || !filled_) return;
    receiver_waiting_ = false;
    // At most one signal is ever outstanding: the receiver waits once for each time it was marked
    // waiting, so the one place of the signal channel is always free here.
    filled_->try_send(asio::error_code{}, true);
}

bool ChannelState::refill() {
    bool woken = false;
    while (!slot_ && !waiting_.empty()) {
        Waiting* const sender = waiting_.front();
        waiting_.erase(waiting_.begin());
        if (sender->event) {
            slot_ = std::exchange(sender->event, std::nullopt);
        } else if (sender->more) {
            slot_ = sender->more->next();
            // One read at a time: a read that ends inside a long line wakes the reader, which
            // reads on itself, so a line that never ends cannot hold the runtime's thread.
            if (!slot_ && sender->more->read_ready()) slot_ = sender->more->next();
        }
        if (slot_ && sender->more) {
            waiting_.push_back(sender);
        } else {
            sender->done = true;
            woken = true;
        }
    }
    return woken;
}

ChannelState::Taken ChannelState::take_or_wait() {
    std::unique_lock lock(mutex_);
    if (slot_) {
        Taken taken{std::exchange(slot_, std::nullopt), false};
        const bool woken = refill();
        lock.unlock();
        if (woken) room_.notify_all();
        return taken;
    }
    if (finished_) return Taken{std::nullopt, true};
    receiver_waiting_ = true;
    return Taken{};
}

void ChannelState::release() noexcept {
    std::optional<SidecarEvent> dropped;
    {
        std::lock_guard lock(mutex_);
        if (filled_) {
            filled_->close();
            filled_.reset();
        }
        dropped.swap(slot_);
        receiver_waiting_ = false;
        for (Waiting* sender : waiting_) sender->done = true;
        waiting_.clear();
    }
    room_.notify_all();
}

}  // namespace detail

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) noexcept
    : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() noexcept {
    if (state_) std::exchange(state_, nullptr)->release();
}

asio::awaitable<std::optional<SidecarEvent>> EventReceiver::receive() {
    while (state_) {
        detail::ChannelState::Taken taken = state_->take_or_wait();
        if (taken.event || taken.ended) co_return std::move(taken.event);
        auto [ec, unused] = co_await state_->filled().async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    co_return std::nullopt;
}

}  // namespace mz::companion
