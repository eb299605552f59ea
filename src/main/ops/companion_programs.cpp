#include "ops/companion_programs.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "companion/command.hpp"
#include "companion/input.hpp"
#include "companion/process.hpp"
#include "config/config.hpp"

namespace mz::ops {

namespace {

constexpr std::string_view kNotInBundle = "no such program in the bundle: {}";
constexpr std::string_view kNotStarted = "cannot start {}: {}";
constexpr std::string_view kNotRunning = "no running program with process id {}";
constexpr std::string_view kWriteFailed = "cannot write to program {}: {}";
constexpr std::string_view kKillFailed = "cannot kill program {}: {}";
constexpr std::string_view kKilled = "the program has been killed";
constexpr std::string_view kEnded = "the program has ended";

// The bundle's entry names its file beside the executable.
std::expected<companion::Command, std::string> command_for(const std::filesystem::path& executable,
                                                           std::string_view entry) {
    for (const config::ExternalProgram& program : config::kConfig.bundle.external_bin) {
        if (program.path != entry) continue;
        auto path = companion::companion_path(executable, program.name);
        if (!path)
            return std::unexpected(fmt::format(fmt::runtime(kNotStarted), entry,
                                               companion::display_form(path.error())));
        return companion::Command{.program = std::move(*path), .added_env = {}};
    }
    return std::unexpected(fmt::format(fmt::runtime(kNotInBundle), entry));
}

std::expected<companion::Spawned, std::string> spawn(const std::filesystem::path& executable,
                                                     std::string_view entry,
                                                     const asio::any_io_executor& executor) {
    auto command = command_for(executable, entry);
    if (!command) return std::unexpected(std::move(command.error()));
    auto spawned = companion::spawn(*command, executor);
    if (!spawned)
        return std::unexpected(fmt::format(fmt::runtime(kNotStarted), entry,
                                           companion::display_form(spawned.error())));
    return std::move(*spawned);
}

}  // namespace

// One started program: its handle, which its mutex keeps to one thread at a time, as the handle
// requires, and its input, which waits for room without holding a thread or the mutex. Any
// thread.
class CompanionPrograms::Running {
  public:
    Running(companion::SidecarHandle handle, const asio::any_io_executor& executor)
        : pid_(handle.pid()), input_(handle.take_input(), executor), handle_(std::move(handle)) {}

    pid_t pid() const noexcept { return pid_; }

    void write(std::string bytes, companion::InputWriter::Done done) {
        input_.write(std::move(bytes), std::move(done));
    }
    std::expected<void, companion::Error> kill() {
        // The signal goes first: a program that saw its input close first could end on its own
        // before the signal reaches it, and its end would not read as the kill it was.
        std::expected<void, companion::Error> killed;
        {
            const std::lock_guard guard(mutex_);
            if (handle_) killed = std::move(*std::exchange(handle_, std::nullopt)).kill();
        }
        input_.close(companion::Error::custom("NotFound", std::string(kKilled)));
        return killed;
    }
    // Writes that wait for a program that has ended would wait for ever where another process
    // inherited its input.
    void ended() { input_.close(companion::Error::custom("BrokenPipe", std::string(kEnded))); }

  private:
    const pid_t pid_;
    companion::InputWriter input_;
    std::mutex mutex_;
    std::optional<companion::SidecarHandle> handle_;
};

// The programs started with events, by process id, until they end. Shared with the coroutines
// that deliver their events. Any thread.
struct CompanionPrograms::Table {
    std::mutex mutex;
    std::map<pid_t, std::shared_ptr<Running>> running;

    void enter(std::shared_ptr<Running> program) {
        const std::lock_guard guard(mutex);
        // An entry under the same id belongs to a program that has been collected, whose id the
        // system has given anew, and whose end is still on its way to the page.
        running.insert_or_assign(program->pid(), std::move(program));
    }
    std::shared_ptr<Running> find(pid_t pid) {
        const std::lock_guard guard(mutex);
        const auto it = running.find(pid);
        return it == running.end() ? nullptr : it->second;
    }
    std::shared_ptr<Running> take(pid_t pid) {
        const std::lock_guard guard(mutex);
        const auto it = running.find(pid);
        if (it == running.end()) return nullptr;
        auto taken = std::move(it->second);
        running.erase(it);
        return taken;
    }
    void remove(const Running& program) {
        const std::lock_guard guard(mutex);
        const auto it = running.find(program.pid());
        if (it != running.end() && it->second.get() == &program) running.erase(it);
    }
};

asio::awaitable<void> CompanionPrograms::deliver(companion::EventReceiver receiver,
                                                 std::shared_ptr<Running> running,
                                                 std::shared_ptr<Table> table,
                                                 EventHandler on_event) {
    while (auto event = co_await receiver.receive()) {
        // Gone from the table before the page hears of the end, so nothing is sent to it after.
        if (std::holds_alternative<companion::Terminated>(*event)) {
            table->remove(*running);
            running->ended();
        }
        on_event(std::move(*event));
    }
    table->remove(*running);
    running->ended();
}

CompanionPrograms::CompanionPrograms(asio::any_io_executor executor,
                                     std::filesystem::path executable)
    : executor_(std::move(executor)),
      executable_(std::move(executable)),
      table_(std::make_shared<Table>()) {}

CompanionPrograms::~CompanionPrograms() = default;

std::expected<pid_t, std::string> CompanionPrograms::start(std::string_view entry,
                                                           EventHandler on_event) {
    auto spawned = spawn(executable_, entry, executor_);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    auto running = std::make_shared<Running>(std::move(spawned->handle), executor_);
    const pid_t pid = running->pid();
    table_->enter(running);
    asio::co_spawn(
        executor_,
        deliver(std::move(spawned->receiver), std::move(running), table_, std::move(on_event)),
        asio::detached);
    return pid;
}

asio::awaitable<std::expected<ProgramOutput, std::string>> CompanionPrograms::execute(
    std::string entry) {
    auto spawned = spawn(executable_, entry, executor_);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // Releasing the handle closes the program's input, so a program that reads it sees the end.
    { const companion::SidecarHandle released = std::move(spawned->handle); }
    ProgramOutput output;
    while (auto event = co_await spawned->receiver.receive()) {
        std::visit(
            [&output](auto&& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, companion::StdoutLine>) {
                    output.stdout_text += e.text;
                } else if constexpr (std::is_same_v<E, companion::StderrLine>) {
                    output.stderr_text += e.text;
                } else if constexpr (std::is_same_v<E, companion::ErrorText>) {
                    output.errors.push_back(e.text);
                } else {
                    output.code = e.info.code;
                    output.signal = e.info.signal;
                }
            },
            *event);
    }
    co_return output;
}

void CompanionPrograms::write(pid_t pid, std::string bytes, WriteDone done) {
    const auto running = table_->find(pid);
    if (!running) return done(std::unexpected(fmt::format(fmt::runtime(kNotRunning), pid)));
    running->write(std::move(bytes),
                   [pid, done = std::move(done)](std::expected<void, companion::Error> written) {
                       if (written) return done({});
                       done(std::unexpected(fmt::format(fmt::runtime(kWriteFailed), pid,
                                                        companion::display_form(written.error()))));
                   });
}

std::expected<void, std::string> CompanionPrograms::kill(pid_t pid) {
    const auto running = table_->take(pid);
    if (!running) return std::unexpected(fmt::format(fmt::runtime(kNotRunning), pid));
    if (auto killed = running->kill(); !killed)
        return std::unexpected(
            fmt::format(fmt::runtime(kKillFailed), pid, companion::display_form(killed.error())));
    return {};
}

}  // namespace mz::ops
