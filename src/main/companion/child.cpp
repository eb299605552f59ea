/*
 * Sends SIGKILL to, reaps and forgets started processes through one lock per record, turns wait
 * statuses into TerminationInfo, and keeps one shared registry of records keyed by process id.
 * Because kill() and reap() take the same lock and reap() sets gone_, no signal is sent to an id
 * after it has been collected or given up.
 */
#include "companion/child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace mz::companion::detail {

std::expected<void, Error> ChildRecord::kill() {
    std::lock_guard lock(mutex_);
    // Once reaped or forgotten, the id may already name another process, so nothing is sent and
    // the call succeeds.
    if (gone_) return {};
    // ESRCH (no such process) counts as killed; any other failure carries its errno.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(Error::os(errno));
    return {};
}

std::expected<TerminationInfo, Error> ChildRecord::reap() {
    std::lock_guard lock(mutex_);
    int status = 0;
    pid_t r;
    // A signal that interrupts waitpid retries it; any other failure ends the loop.
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Set even when the wait failed, so that no later kill() signals this id.
    gone_ = true;
    if (r < 0) return std::unexpected(Error::os(errno));
    return termination_info(status);
}

void ChildRecord::forget() noexcept {
    std::lock_guard lock(mutex_);
    gone_ = true;
}

TerminationInfo termination_info(int wait_status) noexcept {
    if (WIFEXITED(wait_status)) return {.code = WEXITSTATUS(wait_status), .signal = std::nullopt};
    if (WIFSIGNALED(wait_status)) return {.code = std::nullopt, .signal = WTERMSIG(wait_status)};
    // A status that is neither an exit nor a kill by signal leaves both fields empty.
    return {};
}

void Registry::remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    children_.erase(pid);
}

void Registry::terminate_all() noexcept {
    std::lock_guard lock(mutex_);
    // Failures are ignored, one per process, so that every registered process is tried.
    for (const auto& [pid, child] : children_) (void)child->kill();
}

std::vector<pid_t> Registry::pids() {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    out.reserve(children_.size());
    for (const auto& [pid, child] : children_) out.push_back(pid);
    return out;
}

std::shared_ptr<Registry> registry() {
    // Made once on the first call. Every caller shares ownership, so the registry lives on while
    // any holder keeps it.
    static const std::shared_ptr<Registry> instance = std::make_shared<Registry>();
    return instance;
}

}  // namespace mz::companion::detail
