#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "companion/channel.hpp"
#include "companion/command.hpp"
#include "companion/error.hpp"
#include "companion/unique_fd.hpp"

// The child-process facility: start, kill, and the registry that exit and relaunch walk.
namespace mz::companion {

namespace detail {
class ChildRecord;
}

// The shell's hold on a started child. Movable, not copyable; one thread at a time.
// Releasing it closes the child's standard input and leaves the child running.
class SidecarHandle {
  public:
    SidecarHandle(std::shared_ptr<detail::ChildRecord> record, UniqueFd stdin_writer) noexcept;
    SidecarHandle(SidecarHandle&&) noexcept = default;
    SidecarHandle& operator=(SidecarHandle&&) noexcept = default;
    SidecarHandle(const SidecarHandle&) = delete;
    SidecarHandle& operator=(const SidecarHandle&) = delete;
    ~SidecarHandle();

    pid_t pid() const noexcept;

    // Ends the child by force (SIGKILL: it then reports no code and signal 9) and releases the
    // handle. A child that has ended already answers success.
    std::expected<void, Error> kill() &&;

    // Writes all of the bytes to the child's standard input, waiting while the pipe is full.
    // A child that has closed its input answers BrokenPipe; the shell is not signalled.
    std::expected<void, Error> write(std::string_view bytes);

    // Hands the writing end of the child's input over (to an InputWriter, which waits for room
    // without holding a thread); from then on `write` answers NotFound and releasing the handle
    // leaves the input to its new owner.
    UniqueFd take_input() noexcept;

  private:
    std::shared_ptr<detail::ChildRecord> record_;
    UniqueFd stdin_;
};

struct Spawned {
    EventReceiver receiver;
    SidecarHandle handle;
};

// Starts the command and its three facility threads: a reader of standard output, one of
// standard error (lines of at most one 8192-byte read at a time, cut and decoded as UTF-8) and a
// waiter that sends the terminated event last and then closes the channel. Events go to the
// channel one at a time; its completions run on `executor`. A program that cannot be started
// (for example a missing file: NotFound) is reported here.
std::expected<Spawned, Error> spawn(const Command& command, const asio::any_io_executor& executor);

// Kills every started child that the facility has not yet seen end; failures are ignored.
void terminate_all() noexcept;

// The process ids in the registry: started and not yet seen to end.
std::vector<pid_t> registered_children();

}  // namespace mz::companion
