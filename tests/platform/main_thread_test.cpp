#include "platform/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using mz::platform::on_main_thread;

// Runs the default context's loop until `quit` is called or, so that a lost task fails the test
// instead of hanging it, 5 s have passed; true when it ended through `quit`.
class MainLoop {
  public:
    MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~MainLoop() { g_main_loop_unref(loop_); }
    bool run() {
        const guint guard = g_timeout_add_seconds(
            5,
            [](gpointer self) -> gboolean {
                static_cast<MainLoop*>(self)->timed_out_ = true;
                g_main_loop_quit(static_cast<MainLoop*>(self)->loop_);
                return G_SOURCE_REMOVE;
            },
            this);
        g_main_loop_run(loop_);
        if (!timed_out_) g_source_remove(guard);
        return !timed_out_;
    }
    void quit() { g_main_loop_quit(loop_); }

  private:
    GMainLoop* loop_;
    bool timed_out_ = false;
};

TEST(MainThread, TasksFromOtherThreadsRunOnTheMainThreadInTheirOrder) {
    MainLoop loop;
    const std::thread::id main = std::this_thread::get_id();
    constexpr int kTasks = 200;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        for (int i = 0; i < kTasks; ++i) {
            on_main_thread([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                if (i == kTasks - 1) loop.quit();
            });
        }
    });
    ASSERT_TRUE(loop.run());
    worker.join();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], main) << "task " << i;
    }
}

TEST(MainThread, TheRunningLoopsOwnerRunsATaskAtOnceAndOthersWaitForTheLoop) {
    // Before the loop runs the main thread does not own the context: the task waits for it, as
    // the build's calls wait for the run loop.
    bool early = false;
    on_main_thread([&] { early = true; });
    EXPECT_FALSE(early);

    struct Turn {
        MainLoop loop;
        bool ran_at_once = false;
    } turn;
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* turn = static_cast<Turn*>(data);
            bool inside = false;
            on_main_thread([&inside] { inside = true; });
            turn->ran_at_once = inside;
            turn->loop.quit();
            return G_SOURCE_REMOVE;
        },
        &turn);
    ASSERT_TRUE(turn.loop.run());
    EXPECT_TRUE(turn.ran_at_once);
    EXPECT_TRUE(early);
}

}  // namespace
