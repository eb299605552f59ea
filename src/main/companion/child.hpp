#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/error.hpp"
#include "companion/event.hpp"

namespace mz::companion::detail {

// The facility's record of one started process, shared by its handle, the registry and the
// waiter. Any thread.
//
// The process id stays valid for signals until reap(): the waiter waits without reaping, so the
// id cannot be handed to another process while a kill may still use it.
class ChildRecord {
  public:
    explicit ChildRecord(pid_t pid) noexcept : pid_(pid) {}

    pid_t pid() const noexcept { return pid_; }

    // SIGKILL. A process that has ended already counts as killed.
    std::expected<void, Error> kill();
    // Collects the ended process and answers how it ended. Called once, by the waiter.
    std::expected<TerminationInfo, Error> reap();
    // The process cannot be collected (the wait failed): never signal its id again.
    void forget() noexcept;

  private:
    const pid_t pid_;
    std::mutex mutex_;  // orders kill() against reap() and forget()
    bool gone_ = false;
};

// How a wait status reads as a TerminationInfo.
TerminationInfo termination_info(int wait_status) noexcept;

// The registry of started processes, keyed by process id. Any thread.
class Registry {
  public:
    // Entering a process happens while the registry is locked around its start, so that
    // terminate_all() never misses a process that is being started.
    template <typename Start>
    auto start_and_enter(Start&& start) {
        std::lock_guard lock(mutex_);
        auto started = start();
        if (started) children_.emplace((*started)->pid(), *started);
        return started;
    }
    void remove(pid_t pid);
    void terminate_all() noexcept;
    std::vector<pid_t> pids();

  private:
    std::mutex mutex_;
    std::map<pid_t, std::shared_ptr<ChildRecord>> children_;
};

// Shared, so that a waiter thread can still remove its process while the program exits.
std::shared_ptr<Registry> registry();

}  // namespace mz::companion::detail
