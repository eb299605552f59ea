#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/filter.hpp"
#include "log/level.hpp"

// The process-wide logging facility. Any thread may write once `install` has run.
namespace mz::log {

inline constexpr std::string_view kTarget = "medlune_zedazu";

// What the queue of records that wait for the destination may hold, in bytes; a record of the
// queued thread that does not fit is dropped and counted.
inline constexpr std::size_t kQueueLimit = 256 * 1024;
// How long the end of the process waits for what is queued.
inline constexpr std::chrono::milliseconds kEndWait{1000};

struct Settings {
    Filter filter;
    bool colour = false;
    int fd = 2;  // where records go: standard error
    // The thread that must never wait for the destination: the window's. Its records are queued
    // and written by the logger's own thread, in order with everything else. Every other thread's
    // record is on the destination when its write returns, so those threads wait while the
    // destination takes nothing (a stalled terminal or log reader).
    std::optional<std::thread::id> queued_thread{};
};

// Installs the logger. The shell installs exactly one, before any other thread starts; tests may
// install again to point records elsewhere: what is still queued for the earlier destination is
// written there first.
void install(Settings settings);

// Step one of the start-up: SHELL_LOG, SHELL_LOG_STYLE and the colour switches of the environment,
// with the calling thread as the queued one. Filter warnings go to standard error ahead of every
// record.
void install_from_environment();

bool enabled(Level level, std::string_view target) noexcept;

// Formats the whole record and hands it on whole, so lines of threads never mix and a record is
// never cut (one written alone up to the pipe's atomic size of 4,096 bytes cannot be cut even when
// the process ends while it is written). A record that cannot be written is lost without
// disturbing the caller.
void write(Level level, std::string_view target, std::string_view message) noexcept;
// The same for a message made of a fixed prefix and a text: what is dropped costs a check of the
// level and no copy, and what passes is put together only in the record itself.
void write(Level level, std::string_view target, std::string_view prefix,
           std::string_view text) noexcept;

// A line for standard error (the destination) that is not a record, the asset fallback line say:
// unfiltered and as it is, in order with the records and under the same rules of waiting.
void write_line(std::string_view line) noexcept;

// The process ends now: queues `last_line` for standard error (the destination) when it is not
// empty, a fatal report say, which is never dropped; then waits up to `limit` for everything queued
// to be written. What the destination has not taken by then is lost with the process.
void end_of_process(std::string_view last_line = {},
                    std::chrono::milliseconds limit = kEndWait) noexcept;

inline void error(std::string_view message) noexcept { write(Level::Error, kTarget, message); }
inline void warn(std::string_view message) noexcept { write(Level::Warn, kTarget, message); }
inline void info(std::string_view message) noexcept { write(Level::Info, kTarget, message); }

// The record that stands for records of the queued thread that were dropped, in the queue where
// they would have been: "{n} log records were dropped while standard error was not being read".
std::string dropped_message(std::uint64_t count);

}  // namespace mz::log
