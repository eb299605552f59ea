#include "companion/forward.hpp"

#include <type_traits>

#include "log/log.hpp"

namespace mz::companion {

namespace {

// The level comes from the kind alone: a line of standard error is a warning whatever it says.
struct LevelOf {
    log::Level operator()(const StdoutLine&) const noexcept { return log::Level::Info; }
    log::Level operator()(const StderrLine&) const noexcept { return log::Level::Warn; }
    log::Level operator()(const ErrorText&) const noexcept { return log::Level::Error; }
    log::Level operator()(const Terminated&) const noexcept { return log::Level::Warn; }
};

}  // namespace

asio::awaitable<void> forward_sidecar_output(EventReceiver receiver) {
    // A slow task slows the companion: a record that the filter drops costs a check of its level,
    // and one that passes is put together only once, in the record itself.
    const auto log_event = [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        const log::Level level = LevelOf{}(e);
        if constexpr (std::is_same_v<E, Terminated>) {
            if (log::enabled(level, log::kTarget)) {
                log::write(level, log::kTarget, kTerminatedPrefix, debug_form(e.info));
            }
        } else {
            log::write(level, log::kTarget, kLinePrefix, e.text);
        }
    };
    while (std::optional<SidecarEvent> event = co_await receiver.receive()) {
        std::visit(log_event, *event);
    }
}

}  // namespace mz::companion
