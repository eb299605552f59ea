#pragma once

#include <string_view>

#include "log/filter.hpp"
#include "log/level.hpp"

// The process-wide logging facility. Any thread may write once `install` has run.
namespace mz::log {

inline constexpr std::string_view kTarget = "medlune_zedazu";

struct Settings {
    Filter filter;
    bool colour = false;
    int fd = 2;  // where records go: standard error
};

// Installs the logger. The shell installs exactly one, before any other thread starts; tests may
// install again to point records elsewhere.
void install(Settings settings);

// Step one of the start-up: SHELL_LOG, SHELL_LOG_STYLE and the colour switches of the environment.
// Filter warnings go straight to standard error.
void install_from_environment();

bool enabled(Level level, std::string_view target) noexcept;

// Formats the whole record and writes it with one write(2), so lines of threads never mix.
// A record that cannot be written is lost without disturbing the caller.
void write(Level level, std::string_view target, std::string_view message) noexcept;
// The same for a message made of a fixed prefix and a text: what is dropped costs a check of the
// level and no copy, and what passes is put together only in the record itself.
void write(Level level, std::string_view target, std::string_view prefix,
           std::string_view text) noexcept;

inline void error(std::string_view message) noexcept { write(Level::Error, kTarget, message); }
inline void warn(std::string_view message) noexcept { write(Level::Warn, kTarget, message); }
inline void info(std::string_view message) noexcept { write(Level::Info, kTarget, message); }

}  // namespace mz::log
