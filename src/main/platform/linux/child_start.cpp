#include "platform/child_start.hpp"

#include <signal.h>

#include <initializer_list>

namespace mz::platform {

ChildStart::ChildStart() noexcept {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    const auto keep = [this](int rc) {
        if (error_ == 0) error_ = rc;
    };
    keep(::posix_spawnattr_setsigmask(&attributes_, &none));
    keep(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
    keep(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

ChildStart::~ChildStart() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
}

void ChildStart::redirect(int from, int to) noexcept {
    if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0 && error_ == 0) {
        error_ = rc;
    }
}

const posix_spawn_file_actions_t* ChildStart::actions() noexcept {
    if (!closed_) {
        closed_ = true;
        if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0 && error_ == 0) {
            error_ = rc;
        }
    }
    return &actions_;
}

}  // namespace mz::platform
