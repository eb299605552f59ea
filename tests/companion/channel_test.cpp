// The event channel's waiting: a sender waits while the one slot is taken and is woken by the
// take, the receiver sleeps while it is empty and is woken by the fill, and neither side is ever
// left asleep with work for it. A lost wake-up shows here as an event that never comes.
#include "companion/channel.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/channel_state.hpp"
#include "support.hpp"

namespace mz::companion {
namespace {

using detail::ChannelState;
using detail::PendingEvents;
using testing::eventually;

SidecarEvent line(std::string text) { return StdoutLine{std::move(text)}; }

// A reader's lines that are ready beyond the one it sends: "<tag><from>", "<tag><from + 1>", …
// Counts how many the channel took. Each of `reads` is what one read of the stream in the
// reader's stead brings: so many more lines (none: a read in the middle of a line); once they
// are used up, the stream has nothing ready.
class Ready final : public PendingEvents {
  public:
    Ready(std::string tag, int count, int from = 0, std::vector<int> reads = {})
        : tag_(std::move(tag)), count_(count), from_(from), reads_(std::move(reads)) {}

    std::optional<SidecarEvent> next() override {
        const int i = given_.load();
        if (i >= count_.load()) return std::nullopt;
        given_.store(i + 1);
        return line(tag_ + std::to_string(from_ + i));
    }
    bool read_ready() override {
        const int read = attempts_.fetch_add(1);
        if (read >= static_cast<int>(reads_.size())) return false;
        count_.fetch_add(reads_[static_cast<std::size_t>(read)]);
        return true;
    }
    int given() const { return given_.load(); }
    int read_attempts() const { return attempts_.load(); }

  private:
    std::string tag_;
    std::atomic<int> count_;
    int from_;
    std::vector<int> reads_;
    std::atomic<int> given_{0};
    std::atomic<int> attempts_{0};
};

// Whether the thread sleeps in the kernel (for a sender: in its wait for room).
bool sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'S';
}

// A facility thread of the test's own.
class Sender {
  public:
    template <typename Work>
    explicit Sender(Work work)
        : thread_([this, work = std::move(work)]() mutable {
              tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
              work();
              done_.store(true);
          }) {}
    ~Sender() {
        // A sender that never came back is a failure already reported; it is left behind rather
        // than waited for forever.
        if (done_.load()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool done() const { return done_.load(); }
    // Once the thread is known to sleep.
    bool asleep() const {
        const pid_t tid = tid_.load();
        return tid != 0 && sleeping(tid);
    }

  private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Channel : public testing::ChildTest {
  protected:
    std::shared_ptr<ChannelState> state_ = std::make_shared<ChannelState>(pool_.get_executor());
    EventReceiver receiver_{state_};
};

TEST_F(Channel, ASenderWaitsWhileTheSlotIsTakenAndTheTakeWakesIt) {
    std::atomic<int> sent{0};
    Sender sender([&] {
        state_->send(line("one"));
        sent.store(1);
        state_->send(line("two"));
        sent.store(2);
    });
    // The second send finds the slot taken and sleeps: this is the wait a take has to end.
    ASSERT_TRUE(eventually([&] { return sent.load() == 1 && sender.asleep(); }));
    EXPECT_EQ(sent.load(), 1);

    EXPECT_EQ(next(receiver_), line("one"));
    EXPECT_TRUE(eventually([&] { return sender.done(); })) << "the take did not wake the sender";
    EXPECT_EQ(next(receiver_), line("two"));
    state_->finish();
    EXPECT_EQ(next(receiver_), std::nullopt);
}

TEST_F(Channel, TheReceiverTakesAWaitingSendersReadyEventsOneAtATime) {
    Ready ready("ready ", 4);
    std::atomic<bool> returned{false};
    Sender sender([&] {
        state_->send(line("first"));
        state_->send(line("second"), &ready);
        returned.store(true);
        state_->send(line("after"));
        state_->finish();
    });
    ASSERT_TRUE(eventually([&] { return sender.asleep(); }));

    const std::vector<SidecarEvent> before_return = {line("first"), line("second"), line("ready 0"),
                                                     line("ready 1"), line("ready 2")};
    for (std::size_t i = 0; i < before_return.size(); ++i) {
        EXPECT_EQ(next(receiver_), before_return[i]);
        // The slot holds one event: what was taken, and the one in the slot now; no more.
        EXPECT_EQ(ready.given(), std::max<int>(0, static_cast<int>(i)));
        // Meanwhile the sender stays in its send (a reader reads nothing there) until its ready
        // events are all taken.
        EXPECT_FALSE(returned.load()) << "after " << i + 1 << " events";
    }
    EXPECT_EQ(next(receiver_), line("ready 3"));
    EXPECT_EQ(next(receiver_), line("after"));
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(next(receiver_), std::nullopt);
    EXPECT_EQ(ready.given(), 4);
}

// A waiting reader is not woken to read while its stream has output ready: the receiving side
// reads it in its stead, and only once every event of the reader's has been taken. A read that
// brings no whole line (the middle of a long one) wakes the reader, which reads on itself.
TEST_F(Channel, TheReceiverReadsForAWaitingSenderOnlyOnceItsEventsAreTaken) {
    // Two lines ready; a read brings two more, the next one none.
    Ready ready("ready ", 2, 0, {2, 0, 2});
    std::atomic<bool> returned{false};
    Sender sender([&] {
        state_->send(line("first"));
        state_->send(line("second"), &ready);
        returned.store(true);
        state_->finish();
    });
    ASSERT_TRUE(eventually([&] { return sender.asleep(); }));

    const std::vector<SidecarEvent> taken = {line("first"),   line("second"),  line("ready 0"),
                                             line("ready 1"), line("ready 2"), line("ready 3")};
    // Reads of the stream tried once each event has been taken: none while one of the reader's
    // events is in the slot, and no second one after a read that brought no whole line.
    const std::vector<int> reads_after = {0, 0, 0, 1, 1, 2};
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(next(receiver_), taken[i]);
        EXPECT_EQ(ready.read_attempts(), reads_after[i]) << "after " << i + 1 << " events";
        if (i + 1 < taken.size()) {
            EXPECT_FALSE(returned.load()) << "after " << i + 1 << " events";
        }
    }
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    EXPECT_EQ(next(receiver_), std::nullopt);
    EXPECT_EQ(ready.read_attempts(), 2);
}

TEST_F(Channel, TheLastEventIsTakenBeforeTheEndAndTheEndWakesAWaitingReceiver) {
    state_->send(line("last"));
    state_->finish();
    EXPECT_EQ(next(receiver_), line("last"));
    EXPECT_EQ(next(receiver_), std::nullopt);

    // A receiver that already waits when the end comes.
    auto other = std::make_shared<ChannelState>(pool_.get_executor());
    EventReceiver waiting{other};
    auto received = asio::co_spawn(
        pool_,
        [&waiting]() -> asio::awaitable<std::optional<SidecarEvent>> {
            co_return co_await waiting.receive();
        },
        asio::use_future);
    Sender finisher([&] { other->finish(); });
    ASSERT_EQ(received.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_EQ(received.get(), std::nullopt);
}

TEST_F(Channel, ReleasingTheReceiverLetsWaitingSendersGoAndDropsWhatFollows) {
    Ready ready("ready ", 1000);
    state_->send(line("taken by nobody"));
    Sender first([&] {
        state_->send(line("waits"), &ready);
        state_->send(line("dropped at once"));
    });
    Sender second([&] { state_->send(line("waits too")); });
    ASSERT_TRUE(eventually([&] { return first.asleep() && second.asleep(); }));

    { const EventReceiver released = std::move(receiver_); }
    EXPECT_TRUE(eventually([&] { return first.done() && second.done(); }));
    // The reader goes on with its lines itself, and drops them.
    EXPECT_EQ(ready.given(), 0);
}

// Many events through the channel with the two sides taking turns at being the slow one, so that
// each waits for the other again and again: every event arrives, in its sender's order, and then
// the end. Two senders stand for the two readers, a third for the waiter.
TEST_F(Channel, EveryEventArrivesWhicheverSideWaits) {
    constexpr int kEach = 3000;
    constexpr int kPhase = 50;  // events between changes of the slow side
    std::atomic<int> taken{0};
    const auto slow_sender = [](int i) { return (i / kPhase) % 2 == 0; };
    const auto reader = [&](const std::string& tag, bool with_ready) {
        return [&, tag, with_ready] {
            for (int i = 0; i < kEach;) {
                // While the sender is the slow side, it lets the receiver run dry first.
                if (slow_sender(i)) {
                    for (int k = 0; k < 20 && taken.load() < 2 * i; ++k) std::this_thread::yield();
                }
                if (with_ready && i % 7 == 0 && i + 4 <= kEach) {
                    // Four events, three of them taken through the ready ones.
                    Ready three(tag, 3, i + 1);
                    state_->send(line(tag + std::to_string(i)), &three);
                    // As a reader does: what the receiver did not take is sent on.
                    while (auto more = three.next()) state_->send(std::move(*more), &three);
                    i += 4;
                } else {
                    state_->send(line(tag + std::to_string(i)));
                    ++i;
                }
            }
        };
    };

    auto drained = asio::co_spawn(
        pool_,
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> texts;
            while (auto event = co_await receiver_.receive()) {
                texts.push_back(std::get<StdoutLine>(*event).text);
                const int n = taken.fetch_add(1) + 1;
                // While the receiver is the slow side, it lets the senders fill the slot and wait.
                if (!slow_sender(n / 2)) {
                    for (int k = 0; k < 3; ++k) co_await asio::post(pool_, asio::use_awaitable);
                }
            }
            co_return texts;
        },
        asio::use_future);
    {
        Sender out(reader("out ", true));
        Sender err(reader("err ", false));
        ASSERT_TRUE(eventually([&] { return out.done() && err.done(); }))
            << "a sender was left waiting after " << taken.load() << " events";
    }
    Sender waiter([&] {
        state_->send(line("end"));
        state_->finish();
    });
    ASSERT_EQ(drained.wait_for(testing::kPatience), std::future_status::ready)
        << "the receiver was left waiting after " << taken.load() << " events";
    const std::vector<std::string> texts = drained.get();

    ASSERT_EQ(texts.size(), 2u * kEach + 1);
    EXPECT_EQ(texts.back(), "end");
    int next_out = 0, next_err = 0;
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i].starts_with("out ")) {
            ASSERT_EQ(texts[i], "out " + std::to_string(next_out++)) << "at " << i;
        } else {
            ASSERT_EQ(texts[i], "err " + std::to_string(next_err++)) << "at " << i;
        }
    }
    EXPECT_EQ(next_out, kEach);
    EXPECT_EQ(next_err, kEach);
}

}  // namespace
}  // namespace mz::companion
