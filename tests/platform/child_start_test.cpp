// A child started with platform::ChildStart, from a process that ignores SIGPIPE, blocks a signal
// and holds a descriptor without close-on-exec, as the shell does: the child sees none of it.
#include "platform/child_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

extern char** environ;

namespace {

// Writes the child's /proc/self/status lines of its ignored and blocked signals, then its
// descriptors, into `out`.
void run_probe(mz::platform::ChildStart& start, int out) {
    start.redirect(out, STDOUT_FILENO);
    char sh[] = "/bin/sh";
    char flag[] = "-c";
    char script[] =
        "grep -E '^(SigIgn|SigBlk):' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '";
    char* argv[] = {sh, flag, script, nullptr};
    pid_t pid = -1;
    const auto* actions = start.actions();
    EXPECT_EQ(start.error(), 0);
    EXPECT_EQ(::posix_spawn(&pid, sh, actions, start.attributes(), argv, environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ChildStart, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
    // As the shell's own start does: SIGPIPE ignored for the process, a signal blocked on this
    // thread, a stray descriptor without close-on-exec.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    // High enough that the child's own listing (ls holds the next free one) cannot be it.
    const int stray = ::dup2(::open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(stray, 57);

    // Opened as mkstemp opens its file: without close-on-exec.
    const mz::testing::TempDir temp{"mz-child-start"};
    const std::filesystem::path path = temp / "report";
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    {
        mz::platform::ChildStart start;
        run_probe(start, out);
    }
    ::close(out);
    ::close(stray);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    const std::string report = mz::testing::read_file(path);
    // The masks are hexadecimal, signal n at bit n - 1.
    const auto mask = [&report](const std::string& name) {
        const auto at = report.find(name + ":\t");
        return at == std::string::npos
                   ? ~0ull
                   : std::stoull(report.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
    EXPECT_EQ(mask("SigIgn") & pipe_bit, 0u) << report;
    EXPECT_EQ(mask("SigBlk"), 0u) << report;
    // ls itself holds one more descriptor for the folder it lists.
    const std::string fds = report.substr(report.rfind('\n') + 1);
    EXPECT_EQ(fds.substr(0, 6), "0 1 2 ") << report;
    EXPECT_EQ(fds.find(" 57 "), std::string::npos) << report;
}

}  // namespace
