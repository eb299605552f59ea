/*
 * Starts a child program with its three standard streams on pipes, records it in the shared
 * registry and hands back an event receiver and a handle that owns the writing end of the child's
 * input. spawn makes the pipes, launches and registers the child, closes the child's ends in this
 * process and then starts two reader threads and a waiter thread that share one Common and one
 * channel. Each reader holds the shared lock while it turns its stream into line events. The
 * waiter waits for the end without reaping, waits for the latch and then the exclusive lock, drops
 * the pid from the registry, reaps and sends the last event before finishing the channel.
 */
#include "companion/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <latch>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "companion/channel_state.hpp"
#include "companion/child.hpp"
#include "companion/reader.hpp"
#include "companion/sigpipe_guard.hpp"
#include "platform/child_start.hpp"

namespace mz::companion {

namespace {

// The NotFound text for a handle whose record or input has already been given up, by kill or by
// take_input.
constexpr std::string_view kReleased = "the handle holds no process";

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec, so a started program keeps only the descriptors that are placed for
// it on purpose, as the three redirects in start_process are.
std::expected<Pipe, Error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::os(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Views into the environ strings; merge_environment turns them into owned strings at once, before
// anything can change the environment.
std::vector<std::string_view> inherited_environment() {
    std::vector<std::string_view> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

// The child sees the read end of `in` as its fd 0 and the write ends of `out` and `err` as fds 1
// and 2. spawn reports failure as an error number in its result rather than through errno.
std::expected<pid_t, Error> start_process(const Command& command, const Pipe& in, const Pipe& out,
                                          const Pipe& err) {
    platform::ChildStart start;
    start.redirect(in.read.get(), STDIN_FILENO);
    start.redirect(out.write.get(), STDOUT_FILENO);
    start.redirect(err.write.get(), STDERR_FILENO);

    const std::string program = command.program.string();
    std::vector<std::string> environment =
        merge_environment(inherited_environment(), command.added_env);
    const std::string argv[] = {program};
    pid_t pid = -1;
    const int rc = start.spawn(pid, program, argv, &environment);
    if (rc != 0) return std::unexpected(Error::os(rc));
    return pid;
}

// Waits until the process has ended, leaving it to be collected.
std::expected<void, Error> wait_for_end(pid_t pid) {
    // WNOWAIT leaves the ended child unreaped, so its pid cannot be given to another process
    // before record->reap; EINTR only restarts the wait.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(Error::os(errno));
    }
    return {};
}

// Shared by one child's three facility threads. The readers hold `lock` shared from their first
// step to their end; the waiter takes it exclusively, so its event comes after every line. The
// latch makes the waiter wait until both readers hold it, even for a child that ends at once.
struct Common {
    // Held shared by each reader for its whole run and exclusively by the waiter.
    std::shared_mutex lock;
    // Counts the two readers, one per output stream.
    std::latch readers_holding{2};
};

void start_reader(UniqueFd fd, detail::Stream stream, std::shared_ptr<Common> common,
                  std::shared_ptr<detail::ChannelState> channel) {
    std::thread([fd = std::move(fd), stream, common = std::move(common),
                 channel = std::move(channel)]() mutable {
        // The lock is taken before the count-down; in the other order the waiter could take the
        // lock exclusively first and send the terminated event ahead of this stream's lines.
        std::shared_lock hold(common->lock);
        common->readers_holding.count_down();
        detail::read_stream(fd.get(), stream,
                            [&channel](SidecarEvent event, detail::PendingEvents& more) {
                                channel->send(std::move(event), &more);
                            });
        // Closed before the hold ends: a child still writing to a stream no longer read gets
        // EPIPE instead of blocking.
        fd.reset();
    }).detach();
}

void start_waiter(std::shared_ptr<detail::ChildRecord> record, std::shared_ptr<Common> common,
                  std::shared_ptr<detail::ChannelState> channel,
                  std::shared_ptr<detail::Registry> registry) {
    std::thread([record = std::move(record), common = std::move(common),
                 channel = std::move(channel), registry = std::move(registry)] {
        // The wait for the end needs no lock and can run at the same time as the readers.
        const auto ended = wait_for_end(record->pid());
        common->readers_holding.wait();
        // Granted only after both readers have reached the end of their streams and released their
        // holds.
        std::unique_lock all(common->lock);
        // Removed before the reap, so terminate_all never signals a pid that the reap has set free
        // for reuse.
        registry->remove(record->pid());
        SidecarEvent last;
        if (!ended) {
            record->forget();
            last = ErrorText{display_form(ended.error())};
        } else if (auto info = record->reap()) {
            last = Terminated{*info};
        } else {
            last = ErrorText{display_form(info.error())};
        }
        // The last event of the stream; after finish the channel takes nothing more.
        channel->send(std::move(last));
        channel->finish();
    }).detach();
}

}  // namespace

SidecarHandle::SidecarHandle(std::shared_ptr<detail::ChildRecord> record,
                             UniqueFd stdin_writer) noexcept
    : record_(std::move(record)), stdin_(std::move(stdin_writer)) {}

SidecarHandle::~SidecarHandle() = default;

pid_t SidecarHandle::pid() const noexcept { return record_ ? record_->pid() : -1; }

std::expected<void, Error> SidecarHandle::kill() && {
    // The move empties *this, and `released` closes the input when it goes out of scope, so the
    // handle is given up whichever way kill answers.
    const SidecarHandle released = std::move(*this);
    if (!released.record_)
        return std::unexpected(Error::custom("NotFound", std::string(kReleased)));
    return released.record_->kill();
}

// Loops because write(2) may take only part of the bytes; each pass sends what is left.
std::expected<void, Error> SidecarHandle::write(std::string_view bytes) {
    if (!stdin_) return std::unexpected(Error::custom("NotFound", std::string(kReleased)));
    detail::SigpipeGuard guard;
    while (!bytes.empty()) {
        const ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because discard_raised calls sigtimedwait, which can overwrite
            // it.
            const int code = errno;
            if (code == EPIPE) guard.discard_raised();
            return std::unexpected(Error::os(code));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Leaves stdin_ empty, so later writes answer NotFound and the destructor closes nothing.
UniqueFd SidecarHandle::take_input() noexcept { return std::move(stdin_); }

// If a later pipe cannot be made, the pipes made so far are closed by their UniqueFds when the
// function returns.
std::expected<Spawned, Error> spawn(const Command& command, const asio::any_io_executor& executor) {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    const auto registry = detail::registry();
    // The child is launched inside the registry's call, and the record built from its pid is what
    // the registry enters.
    auto record = registry->start_and_enter(
        [&]() -> std::expected<std::shared_ptr<detail::ChildRecord>, Error> {
            const auto pid = start_process(command, *in, *out, *err);
            if (!pid) return std::unexpected(pid.error());
            return std::make_shared<detail::ChildRecord>(*pid);
        });
    if (!record) return std::unexpected(record.error());

    // The child's ends: each stream ends for its reader once the child (and whatever inherited
    // the ends from it) has closed them.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    auto channel = std::make_shared<detail::ChannelState>(executor);
    auto common = std::make_shared<Common>();
    start_reader(std::move(out->read), detail::Stream::Stdout, common, channel);
    start_reader(std::move(err->read), detail::Stream::Stderr, common, channel);
    // The waiter gets its own copy of the record's pointer; the handle then takes the original.
    start_waiter(*record, common, channel, registry);
    return Spawned{EventReceiver(std::move(channel)),
                   SidecarHandle(std::move(*record), std::move(in->write))};
}

void terminate_all() noexcept { detail::registry()->terminate_all(); }

std::vector<pid_t> registered_children() { return detail::registry()->pids(); }

}  // namespace mz::companion
