#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "log/record.hpp"
#include "log/style.hpp"
#include "text/utf8.hpp"

namespace mz::log {

namespace {

std::atomic<std::shared_ptr<const Settings>> g_settings;
// Mirrors the filter's max level so that dropped records cost one relaxed load.
std::atomic<Level> g_max_level{Level::Off};

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

void write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void install(Settings settings) {
    const Level max = settings.filter.max_level();
    g_settings.store(std::make_shared<const Settings>(std::move(settings)));
    g_max_level.store(max, std::memory_order_relaxed);
}

void install_from_environment() {
    std::string_view filter_text = "info";
    if (auto v = env("SHELL_LOG"); v && !text::find_utf8_error(*v)) filter_text = *v;
    ParsedFilter parsed = parse_filter(filter_text);
    for (const auto& w : parsed.warnings) write_all(2, w);

    const ColourEnvironment colour_env{
        .no_color = env("NO_COLOR"),
        .clicolor_force = env("CLICOLOR_FORCE"),
        .clicolor = env("CLICOLOR"),
        .term = env("TERM"),
        .ci = env("CI"),
        .stderr_is_terminal = ::isatty(2) == 1,
    };
    install(Settings{
        .filter = std::move(parsed.filter),
        .colour = decide_colour(parse_style(env("SHELL_LOG_STYLE")), colour_env),
        .fd = 2,
    });
}

bool enabled(Level level, std::string_view target) noexcept {
    if (level > g_max_level.load(std::memory_order_relaxed)) return false;
    const auto settings = g_settings.load();
    return settings && settings->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
    write(level, target, {}, message);
}

void write(Level level, std::string_view target, std::string_view prefix,
           std::string_view text) noexcept {
    if (level == Level::Off || level > g_max_level.load(std::memory_order_relaxed)) return;
    const auto settings = g_settings.load();
    if (!settings) return;
    try {
        if (settings->filter.has_expression() && !prefix.empty()) {
            // The expression looks at the message as a whole.
            std::string message;
            message.reserve(prefix.size() + text.size());
            message.append(prefix).append(text);
            if (!settings->filter.passes(level, target, message)) return;
        } else if (!settings->filter.passes(level, target, text)) {
            return;
        }
        write_all(settings->fd,
                  format_record(std::time(nullptr), level, target, prefix, text, settings->colour));
    } catch (...) {
        // Out of memory while formatting: the record is lost, the caller goes on.
    }
}

}  // namespace mz::log
