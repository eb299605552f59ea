#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace mz::companion::detail {

// Keeps SIGPIPE from this thread's writes to a pipe whose reader is gone: the write answers
// EPIPE and the signal that it raised is discarded.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
    }
    ~SigpipeGuard() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    void discard_raised() {
        if (already_pending_) return;
        const timespec now{};
        while (::sigtimedwait(&pipe_signal_, nullptr, &now) < 0 && errno == EINTR) {
        }
    }

  private:
    sigset_t pipe_signal_;
    sigset_t previous_;
    bool already_pending_ = false;
};

}  // namespace mz::companion::detail
