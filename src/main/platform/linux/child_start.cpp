/*
 * Sets up the posix_spawn file actions and attributes for one child process, starts it, and turns
 * its wait status into an exit code. The constructor gives the child an empty signal mask and
 * default signal handlers. redirect, discard and new_session add to that setup, and spawn closes
 * every descriptor from 3 up before launching. A failed setup step is kept and returned by spawn
 * instead of starting the child.
 */
#include "platform/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <initializer_list>

extern char** environ;

namespace mz::platform {

ChildStart::ChildStart() noexcept : flags_(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // The child starts with no blocked signals, and these signals return to their default action
    // even when the parent ignores or handles them.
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

// Only the first nonzero result is kept, so spawn reports the earliest setup step that failed.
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

// The close-from-3 action is appended once, at the first call. Actions added later run after it,
// so they can no longer use descriptors 3 and up.
const posix_spawn_file_actions_t* ChildStart::actions() noexcept {
    if (!closed_) {
        closed_ = true;
        keep(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    }
    return &actions_;
}

int ChildStart::spawn(pid_t& pid, const std::string& program, std::span<const std::string> argv,
                      const std::vector<std::string>* environment, bool search) {
    // posix_spawn takes a null-terminated array of char pointers; these point into the caller's
    // strings, which outlive the call.
    auto pointers = [](auto& strings) {
        std::vector<char*> out;
        for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
        out.push_back(nullptr);
        return out;
    };
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = environment ? pointers(*environment) : std::vector<char*>();
    const auto* file_actions = actions();
    if (error_ != 0) return error_;
    auto* start = search ? ::posix_spawnp : ::posix_spawn;
    return start(&pid, program.c_str(), file_actions, &attributes_, args.data(),
                 environment ? envp.data() : environ);
}

int exit_code_of(int wait_status) noexcept {
    // A child ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

std::expected<int, int> wait_for_exit_code(pid_t pid) {
    int status = 0;
    // An interrupted wait is retried; any other errno is returned as the error.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return exit_code_of(status);
}

}  // namespace mz::platform
