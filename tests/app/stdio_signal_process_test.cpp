// The real executable started as a desktop launcher or a session may start it: with standard
// streams closed or broken, ended by a polite signal, with a stray descriptor to inherit. The
// companion (the stand-in beside the executable) must end with the shell and get only its three
// standard descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell_processes.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mz::app::testing::close_and_wait;
using mz::app::testing::expect_killed;
using mz::testing::Child;
using mz::testing::Stream;

const fs::path kShell = fs::path(MZ_TEST_BINARY_DIR) / "medlune-zadovi";

struct Start {
    Stream in = Stream::null();
    Stream out = Stream::null();
    Stream err{};                            // the test's log file unless set
    std::map<std::string, std::string> env;  // added to the test's environment
    bool stray_descriptor = false;           // descriptor 7 open, without close-on-exec
};

class StdioSignalProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphans come to this process, so a companion that outlives the shell is seen here.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(dir_ / "data");
    }
    void TearDown() override { mz::testing::end_all_children(); }

    // The launch of the shell, as a desktop launcher or a session would start it.
    mz::testing::Launch start(Start s) {
        s.env.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        s.env.emplace("SHELL_LOG_STYLE", "never");
        s.env.emplace("SHELL_LOG", "");  // removed unless the case sets a filter
        mz::testing::Launch launch{
            .program = kShell,
            .env = s.env,
            .in = s.in,
            .out = s.out,
            .err = s.err.kind == Stream::Kind::Inherited ? Stream::to_file(log_) : s.err};
        if (s.stray_descriptor) launch.also_open[7] = "/dev/urandom";
        return launch;
    }

    // The shell's window is mapped and its companion runs: answers the companion's pid.
    pid_t wait_until_up(Child& shell) {
        EXPECT_EQ(mz::app::testing::window_tool("wait", shell.pid(), {"60"}).status, 0)
            << "the window never appeared";
        std::vector<pid_t> found;
        if (mz::testing::eventually(
                [&] {
                    found = mz::app::testing::companions(shell.pid());
                    return found.size() == 1;
                },
                30s))
            return found[0];
        ADD_FAILURE() << "no companion";
        return -1;
    }

    static std::string target_of(pid_t pid, int fd) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
            .string();
    }

    mz::testing::TempDir temp_{"mz-stdio"};
    const fs::path dir_ = temp_.path();
    const fs::path log_ = dir_ / "stderr.log";
};

TEST_F(StdioSignalProcessTest, ClosedOrBrokenStandardStreamsDisturbNothing) {
    struct Case {
        const char* name;
        Stream in, out, err;
        const char* filter;            // SHELL_LOG, or nullptr for none
        std::vector<int> on_dev_null;  // descriptors that must have been opened on /dev/null
    };
    const std::vector<Case> cases = {
        {"standard error closed", Stream::null(), Stream::null(), Stream::closed(), nullptr, {2}},
        {"all three closed",
         Stream::closed(),
         Stream::closed(),
         Stream::closed(),
         nullptr,
         {0, 1, 2}},
        // The filter warning is the first write, before the window opens.
        {"standard error a pipe without reader",
         Stream::null(),
         Stream::null(),
         Stream::broken_pipe(),
         "a/b/c",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start how;
        how.in = c.in;
        how.out = c.out;
        how.err = c.err;
        if (c.filter) how.env["SHELL_LOG"] = c.filter;
        Child shell(start(how));
        ASSERT_GT(shell.pid(), 0);
        const pid_t companion = wait_until_up(shell);
        for (const int fd : c.on_dev_null) EXPECT_EQ(target_of(shell.pid(), fd), "/dev/null") << fd;
        EXPECT_EQ(close_and_wait(shell), 0);
        expect_killed(companion);
    }
}

TEST_F(StdioSignalProcessTest, PoliteSignalsEndTheShellAndItsCompanion) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Child shell(start({}));
        ASSERT_GT(shell.pid(), 0);
        const pid_t companion = wait_until_up(shell);
        ASSERT_EQ(::kill(shell.pid(), signal), 0);
        EXPECT_EQ(shell.wait(30s), 0);
        expect_killed(companion);
    }
}

TEST_F(StdioSignalProcessTest, CompanionGetsOnlyTheStandardDescriptors) {
    Start how;
    how.env = {{"STANDIN_LIST_FDS", "1"}, {"STANDIN_IDLE", "1"}};
    how.stray_descriptor = true;
    Child shell(start(how));
    ASSERT_GT(shell.pid(), 0);
    const pid_t companion = wait_until_up(shell);
    EXPECT_EQ(target_of(shell.pid(), 7), "/dev/urandom") << "the shell did inherit it";
    std::string log;
    mz::testing::eventually(
        [&] {
            log = mz::testing::read_file(log_);
            return log.find("descriptors") != std::string::npos;
        },
        30s);
    EXPECT_NE(log.find("] [darevidar] darevidar stand-in: descriptors 0,1,2\n"), std::string::npos)
        << log;
    EXPECT_EQ(close_and_wait(shell), 0);
    expect_killed(companion);
}

}  // namespace
