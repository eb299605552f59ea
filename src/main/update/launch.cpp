#include "update/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "update/files.hpp"
#include "update/installer.hpp"

extern char** environ;

namespace mz::update {
namespace {

// Attributes and file actions of one spawn, released on every path.
class Spawn {
  public:
    Spawn() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }

    // The child starts with no signal blocked and the usual signals at their defaults, whatever
    // the runtime thread that spawns it has set; it inherits no descriptor beyond the standard
    // three.
    int prepare(bool own_session, bool discard_output) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, s);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_session) flags |= POSIX_SPAWN_SETSID;
        if (int rc = posix_spawnattr_setflags(&attr_, flags)) return rc;
        if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
        if (discard_output) {
            for (int fd : {1, 2})
                if (int rc =
                        posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0))
                    return rc;
        }
        return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }

    int run(pid_t& pid, const std::string& program, const std::vector<std::string>& args) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        return posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::expected<void, std::string> shell_open(const std::string& program,
                                            std::string_view parameters) {
    Spawn spawn;
    if (int rc = spawn.prepare(true, false)) return std::unexpected(system_error_text(rc));
    pid_t pid;
    if (int rc = spawn.run(pid, program, split_windows_arguments(parameters)))
        return std::unexpected(system_error_text(rc));
    return {};
}

std::expected<int, std::string> run_and_wait(const std::string& program,
                                             std::span<const std::string> arguments) {
    Spawn spawn;
    if (int rc = spawn.prepare(false, true)) return std::unexpected(system_error_text(rc));
    pid_t pid;
    if (int rc = spawn.run(pid, program, {arguments.begin(), arguments.end()}))
        return std::unexpected(system_error_text(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(system_error_text(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace mz::update
