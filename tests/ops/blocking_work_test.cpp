#include "ops/blocking_work.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "support/files.hpp"
#include "support/waits.hpp"

namespace mz::ops {
namespace {

namespace fs = std::filesystem;

// A write that waits for as long as the test likes: opening a pipe in the file system for
// writing blocks in the kernel until someone opens it for reading, as a stuck disk would.
class StuckWrite {
  public:
    explicit StuckWrite(const fs::path& fifo) : fifo_(fifo) { ::mkfifo(fifo.c_str(), 0600); }
    std::function<void()> job(std::shared_ptr<std::atomic<int>> started,
                              std::shared_ptr<std::atomic<int>> ended) const {
        return [fifo = fifo_, started, ended] {
            ++*started;
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            ++*ended;
        };
    }
    // Lets every stuck open through.
    void release() {
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        released_ = fd;
    }
    ~StuckWrite() {
        if (released_ >= 0) ::close(released_);
    }

  private:
    fs::path fifo_;
    int released_ = -1;
};

TEST(BlockingWork, AStuckJobHoldsUpNeitherTheOthersNorItsOwner) {
    const mz::testing::TempDir dir{"mz-blocking"};
    StuckWrite stuck(dir.path() / "disk");
    auto stuck_started = std::make_shared<std::atomic<int>>(0);
    auto stuck_ended = std::make_shared<std::atomic<int>>(0);
    auto others = std::make_shared<std::atomic<int>>(0);
    auto dropped = std::make_shared<int>(0);
    {
        BlockingWork work(2);
        work.run(stuck.job(stuck_started, stuck_ended));
        for (int i = 0; i < 5; ++i) work.run([others] { ++*others; });
        ASSERT_TRUE(mz::testing::eventually([&] { return others->load() == 5; }));
        EXPECT_EQ(stuck_ended->load(), 0);

        // Both threads stuck: what comes next waits, and is dropped with its owner.
        work.run(stuck.job(stuck_started, stuck_ended));
        ASSERT_TRUE(mz::testing::eventually([&] { return stuck_started->load() == 2; }));
        work.run([dropped] {});
        // Letting go of the work returns while its jobs are stuck.
    }
    EXPECT_EQ(dropped.use_count(), 1) << "a job that never started is let go";
    EXPECT_EQ(stuck_ended->load(), 0);
    stuck.release();
    EXPECT_TRUE(mz::testing::eventually([&] { return stuck_ended->load() == 2; }));
}

}  // namespace
}  // namespace mz::ops
