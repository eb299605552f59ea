#include "companion/forward.hpp"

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
    while (std::optional<SidecarEvent> event = co_await receiver.receive()) {
        // A record that the filter drops is not even built: a slow task slows the companion.
        const log::Level level = std::visit(LevelOf{}, *event);
        if (!log::enabled(level, log::kTarget)) continue;
        log::write(level, log::kTarget, std::visit(MessageOf{}, *event));
    }
}

}  // namespace mz::companion
