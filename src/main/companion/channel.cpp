#include "companion/channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "companion/channel_state.hpp"

namespace mz::companion {

namespace detail {

namespace {

// While output flows, the other side frees or fills the one slot within microseconds, and
// handing over between running threads costs far less than waking a sleeping one. So a sender
// looks again for a short while before it sleeps, and so does the receiver before it suspends.
constexpr auto kSpinFor = std::chrono::microseconds(50);

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <typename Ready>
bool spin_until(Ready&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned round = 1;; ++round) {
        if (ready()) return true;
        cpu_relax();
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace

ChannelState::ChannelState(const asio::any_io_executor& executor) { channel_.emplace(executor, 1); }

void ChannelState::send(SidecarEvent event) {
    for (;;) {
        const std::uint32_t seen = progress_.load(std::memory_order_acquire);
        {
            std::lock_guard lock(mutex_);
            if (!channel_ || !channel_->is_open()) return;
            // try_send moves the event only when it succeeds.
            if (channel_->try_send(asio::error_code{}, std::move(event))) {
                filled_.fetch_add(1, std::memory_order_release);
                return;
            }
        }
        if (!spin_until([&] { return progress_.load(std::memory_order_acquire) != seen; })) {
            progress_.wait(seen, std::memory_order_acquire);
        }
    }
}

void ChannelState::finish() {
    for (;;) {
        const std::uint32_t seen = progress_.load(std::memory_order_acquire);
        {
            std::lock_guard lock(mutex_);
            if (!channel_) return;
            // Closing discards an event still in the slot, so the close waits until it is taken.
            if (!channel_->ready()) {
                channel_->close();
                return;
            }
        }
        progress_.wait(seen, std::memory_order_acquire);
    }
}

std::optional<SidecarEvent> ChannelState::take_soon() {
    const std::uint32_t seen = filled_.load(std::memory_order_acquire);
    if (auto event = try_take()) return event;
    if (!spin_until([&] { return filled_.load(std::memory_order_acquire) != seen; })) return {};
    return try_take();
}

std::optional<SidecarEvent> ChannelState::try_take() {
    std::optional<SidecarEvent> out;
    channel_->try_receive([&out](asio::error_code ec, SidecarEvent event) {
        if (!ec) out.emplace(std::move(event));
    });
    return out;
}

void ChannelState::taken() noexcept { wake_senders(); }

void ChannelState::release() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }
    wake_senders();
}

void ChannelState::wake_senders() noexcept {
    progress_.fetch_add(1, std::memory_order_release);
    progress_.notify_all();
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
    if (!state_) co_return std::nullopt;
    std::optional<SidecarEvent> event = state_->take_soon();
    if (!event) {
        auto [ec, received] = co_await state_->channel().async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        event.emplace(std::move(received));
    }
    state_->taken();
    co_return event;
}

}  // namespace mz::companion
