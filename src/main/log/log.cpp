#include "log/log.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/record.hpp"
#include "log/style.hpp"
#include "text/utf8.hpp"

namespace mz::log {

namespace {

constexpr auto kDroppedOne = "1 log record was dropped while standard error was not being read";
constexpr auto kDroppedMany =
    FMT_STRING("{} log records were dropped while standard error was not being read");
// Up to this size a write to a pipe is all or nothing.
constexpr std::size_t kAtomicWrite = PIPE_BUF;

std::atomic<std::shared_ptr<const Settings>> g_settings;
// Mirrors the filter's max level so that dropped records cost one relaxed load.
std::atomic<Level> g_max_level{Level::Off};

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

// Blocks the calling thread until all is written, also on a descriptor that someone made
// non-blocking; a failure loses the rest.
void write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The one way to the destinations: one writer at a time, in the order the records came. A thread
// that may wait writes its own record, and what was queued before it, itself; the queued
// thread's records wait for whoever writes next, or for the logger's own thread. Any thread; it
// lives until the process ends, so that a record is never written by a thread that is being torn
// down.
class Output {
  public:
    Output() {
        std::thread([this] { run(); }).detach();
    }

    // Returns once the record is on its way to `fd`: written, or failed.
    void write_waiting(std::string bytes, int fd) {
        std::unique_lock lock(mutex_);
        if (!writing_ && queue_.empty() && dropped_ == 0) {
            // Nothing ahead of it: written here, without a hop to another thread.
            writing_ = true;
            lock.unlock();
            write_all(fd, bytes);
            lock.lock();
            writing_ = false;
            after_writing();
            return;
        }
        const std::uint64_t seq = push(std::move(bytes), fd);
        while (written_ < seq) {
            if (writing_)
                done_.wait(lock);
            else
                write_batch(lock);
        }
    }

    // Queues the record unless the queue is full (then it is counted) or `always` is set.
    void write_queued(std::string bytes, int fd, bool colour, bool always) {
        std::unique_lock lock(mutex_);
        if (!always && held_ != 0 && held_ + bytes.size() > kQueueLimit) {
            ++dropped_;
            note_fd_ = fd;
            note_colour_ = colour;
            return;
        }
        push(std::move(bytes), fd);
        if (!writing_) work_.notify_one();
    }

    // Waits until everything queued is written or `deadline` has passed.
    void drain(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (dropped_ != 0) {
            push_note();
            if (!writing_) work_.notify_one();
        }
        done_.wait_until(lock, deadline, [this] { return queue_.empty() && !writing_; });
    }

    void drain() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return queue_.empty() && !writing_ && dropped_ == 0; });
    }

  private:
    struct Entry {
        std::string bytes;
        int fd;
        std::uint64_t seq;
    };

    // The lock is held.
    std::uint64_t push(std::string bytes, int fd) {
        if (dropped_ != 0) push_note();
        held_ += bytes.size();
        queue_.push_back(Entry{std::move(bytes), fd, ++pushed_});
        return pushed_;
    }

    void push_note() {
        std::string note = format_record(std::time(nullptr), Level::Warn, kTarget,
                                         dropped_message(dropped_), note_colour_);
        dropped_ = 0;
        held_ += note.size();
        queue_.push_back(Entry{std::move(note), note_fd_, ++pushed_});
    }

    // The lock is held and nobody writes: the writer's turn has ended.
    void after_writing() {
        // The destination takes records again: the drop is told in its place.
        if (dropped_ != 0 && queue_.empty()) push_note();
        if (!queue_.empty()) work_.notify_one();
        done_.notify_all();
    }

    // Writes everything queued, with the lock released meanwhile. Whole records are put together
    // into writes of at most the atomic size, a larger one goes alone.
    void write_batch(std::unique_lock<std::mutex>& lock) {
        std::vector<Entry> batch(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
        queue_.clear();
        writing_ = true;
        lock.unlock();
        std::size_t bytes = 0;
        std::string chunk;
        int chunk_fd = -1;
        const auto flush = [&] {
            if (!chunk.empty()) write_all(chunk_fd, chunk);
            chunk.clear();
        };
        for (const Entry& e : batch) {
            bytes += e.bytes.size();
            if (e.fd != chunk_fd || chunk.size() + e.bytes.size() > kAtomicWrite) flush();
            chunk_fd = e.fd;
            if (e.bytes.size() >= kAtomicWrite) {
                write_all(e.fd, e.bytes);
            } else {
                try {
                    chunk.append(e.bytes);
                } catch (...) {
                    flush();
                    write_all(e.fd, e.bytes);
                }
            }
        }
        flush();
        lock.lock();
        writing_ = false;
        held_ -= bytes;
        written_ = batch.back().seq;
        after_writing();
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !writing_ && !queue_.empty(); });
            write_batch(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // the logger's thread: there is something to write
    std::condition_variable done_;  // the waiting threads: a writer has finished
    std::deque<Entry> queue_;
    std::size_t held_ = 0;  // bytes queued or being written
    bool writing_ = false;
    std::uint64_t pushed_ = 0;   // the last entry's number
    std::uint64_t written_ = 0;  // every entry up to this number is written
    std::uint64_t dropped_ = 0;  // since the last note
    int note_fd_ = 2;
    bool note_colour_ = false;
};

// Made by the first install and never destroyed: a thread that logs while the process ends must
// not find it gone.
std::atomic<Output*> g_output{nullptr};

Output& output() {
    static Output* const made = [] {
        auto* o = new Output();
        g_output.store(o);
        return o;
    }();
    return *made;
}

bool is_queued_thread(const Settings& settings) noexcept {
    return settings.queued_thread && *settings.queued_thread == std::this_thread::get_id();
}

void hand_on(const Settings& settings, std::string bytes, int fd) {
    if (is_queued_thread(settings))
        output().write_queued(std::move(bytes), fd, settings.colour, false);
    else
        output().write_waiting(std::move(bytes), fd);
}

}  // namespace

std::string dropped_message(std::uint64_t count) {
    return count == 1 ? std::string(kDroppedOne) : fmt::format(kDroppedMany, count);
}

void install(Settings settings) {
    Output& out = output();
    // Records queued for the earlier destination go there before it may be closed.
    out.drain();
    const Level max = settings.filter.max_level();
    g_settings.store(std::make_shared<const Settings>(std::move(settings)));
    g_max_level.store(max, std::memory_order_relaxed);
}

void install_from_environment() {
    std::string_view filter_text = "info";
    if (auto v = env("SHELL_LOG"); v && !text::find_utf8_error(*v)) filter_text = *v;
    ParsedFilter parsed = parse_filter(filter_text);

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
        .queued_thread = std::this_thread::get_id(),
    });
    for (const auto& w : parsed.warnings) write_line(w);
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
        hand_on(*settings,
                format_record(std::time(nullptr), level, target, prefix, text, settings->colour),
                settings->fd);
    } catch (...) {
        // Out of memory while formatting: the record is lost, the caller goes on.
    }
}

void write_line(std::string_view line) noexcept {
    const auto settings = g_settings.load();
    try {
        if (!settings) {
            write_all(2, line);
            return;
        }
        hand_on(*settings, std::string(line), settings->fd);
    } catch (...) {
        // As for a record: lost, and the caller goes on.
    }
}

void end_of_process(std::string_view last_line, std::chrono::milliseconds limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Output* const out = g_output.load();
    if (!out) {
        // No logger yet, so no other writer either.
        write_all(2, last_line);
        return;
    }
    try {
        const auto settings = g_settings.load();
        const int fd = settings ? settings->fd : 2;
        if (!last_line.empty()) out->write_queued(std::string(last_line), fd, false, true);
        out->drain(deadline);
    } catch (...) {
        // Out of memory at the very end: what is queued is lost with the process.
    }
}

}  // namespace mz::log
