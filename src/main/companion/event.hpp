#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// What a child process's event channel carries. Plain values; any thread.
namespace mz::companion {

// How a process ended: an exit gives its code, a kill by signal gives the signal.
struct TerminationInfo {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    bool operator==(const TerminationInfo&) const = default;
};

// "TerminationInfo { code: Some(0), signal: None }"
std::string debug_form(const TerminationInfo& info);

// The text of one line, with its terminator (LF, CR LF or a lone CR; the last line may have none).
struct StderrLine {
    std::string text;
    bool operator==(const StderrLine&) const = default;
};
struct StdoutLine {
    std::string text;
    bool operator==(const StdoutLine&) const = default;
};
// A line that was not UTF-8, a failed read of a stream or a failed wait for the process.
struct ErrorText {
    std::string text;
    bool operator==(const ErrorText&) const = default;
};
// The last event of a process, after every line of both streams.
struct Terminated {
    TerminationInfo info;
    bool operator==(const Terminated&) const = default;
};

using SidecarEvent = std::variant<StderrLine, StdoutLine, ErrorText, Terminated>;

}  // namespace mz::companion
