#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// A few threads of their own for the page's work that waits on the disk, apart from the shared
// runtime: a slow or stuck disk holds these and nothing else. Any thread.
namespace mz::ops {

class BlockingWork {
  public:
    // At most `threads` jobs run at once; a thread is started when a job finds none idle.
    explicit BlockingWork(std::size_t threads);
    // Waits for nothing: jobs not yet started are dropped, a running one finishes on its thread.
    ~BlockingWork();
    BlockingWork(const BlockingWork&) = delete;
    BlockingWork& operator=(const BlockingWork&) = delete;

    // Jobs start in the order given.
    void run(std::function<void()> job);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mz::ops
