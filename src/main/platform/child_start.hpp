#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

// How every child of the shell starts: with only the standard descriptors it is given, no blocked
// signals and the signals that this process changes for itself (SIGPIPE is ignored here) back at
// their defaults. Libraries in this process open descriptors without close-on-exec, and a pipe end
// leaking into a child would stay open for as long as the child runs. Any thread; one value per
// start.
namespace mz::platform {

class ChildStart {
  public:
    ChildStart() noexcept;
    ~ChildStart();
    ChildStart(const ChildStart&) = delete;
    ChildStart& operator=(const ChildStart&) = delete;

    // Zero, or the error number of the first step that failed while the settings were made.
    int error() const noexcept { return error_; }

    // Makes `from` the child's descriptor `to` (0, 1 or 2); a failure shows in error().
    void redirect(int from, int to) noexcept;
    // The child's descriptor `to` (0, 1 or 2) writes to /dev/null.
    void discard(int to) noexcept;
    // The child leads a session of its own, so that it outlives this process's session and its
    // signals (an installer that replaces this program).
    void new_session() noexcept;

    // For posix_spawn: the file actions end by closing every descriptor above 2.
    const posix_spawn_file_actions_t* actions() noexcept;
    const posix_spawnattr_t* attributes() const noexcept { return &attributes_; }

    // Starts `program` with these settings, `argv` (its first entry is the program's own name)
    // and `environment` ("NAME=value" entries; none: this process's own). With `search`, a
    // program without a slash is looked up on PATH. Zero, or the error number of the first
    // setting or of the start that failed.
    int spawn(pid_t& pid, const std::string& program, std::span<const std::string> argv,
              const std::vector<std::string>* environment = nullptr, bool search = false);

  private:
    void keep(int rc) noexcept;  // the first failure stays

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    short flags_;
    bool closed_ = false;
    int error_ = 0;
};

// The exit code of a wait status: the code of a normal end, or 128 plus the number of the signal
// that ended the process (such a process has no code of its own; shells report it this way).
int exit_code_of(int wait_status) noexcept;

// Blocks until the child `pid` has ended and gives its exit code, or the error number of the wait.
std::expected<int, int> wait_for_exit_code(pid_t pid);

}  // namespace mz::platform
