#include "ops/companion_programs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "companion/process.hpp"

namespace mz::ops {
namespace {

using companion::SidecarEvent;
using companion::StderrLine;
using companion::StdoutLine;
using companion::Terminated;

constexpr std::string_view kEntry = "binaries/darevidar";
constexpr std::string_view kStartLine = "darevidar stand-in: started\n";
// Generous: the machine may be loaded; nothing waits this long unless something is broken.
constexpr auto kPatience = std::chrono::seconds(60);

// The events of one started program, as the page would receive them. Any thread.
class Inbox {
  public:
    CompanionPrograms::EventHandler handler() {
        return [this](SidecarEvent event) {
            {
                const std::lock_guard guard(mutex_);
                events_.push_back(std::move(event));
            }
            cv_.notify_all();
        };
    }
    // Waits until an event satisfies `wanted`; answers all events so far.
    template <typename Wanted>
    std::vector<SidecarEvent> wait_for(Wanted wanted) {
        std::unique_lock lock(mutex_);
        const bool came = cv_.wait_for(lock, kPatience, [&] {
            for (const auto& e : events_)
                if (wanted(e)) return true;
            return false;
        });
        EXPECT_TRUE(came) << "the awaited event did not come";
        return events_;
    }
    std::vector<SidecarEvent> until_terminated() {
        return wait_for(
            [](const SidecarEvent& e) { return std::holds_alternative<Terminated>(e); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SidecarEvent> events_;
};

bool is_stdout(const SidecarEvent& e, std::string_view text) {
    const auto* line = std::get_if<StdoutLine>(&e);
    return line && line->text == text;
}

// The answer of one write, waited for on the test's thread.
class WriteAnswer {
  public:
    CompanionPrograms::WriteDone done() {
        return [state = state_](std::expected<void, std::string> written) {
            {
                const std::lock_guard guard(state->mutex);
                state->answers.push_back(std::move(written));
            }
            state->cv.notify_all();
        };
    }
    // The first answer, once it has come.
    std::expected<void, std::string> wait() {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_for(lock, kPatience, [&] { return !state_->answers.empty(); }))
            return std::unexpected(std::string("no answer"));
        return state_->answers.front();
    }
    std::size_t count() const {
        const std::lock_guard guard(state_->mutex);
        return state_->answers.size();
    }
    std::vector<std::expected<void, std::string>> answers() const {
        const std::lock_guard guard(state_->mutex);
        return state_->answers;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::expected<void, std::string>> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::expected<void, std::string> write(CompanionPrograms& programs, pid_t pid, std::string bytes) {
    WriteAnswer answer;
    programs.write(pid, std::move(bytes), answer.done());
    return answer.wait();
}

class CompanionProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"STANDIN_STDOUT", "STANDIN_STDERR", "STANDIN_STDOUT_HEX",
                                 "STANDIN_ECHO_STDIN", "STANDIN_IDLE", "STANDIN_EXIT_CODE"})
            unsetenv(name);
    }
    void TearDown() override { companion::terminate_all(); }

    std::expected<ProgramOutput, std::string> execute(CompanionPrograms& programs,
                                                      std::string entry) {
        auto done = asio::co_spawn(pool_, programs.execute(std::move(entry)), asio::use_future);
        if (done.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the program did not end";
            companion::terminate_all();
        }
        return done.get();
    }

    asio::thread_pool pool_{2};
    // Where the shell's executable stands in the build folder, beside the placed stand-in.
    CompanionPrograms programs_{pool_.get_executor(), MZ_TEST_BINARY_DIR "/medlune-zadovi"};
};

TEST_F(CompanionProgramsTest, EventsArriveInOrderWithTheEndLast) {
    setenv("STANDIN_STDOUT", "hallo\n", 1);
    setenv("STANDIN_STDERR", "achtung\n", 1);
    setenv("STANDIN_EXIT_CODE", "3", 1);
    Inbox inbox;
    const auto pid = programs_.start(kEntry, inbox.handler());
    ASSERT_TRUE(pid.has_value()) << pid.error();
    const auto events = inbox.until_terminated();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<Terminated>(events.back()).info,
              (companion::TerminationInfo{.code = 3, .signal = std::nullopt}));
    // Each stream keeps its order; between the two streams there is none.
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (auto it = events.begin(); it + 1 != events.end(); ++it) {
        if (const auto* line = std::get_if<StdoutLine>(&*it))
            out.push_back(line->text);
        else if (const auto* line = std::get_if<StderrLine>(&*it))
            err.push_back(line->text);
        else
            ADD_FAILURE() << "unexpected event before the end";
    }
    EXPECT_EQ(out, (std::vector<std::string>{std::string(kStartLine), "hallo\n"}));
    EXPECT_EQ(err, (std::vector<std::string>{"achtung\n"}));

    // Once it has ended, the program is no longer there to write to or to kill.
    const auto written = write(programs_, *pid, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "no running program with process id " + std::to_string(*pid));
    EXPECT_FALSE(programs_.kill(*pid).has_value());
}

TEST_F(CompanionProgramsTest, WritesReachTheInputAndKillEndsIt) {
    setenv("STANDIN_ECHO_STDIN", "1", 1);
    setenv("STANDIN_IDLE", "1", 1);
    Inbox inbox;
    const auto pid = programs_.start(kEntry, inbox.handler());
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // A child of the facility: the exit and the relaunch end it with the others.
    const auto children = companion::registered_children();
    EXPECT_NE(std::ranges::find(children, *pid), children.end());

    ASSERT_TRUE(write(programs_, *pid, "ping\n").has_value());
    inbox.wait_for([](const SidecarEvent& e) { return is_stdout(e, "ping\n"); });
    ASSERT_TRUE(write(programs_, *pid, "pong\n").has_value());
    inbox.wait_for([](const SidecarEvent& e) { return is_stdout(e, "pong\n"); });

    ASSERT_TRUE(programs_.kill(*pid).has_value());
    const auto events = inbox.until_terminated();
    EXPECT_EQ(std::get<Terminated>(events.back()).info,
              (companion::TerminationInfo{.code = std::nullopt, .signal = 9}));
    const auto again = programs_.kill(*pid);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "no running program with process id " + std::to_string(*pid));
}

// A program that never reads its input and one that copies it to its output, on a runtime of one
// worker: the writes that wait for the first hold no thread, so the second's writes and events go
// on, in their order; the waiting writes are answered when their program is ended.
TEST_F(CompanionProgramsTest, WritesWaitForAFullInputWithoutHoldingAThread) {
    asio::thread_pool one_worker{1};
    CompanionPrograms programs{one_worker.get_executor(), MZ_TEST_BINARY_DIR "/medlune-zadovi"};
    setenv("STANDIN_IDLE", "1", 1);
    Inbox silent_events;
    const auto silent = programs.start(kEntry, silent_events.handler());
    ASSERT_TRUE(silent.has_value()) << silent.error();
    Inbox ended_events;
    const auto ended = programs.start(kEntry, ended_events.handler());
    ASSERT_TRUE(ended.has_value()) << ended.error();
    setenv("STANDIN_ECHO_STDIN", "1", 1);
    Inbox echo_events;
    const auto echo = programs.start(kEntry, echo_events.handler());
    ASSERT_TRUE(echo.has_value()) << echo.error();

    // Each more than the pipe holds: none of them can be in while nobody reads.
    constexpr int kWaiting = 8;
    const std::string large(128 * 1024, 'w');
    std::vector<WriteAnswer> waiting(kWaiting);
    for (auto& answer : waiting) programs.write(*silent, large, answer.done());
    WriteAnswer ended_write;
    programs.write(*ended, large, ended_write.done());

    // Lines that together fill the pipe twice over, written one after the other.
    constexpr int kLines = 40;
    std::vector<WriteAnswer> echoed(kLines);
    for (int i = 0; i < kLines; ++i)
        programs.write(*echo, std::to_string(i) + ":" + std::string(3000, 'e') + "\n",
                       echoed[static_cast<std::size_t>(i)].done());
    for (auto& answer : echoed) EXPECT_TRUE(answer.wait().has_value());
    const auto events = echo_events.wait_for([&](const SidecarEvent& e) {
        const auto* line = std::get_if<StdoutLine>(&e);
        return line && line->text.starts_with(std::to_string(kLines - 1) + ":");
    });
    std::vector<std::string> order;
    for (const auto& e : events)
        if (const auto* line = std::get_if<StdoutLine>(&e); line && line->text != kStartLine)
            order.push_back(line->text.substr(0, line->text.find(':')));
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(order, expected);
    for (const auto& answer : waiting) EXPECT_EQ(answer.count(), 0u);

    // Killed by the shell, or ended otherwise: the writes that wait get their answer.
    const std::string killed_prefix = "cannot write to program " + std::to_string(*silent) + ": ";
    ASSERT_TRUE(programs.kill(*silent).has_value());
    for (auto& answer : waiting) {
        const auto result = answer.wait();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error() == killed_prefix + "the program has been killed" ||
                    result.error() == killed_prefix + "Broken pipe (os error 32)")
            << result.error();
    }
    ASSERT_EQ(::kill(*ended, SIGKILL), 0);
    const auto result = ended_write.wait();
    ASSERT_FALSE(result.has_value());
    const std::string ended_prefix = "cannot write to program " + std::to_string(*ended) + ": ";
    EXPECT_TRUE(result.error() == ended_prefix + "the program has ended" ||
                result.error() == ended_prefix + "Broken pipe (os error 32)")
        << result.error();
    ASSERT_TRUE(programs.kill(*echo).has_value());
    echo_events.until_terminated();
}

TEST_F(CompanionProgramsTest, ExecuteAnswersTheWholeOutputWithTheInputClosed) {
    setenv("STANDIN_STDOUT", "eins\nzwei\n", 1);
    setenv("STANDIN_STDERR", "drei\n", 1);
    // Copies its input until it ends: without the input closed it would never end.
    setenv("STANDIN_ECHO_STDIN", "1", 1);
    setenv("STANDIN_EXIT_CODE", "5", 1);
    const auto output = execute(programs_, std::string(kEntry));
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->code, 5);
    EXPECT_EQ(output->signal, std::nullopt);
    EXPECT_EQ(output->stdout_text,
              std::string(kStartLine) + "eins\nzwei\ndarevidar stand-in: standard input closed\n");
    EXPECT_EQ(output->stderr_text, "drei\n");
    EXPECT_TRUE(output->errors.empty());
}

TEST_F(CompanionProgramsTest, ExecuteKeepsLinesThatAreNotUtf8AsErrors) {
    setenv("STANDIN_STDOUT_HEX", "ff0a", 1);
    const auto output = execute(programs_, std::string(kEntry));
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->code, 0);
    EXPECT_EQ(output->stdout_text, kStartLine);
    ASSERT_EQ(output->errors.size(), 1u);
    EXPECT_NE(output->errors[0].find("invalid utf-8"), std::string::npos) << output->errors[0];
}

TEST_F(CompanionProgramsTest, OnlyTheBundlesProgramsStart) {
    Inbox inbox;
    const auto other = programs_.start("binaries/other", inbox.handler());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "no such program in the bundle: binaries/other");
    const auto executed = execute(programs_, "darevidar");
    ASSERT_FALSE(executed.has_value());
    EXPECT_EQ(executed.error(), "no such program in the bundle: darevidar");

    // An executable whose folder lacks the program.
    CompanionPrograms elsewhere(pool_.get_executor(), "/nonexistent/medlune-zadovi");
    const auto missing = elsewhere.start(kEntry, inbox.handler());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "cannot start binaries/darevidar: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mz::ops
