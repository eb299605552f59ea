#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

// Shared by the tests that start the real executable: the window tool (window_tool.py beside
// this file), the shell's companions, and the end of a shell and its companion. The test's
// thread only.
namespace mz::app::testing {

inline const std::filesystem::path kWindowTool =
    std::filesystem::path(MZ_TEST_SOURCE_DIR) / "tests/app/window_tool.py";

// Runs the window tool's `command` on the windows of process `pid`, with `more` arguments.
inline mz::testing::Finished window_tool(const std::string& command, pid_t pid,
                                         const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", kWindowTool.string(), command,
                                     std::to_string(pid)};
    argv.insert(argv.end(), more.begin(), more.end());
    return mz::testing::run_to_end(argv);
}

// The shell's children that are companions; its other children are the web view's processes.
inline std::vector<pid_t> companions(pid_t shell) {
    std::vector<pid_t> found;
    for (const pid_t p : mz::testing::children_of(shell))
        if (mz::testing::command_name(p) == "darevidar") found.push_back(p);
    return found;
}

// Closes the window as a window manager would and waits for the end. Like a user, it asks again
// every second until the process has ended: a close request sent as the window appears is
// sometimes lost, and a loaded X server can be slow to hand the first one on.
inline std::optional<int> close_and_wait(mz::testing::Child& shell) {
    EXPECT_EQ(window_tool("wait", shell.pid()).status, 0) << "the window never appeared";
    for (int attempt = 0; attempt < 90; ++attempt) {
        // Fails once the window is gone, while the process may still be on its way out.
        if (window_tool("close", shell.pid()).status != 0) break;
        if (auto status = shell.wait(std::chrono::seconds(1))) return status;
    }
    return shell.wait(std::chrono::seconds(20));
}

// The companion was ended by the shell's exit handling: killed, then collected here (this process
// is its subreaper), or, when it ended while the shell still ran, collected by the shell's own
// waiter.
inline void expect_killed(pid_t companion) {
    if (companion <= 0) return;
    int status = 0;
    const pid_t collected = ::waitpid(companion, &status, 0);
    if (collected == -1 && errno == ECHILD) {
        EXPECT_TRUE(::kill(companion, 0) == -1 && errno == ESRCH) << "the companion runs on";
        return;
    }
    ASSERT_EQ(collected, companion);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace mz::app::testing
