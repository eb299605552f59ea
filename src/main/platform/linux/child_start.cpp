#include "platform/child_start.hpp"

#include <fcntl.h>
#include <signal.h>

#include <initializer_list>

namespace mz::platform {

ChildStart::ChildStart() noexcept : flags_(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal :
         {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signal);
    }
    keep(::posix_spawnattr_setsigmask(&attributes_, &none));
    keep(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
    keep(::posix_spawnattr_setflags(&attributes_, flags_));
}

void ChildStart::keep(int rc) noexcept {
    if (error_ == 0) error_ = rc;
}

void ChildStart::discard(int to) noexcept {
    keep(::posix_spawn_file_actions_addopen(&actions_, to, "/dev/null", O_WRONLY, 0));
}

void ChildStart::new_session() noexcept {
    flags_ |= POSIX_SPAWN_SETSID;
    keep(::posix_spawnattr_setflags(&attributes_, flags_));
}

ChildStart::~ChildStart() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
}

void ChildStart::redirect(int from, int to) noexcept {
    keep(::posix_spawn_file_actions_adddup2(&actions_, from, to));
}

const posix_spawn_file_actions_t* ChildStart::actions() noexcept {
    if (!closed_) {
        closed_ = true;
        keep(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    }
    return &actions_;
}

}  // namespace mz::platform
