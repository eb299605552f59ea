#include "companion/input.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support.hpp"

namespace mz::companion {
namespace {

using testing::ChildTest;
using testing::kPatience;
using testing::kStartLine;

// The answers of writes, in the order they came. Any thread.
class Answers {
  public:
    InputWriter::Done done() {
        return [state = state_](std::expected<void, Error> result) {
            {
                const std::lock_guard guard(state->mutex);
                state->answers.push_back(std::move(result));
            }
            state->cv.notify_all();
        };
    }
    // All answers once there are `count` of them (fewer if they do not come).
    std::vector<std::expected<void, Error>> wait_for(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->cv.wait_for(lock, kPatience, [&] {
            return state_->answers.size() >= count;
        })) << "answers missing";
        return state_->answers;
    }
    std::size_t count() const {
        const std::lock_guard guard(state_->mutex);
        return state_->answers.size();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::expected<void, Error>> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using InputWriterTest = ChildTest;

TEST_F(InputWriterTest, WritesArriveInTheirOrderAndAreAnsweredOnceIn) {
    auto child = start({{"STANDIN_ECHO_STDIN", "1"}});
    InputWriter input(child.handle.take_input(), pool_.get_executor());
    // Together twice what the pipe holds: later lines wait for the child to read.
    constexpr std::size_t kLines = 40;
    Answers answers;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kLines; ++i) {
        lines.push_back(std::to_string(i) + ":" + std::string(3000, 'e') + "\n");
        input.write(lines.back(), answers.done());
    }
    input.write("", answers.done());  // nothing to write is answered at once, in turn

    // Taken as they come: a child whose output is not taken stops reading its input.
    EXPECT_EQ(next(child.receiver), SidecarEvent(StdoutLine{std::string(kStartLine)}));
    for (const std::string& line : lines) {
        const auto event = next(child.receiver);
        ASSERT_TRUE(event.has_value());
        const auto* out = std::get_if<StdoutLine>(&*event);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->text.substr(0, out->text.find(':')), line.substr(0, line.find(':')));
    }
    for (const auto& answer : answers.wait_for(kLines + 1)) EXPECT_TRUE(answer.has_value());
    // Closing the input is the end of it for the child, which then exits by itself.
    input.close(Error::custom("NotFound", "closed by the test"));
    EXPECT_EQ(next(child.receiver),
              SidecarEvent(StdoutLine{"darevidar stand-in: standard input closed\n"}));
}

TEST_F(InputWriterTest, WritesToAChildThatNeverReadsWaitUntilTheInputIsClosed) {
    auto child = start({{"STANDIN_IDLE", "1"}});
    InputWriter input(child.handle.take_input(), pool_.get_executor());
    Answers waiting;
    // The first one alone is more than the pipe holds.
    for (int i = 0; i < 4; ++i) input.write(std::string(128 * 1024, 'w'), waiting.done());

    // The runtime's two workers are free: another child's events still come.
    auto other = start({{"STANDIN_STDOUT", "still here\n"}});
    EXPECT_EQ(next(other.receiver), SidecarEvent(StdoutLine{std::string(kStartLine)}));
    EXPECT_EQ(next(other.receiver), SidecarEvent(StdoutLine{"still here\n"}));
    EXPECT_EQ(waiting.count(), 0u);

    const Error reason = Error::custom("NotFound", "the program has been killed");
    input.close(reason);
    Answers later;
    input.write("x", later.done());
    for (const auto& answer : waiting.wait_for(4)) EXPECT_EQ(answer, std::unexpected(reason));
    EXPECT_EQ(later.wait_for(1).front(), std::unexpected(reason));
    ASSERT_TRUE(std::move(child.handle).kill().has_value());
}

TEST_F(InputWriterTest, AChildThatHasEndedAnswersBrokenPipeWithoutSignallingTheShell) {
    auto child = start({{"STANDIN_EXIT_CODE", "0"}});
    InputWriter input(child.handle.take_input(), pool_.get_executor());
    collect(std::move(child.receiver));
    Answers answers;
    input.write("anyone?\n", answers.done());
    const auto answer = answers.wait_for(1).front();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Error::os(EPIPE));
    // The handle has given its input away.
    EXPECT_EQ(child.handle.write("x").error().kind(), "NotFound");
}

}  // namespace
}  // namespace mz::companion
