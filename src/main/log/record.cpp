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
    return "\x1b[36m";
}
}  // namespace

std::string format_record(std::time_t utc_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour) {
    std::tm tm{};
    gmtime_r(&utc_seconds, &tm);

    std::string out;
    out.reserve(40 + target.size() + message.size() + message.size() / 16);
    if (colour) out += kGrey;
    out += '[';
    if (colour) out += kReset;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string_view word = level_word(level);
    if (colour) out += level_colour(level);
    out += word;
    if (colour) out += kReset;
    out.append(5 - word.size(), ' ');
    if (!target.empty()) {
        out += ' ';
        out += target;
    }
    if (colour) out += kGrey;
    out += ']';
    if (colour) out += kReset;
    out += ' ';
    for (char c : message) {
        out += c;
        if (c == '\n') out += "    ";
    }
    out += '\n';
    return out;
}

}  // namespace mz::log
