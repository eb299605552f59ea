// How fast the companion's output reaches the log. The stand-in writes a million lines of 80
// bytes; three ways of handling them are measured side by side, interleaved in one run, with the
// records going to /dev/null:
//   - a plain pipe reader: one loop that reads the pipe, cuts lines and writes each one (the
//   limit);
//   - the logger alone: the same records written through the logger, no child, no threads;
//   - forwarding: the child-process facility and forward_sidecar_output, the whole path.
// Each at the filter "info" (every line written) and "error" (every line dropped), first on the
// machine as it is, then again with one busy thread per core started by the bench itself.
// Beside the times it counts how often the threads went to sleep per thousand lines: on a busy
// machine each of those wake-ups waits for the scheduler.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/forward.hpp"
#include "companion/process.hpp"
#include "log/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStandIn = MZ_STANDIN;
// The targets the forwarding path is held to.
constexpr double kLimitOverLogger = 1.5;
constexpr double kLimitFilteredOverInfo = 1.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times a run of one way and counts the times that this process's threads and its ended children
// went to sleep meanwhile: each is a wake-up that, on a loaded machine, waits for the scheduler.
// The busy threads of the loaded round never sleep and so do not count.
struct Sample {
    double seconds = 0;
    long switches = 0;        // voluntary context switches of the shell's threads
    long child_switches = 0;  // of the stand-in
};

long voluntary_switches(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_nvcsw;
}

template <typename Run>
Sample sample(Run run) {
    const long self = voluntary_switches(RUSAGE_SELF);
    const long children = voluntary_switches(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    run();
    Sample s;
    s.seconds = seconds_since(start);
    s.switches = voluntary_switches(RUSAGE_SELF) - self;
    s.child_switches = voluntary_switches(RUSAGE_CHILDREN) - children;
    return s;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The stand-in's bench line, as the forwarding path logs it.
std::string forwarded_message() {
    std::string line(79, 'x');
    line.replace(0, 31, "darevidar stand-in bench line: ");
    return std::string(mz::companion::kLinePrefix) + line + "\n";
}

// The limit: no threads, no channel, no formatting; one write per line as the logger does, or
// none when the lines are dropped.
void plain(long lines, bool write_lines, int devnull) {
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
            if (write_lines && ::write(devnull, partial.data(), partial.size()) < 0) die("write");
            partial.clear();
            ++seen;
            at = lf + 1;
        }
    }
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    if (seen != lines + 1) std::fprintf(stderr, "plain: %ld lines\n", seen);
}

// What the logger alone takes for the same records, without a child or a channel.
void logger_alone(long lines) {
    const std::string message = forwarded_message();
    for (long i = 0; i <= lines; ++i) mz::log::info(message);
}

void forwarding(long lines, asio::thread_pool& pool) {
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
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One thread per core that only computes, for the round with the machine loaded.
class BusyThreads {
  public:
    explicit BusyThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005u + 1;
                }
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
        }
    }
    ~BusyThreads() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

struct Figures {
    double seconds;
    long switches, child_switches;  // medians, each on its own
};

Figures figures(const std::vector<Sample>& samples) {
    std::vector<double> seconds;
    std::vector<long> switches, child_switches;
    for (const Sample& s : samples) {
        seconds.push_back(s.seconds);
        switches.push_back(s.switches);
        child_switches.push_back(s.child_switches);
    }
    return {median(seconds), median(switches), median(child_switches)};
}

struct Way {
    Figures plain, logger, forwarding;
};

struct Round {
    std::string name;
    Way info, dropped;
};

Round measure(std::string name, long lines, int runs, int devnull, asio::thread_pool& pool) {
    const auto info_filter = mz::log::parse_filter("info").filter;
    const auto error_filter = mz::log::parse_filter("error").filter;
    std::vector<Sample> samples[2][3];
    for (int run = 0; run < runs; ++run) {
        for (int f = 0; f < 2; ++f) {
            mz::log::install(
                {.filter = f == 0 ? info_filter : error_filter, .colour = false, .fd = devnull});
            samples[f][0].push_back(sample([&] { plain(lines, f == 0, devnull); }));
            samples[f][1].push_back(sample([&] { logger_alone(lines); }));
            samples[f][2].push_back(sample([&] { forwarding(lines, pool); }));
        }
    }
    const auto way = [&](int f) {
        return Way{figures(samples[f][0]), figures(samples[f][1]), figures(samples[f][2])};
    };
    return Round{std::move(name), way(0), way(1)};
}

void print_round(const Round& r, long lines) {
    const auto row = [lines](const char* what, const Figures& info, const Figures& dropped) {
        std::printf("  %-20s %7.3f s %9.0f lines/s   %7.3f s %9.0f lines/s\n", what, info.seconds,
                    lines / info.seconds, dropped.seconds, lines / dropped.seconds);
    };
    // Sleeps per thousand lines: the shell's threads, then the stand-in's.
    const auto sleeps = [lines](const char* what, const Figures& info, const Figures& dropped) {
        const auto per_k = [lines](long n) { return 1000.0 * static_cast<double>(n) / lines; };
        std::printf("  %-20s %7.2f + %-6.2f %-14s %7.2f + %-6.2f\n", what, per_k(info.switches),
                    per_k(info.child_switches), "", per_k(dropped.switches),
                    per_k(dropped.child_switches));
    };
    std::printf("%s\n", r.name.c_str());
    std::printf("  %-20s %-29s %s\n", "", "filter info", "filter error (every line dropped)");
    row("plain pipe reader", r.info.plain, r.dropped.plain);
    row("logger alone", r.info.logger, r.dropped.logger);
    row("forwarding", r.info.forwarding, r.dropped.forwarding);
    std::printf("  sleeps per 1000 lines (the shell's threads + the stand-in's)\n");
    sleeps("plain pipe reader", r.info.plain, r.dropped.plain);
    sleeps("logger alone", r.info.logger, r.dropped.logger);
    sleeps("forwarding", r.info.forwarding, r.dropped.forwarding);
}

void print_ratios(const Round& r) {
    const auto line = [](const char* what, double ratio, double limit) {
        std::printf("    %-44s %5.2f  (target <= %.2f: %s)\n", what, ratio, limit,
                    ratio <= limit ? "met" : "NOT met");
    };
    std::printf("  %s\n", r.name.c_str());
    line("forwarding / logger alone, at info", r.info.forwarding.seconds / r.info.logger.seconds,
         kLimitOverLogger);
    line("forwarding lines dropped / at info",
         r.dropped.forwarding.seconds / r.info.forwarding.seconds, kLimitFilteredOverInfo);
    std::printf("    %-44s %5.2f\n", "forwarding / plain pipe reader, at info",
                r.info.forwarding.seconds / r.info.plain.seconds);
    std::printf("    %-44s %5.2f\n", "logger alone / plain pipe reader, at info",
                r.info.logger.seconds / r.info.plain.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) die("/dev/null");
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    asio::thread_pool pool(2);

    std::printf(
        "companion output into the log: %ld lines of 80 bytes, median of %d runs, %u cores\n",
        lines, runs, cores);
    std::fflush(stdout);
    std::vector<Round> rounds;
    rounds.push_back(measure("round 1, machine as it is (load average " + load_average() + ")",
                             lines, runs, devnull, pool));
    print_round(rounds.back(), lines);
    std::fflush(stdout);
    {
        const std::string before = load_average();
        const BusyThreads load(cores);
        rounds.push_back(
            measure("round 2, one busy thread per core (load average before " + before + ")", lines,
                    runs, devnull, pool));
    }
    print_round(rounds.back(), lines);
    pool.join();

    std::printf("ratios\n");
    for (const Round& r : rounds) print_ratios(r);
    return 0;
}
