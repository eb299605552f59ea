#pragma once

#include <spawn.h>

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

  private:
    void keep(int rc) noexcept;  // the first failure stays

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    short flags_;
    bool closed_ = false;
    int error_ = 0;
};

}  // namespace mz::platform
