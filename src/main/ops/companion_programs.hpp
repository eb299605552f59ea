#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/channel.hpp"
#include "companion/event.hpp"

// The bundle's companion programs as the page starts them: started without arguments from beside
// the executable through the companion facility, so that the exit and the relaunch end them too.
namespace mz::ops {

// All that an awaited program did.
struct ProgramOutput {
    std::optional<std::int32_t> code{};
    std::optional<std::int32_t> signal{};
    std::string stdout_text{};
    std::string stderr_text{};
    std::vector<std::string> errors{};  // lines that were not UTF-8, failed reads or waits
};

// Any thread. The programs outlive this object: it only gives up its hold on them.
class CompanionPrograms {
  public:
    using EventHandler = std::function<void(companion::SidecarEvent)>;

    // `executable` is the running executable's path (the programs stand beside it); the events'
    // and the awaited programs' work runs on `executor`.
    CompanionPrograms(asio::any_io_executor executor, std::filesystem::path executable);
    ~CompanionPrograms();
    CompanionPrograms(const CompanionPrograms&) = delete;
    CompanionPrograms& operator=(const CompanionPrograms&) = delete;

    // Starts the program of the bundle's entry (for example "binaries/darevidar") and answers its
    // process id, by which `write` and `kill` find it until it has ended. Its events go to
    // `on_event` on the runtime, one at a time and in order; the terminated event comes last.
    std::expected<pid_t, std::string> start(std::string_view entry, EventHandler on_event);

    // Starts the program with its standard input closed and answers when it has ended.
    asio::awaitable<std::expected<ProgramOutput, std::string>> execute(std::string entry);

    using WriteDone = std::function<void(std::expected<void, std::string>)>;
    // Writes the bytes to the program's input after those of the earlier writes to it, without
    // holding a thread while its pipe is full. `done` comes once: at once for a program that is
    // not running, else on the runtime when every byte is in the pipe, when the write fails (with
    // the system's reason), or when the program has been killed or has ended.
    void write(pid_t pid, std::string bytes, WriteDone done);

    // Ends the program by force, answering the writes that wait for it; its terminated event
    // (signal 9) still comes.
    std::expected<void, std::string> kill(pid_t pid);

  private:
    class Running;
    struct Table;

    static asio::awaitable<void> deliver(companion::EventReceiver receiver,
                                         std::shared_ptr<Running> running,
                                         std::shared_ptr<Table> table, EventHandler on_event);

    asio::any_io_executor executor_;
    std::filesystem::path executable_;
    std::shared_ptr<Table> table_;
};

}  // namespace mz::ops
