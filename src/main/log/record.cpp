/*
 * Builds one record line: a bracketed header of UTC timestamp, level word padded to five
 * characters and target, then the message with every continuation line indented, and a final line
 * break. With colour, escape sequences wrap the brackets and the level word, each followed by the
 * reset, so the message stays uncoloured.
 */
#include "log/record.hpp"

#include <fmt/format.h>

namespace mz::log {

namespace {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[1;31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
        case Level::Off:
            break;
    }
    // Trace, and Off which records never carry, share this last sequence.
    return "\x1b[36m";
}

// Every line break of the message is followed by four spaces.
void append_indented(std::string& out, std::string_view message) {
    for (;;) {
        const std::size_t lf = message.find('\n');
        if (lf == std::string_view::npos) break;
        out.append(message.substr(0, lf + 1)).append("    ");
        message.remove_prefix(lf + 1);
    }
    out.append(message);
}
}  // namespace

std::string format_record(std::time_t utc_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour) {
    return format_record(utc_seconds, level, target, {}, message, colour);
}

std::string format_record(std::time_t utc_seconds, Level level, std::string_view target,
                          std::string_view prefix, std::string_view text, bool colour) {
    std::tm tm{};
    gmtime_r(&utc_seconds, &tm);

    std::string out;
    const std::size_t length = prefix.size() + text.size();
    // About 40 header bytes, the target, the message and a sixteenth more for indents; going past
    // it only reallocates.
    out.reserve(40 + target.size() + length + length / 16);
    if (colour) out += kGrey;
    out += '[';
    if (colour) out += kReset;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string_view word = level_word(level);
    if (colour) out += level_colour(level);
    out += word;
    if (colour) out += kReset;
    // Pads to the longest words' width: "WARN" gets one space, "ERROR" none.
    out.append(5 - word.size(), ' ');
    if (!target.empty()) {
        out += ' ';
        out += target;
    }
    if (colour) out += kGrey;
    out += ']';
    if (colour) out += kReset;
    out += ' ';
    // Indented separately, so a prefix ending in a line break still puts four spaces before the
    // text.
    append_indented(out, prefix);
    append_indented(out, text);
    out += '\n';
    return out;
}

}  // namespace mz::log
