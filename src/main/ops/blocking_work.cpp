/*
 * Runs jobs on detached threads started on demand up to a limit. The owner and each thread share
 * one State through shared_ptr, so threads outlive the owner; destruction sets `stopped`, discards
 * waiting jobs and wakes every thread, which exits at its next wait.
 */
#include "ops/blocking_work.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace mz::ops {

// Shared by the owner and the threads, which may outlive it.
struct BlockingWork::State {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> jobs;  // guarded by `mutex`
    std::size_t threads = 0;                 // guarded by `mutex`
    std::size_t idle = 0;                    // guarded by `mutex`
    bool stopped = false;                    // guarded by `mutex`
    std::size_t limit = 1;

    static void serve(std::shared_ptr<State> self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            // `idle` counts threads inside the wait; run compares it with the queue to decide
            // whether to start one.
            ++self->idle;
            self->work.wait(lock, [&] { return self->stopped || !self->jobs.empty(); });
            --self->idle;
            if (self->stopped) break;
            std::function<void()> job = std::move(self->jobs.front());
            self->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the next wait
            lock.lock();
        }
        --self->threads;
    }
};

BlockingWork::BlockingWork(std::size_t threads) : state_(std::make_shared<State>()) {
    state_->limit = threads == 0 ? 1 : threads;
}

BlockingWork::~BlockingWork() {
    // Jobs move here under the lock and are destroyed only after its release, so their destructors
    // never run holding the mutex.
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard guard(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->jobs);
    }
    state_->work.notify_all();
}

void BlockingWork::run(std::function<void()> job) {
    bool start = false;
    {
        const std::lock_guard guard(state_->mutex);
        if (state_->stopped) return;
        state_->jobs.push_back(std::move(job));
        // Starts a thread only when queued jobs outnumber idle threads: two idle and one job start
        // none.
        if (state_->idle < state_->jobs.size() && state_->threads < state_->limit) {
            ++state_->threads;
            start = true;
        }
    }
    if (start) std::thread(State::serve, state_).detach();
    state_->work.notify_one();
}

}  // namespace mz::ops
