#include "companion/forward.hpp"

#include <type_traits>

#include "log/log.hpp"

namespace mz::companion {

namespace {

std::string prefixed(std::string_view prefix, std::string_view text) {
    std::string out;
    out.reserve(prefix.size() + text.size());
    out.append(prefix).append(text);
    return out;
}

// The level comes from the kind alone: a line of standard error is a warning whatever it says.
struct LevelOf {
    log::Level operator()(const StdoutLine&) const noexcept { return log::Level::Info; }
    log::Level operator()(const StderrLine&) const noexcept { return log::Level::Warn; }
    log::Level operator()(const ErrorText&) const noexcept { return log::Level::Error; }
    log::Level operator()(const Terminated&) const noexcept { return log::Level::Warn; }
};

struct MessageOf {
    std::string operator()(const StdoutLine& e) const { return prefixed(kLinePrefix, e.text); }
    std::string operator()(const StderrLine& e) const { return prefixed(kLinePrefix, e.text); }
    std::string operator()(const ErrorText& e) const { return prefixed(kLinePrefix, e.text); }
    std::string operator()(const Terminated& e) const {
        return prefixed(kTerminatedPrefix, debug_form(e.info));
    }
};

}  // namespace

ForwardRecord record_for(const SidecarEvent& event) {
    return {std::visit(LevelOf{}, event), std::visit(MessageOf{}, event)};
}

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
