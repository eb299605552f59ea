// How fast the companion's output reaches the log: the stand-in writes a million lines of 80
// bytes; the facility with forward_sidecar_output logs them (records to /dev/null) against a plain
// loop that reads the same kind of pipe and writes each line to /dev/null, the limit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "companion/forward.hpp"
#include "companion/process.hpp"
#include "log/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStandIn = MZ_STANDIN;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The limit: no threads, no channel, no formatting; one write per line as the logger does.
double plain(long lines, int devnull) {
    const auto start = Clock::now();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string count = "STANDIN_LINES=" + std::to_string(lines);
    std::string program = kStandIn;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {const_cast<char*>(count.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, kStandIn, &actions, nullptr, argv, envp) != 0) die("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    std::vector<char> buffer(8192);
    std::string partial;
    long seen = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        const char* at = buffer.data();
        const char* const end = at + n;
        while (at < end) {
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!lf) {
                partial.append(at, end);
                break;
            }
            partial.append(at, lf + 1);
            if (::write(devnull, partial.data(), partial.size()) < 0) die("write");
            partial.clear();
            ++seen;
            at = lf + 1;
        }
    }
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    if (seen != lines + 1) std::fprintf(stderr, "plain: %ld lines\n", seen);
    return seconds_since(start);
}

// What the logger alone takes for the same records, without a child or a channel.
double logging_only(long lines) {
    const std::string message = "[darevidar] " + std::string(79, 'x') + "\n";
    const auto start = Clock::now();
    for (long i = 0; i <= lines; ++i) mz::log::info(message);
    return seconds_since(start);
}

double facility(long lines, asio::thread_pool& pool) {
    const auto start = Clock::now();
    auto spawned = mz::companion::spawn(
        mz::companion::Command{.program = kStandIn,
                               .added_env = {{"STANDIN_LINES", std::to_string(lines)}}},
        pool.get_executor());
    if (!spawned) {
        std::fprintf(stderr, "%s\n", mz::companion::debug_form(spawned.error()).c_str());
        std::exit(1);
    }
    asio::co_spawn(pool, mz::companion::forward_sidecar_output(std::move(spawned->receiver)),
                   asio::use_future)
        .get();
    return seconds_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) die("/dev/null");
    mz::log::install(
        {.filter = mz::log::parse_filter("info").filter, .colour = false, .fd = devnull});
    asio::thread_pool pool(2);

    std::vector<double> limit, forwarded, logged;
    for (int run = 0; run < kRuns; ++run) {
        limit.push_back(plain(lines, devnull));
        forwarded.push_back(facility(lines, pool));
        logged.push_back(logging_only(lines));
    }
    const double l = median(limit), f = median(forwarded), g = median(logged);
    std::printf("companion output, %ld lines of 80 bytes, median of %d runs\n", lines, kRuns);
    std::printf("  plain read + write per line (limit): %.3f s (%.0f lines/s)\n", l, lines / l);
    std::printf("  facility + forward_sidecar_output:    %.3f s (%.0f lines/s)\n", f, lines / f);
    std::printf("  the log calls alone, no child:        %.3f s (%.0f lines/s)\n", g, lines / g);
    std::printf("  ratio facility/limit: %.2f (log calls alone/limit: %.2f)\n", f / l, g / l);
    pool.join();
    return 0;
}
