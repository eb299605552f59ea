// The real executable started as a desktop launcher or a session may start it: with standard
// streams closed, broken or never read, ended by a polite signal, with a stray descriptor to
// inherit. The companion (the stand-in beside the executable) must end with the shell and get
// only its three standard descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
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

// Standard error a FIFO that this test opens and does not read, as a paused terminal or a stalled
// log collector: the companion's output fills it, then the page asks for assets that do not exist,
// more fallback lines than the log keeps. The window's thread must go on answering the bridge
// and the close, and once the FIFO is read the lines come out in order, with one record for those
// that were dropped.
TEST_F(StdioSignalProcessTest, StandardErrorThatIsNotReadHoldsUpNothing) {
    if (!MZ_TEST_HOOKS) GTEST_SKIP() << "the page script hook needs -DMEDLUNE_TEST_HOOKS=ON";
    constexpr int kMissing = 150;  // fallback lines of about 4 KB: twice what the log keeps
    constexpr int kCompanionLines = 2000;
    struct Case {
        const char* name;
        bool read_before_close;
    } const cases[] = {{"read, then closed", true}, {"closed unread", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path fifo = dir_ / "stderr.fifo";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // After the missing assets, one round trip through the bridge, whose answer starts a
        // program that the test can see: a second companion.
        const fs::path script = dir_ / "page.js";
        std::ofstream(script) << R"js(
          (async () => {
            const pad = "x".repeat(2000);
            for (let i = 0; i < )js"
                              << kMissing << R"js(; ++i) await fetch(`/missing-${i}-${pad}`);
            const post = (message) => window.__MEDLUNE__.post(message);
            window._903 = () => {};
            window._904 = () => {};
            window._901 = () => post({ cmd: "spawn", __module: "shell", program: "binaries/darevidar",
                                       sidecar: true, onEvent: 903, callback: 904, error: 904 });
            window._902 = () => {};
            post({ cmd: "version", __module: "app", callback: 901, error: 902 });
          })();
        )js";
        Start how;
        how.err = Stream::to_file(fifo);
        how.env = {{"STANDIN_LINES", std::to_string(kCompanionLines)},
                   {"STANDIN_IDLE", "1"},
                   {"MEDLUNE_TEST_PAGE_SCRIPT", script.string()}};
        Child shell(start(how));
        ASSERT_GT(shell.pid(), 0);
        const pid_t companion = wait_until_up(shell);
        std::vector<pid_t> both;
        EXPECT_TRUE(mz::testing::eventually(
            [&] {
                both = mz::app::testing::companions(shell.pid());
                return both.size() == 2;
            },
            90s))
            << "the bridge did not answer while standard error was not read";

        std::string log;
        const std::string companion_line = "] [darevidar] darevidar stand-in bench line: ";
        const auto companion_lines = [&] {
            int found = 0;
            for (auto p = log.find(companion_line); p != std::string::npos;
                 p = log.find(companion_line, p + 1))
                ++found;
            return found;
        };
        const std::string dropped = " log records were dropped while standard error";
        if (c.read_before_close) {
            EXPECT_TRUE(mz::testing::eventually(
                [&] {
                    char buf[65536];
                    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
                        log.append(buf, static_cast<std::size_t>(n));
                    return log.find(dropped) != std::string::npos &&
                           companion_lines() == kCompanionLines;
                },
                60s))
                << log.substr(0, 2000);
        }
        EXPECT_EQ(close_and_wait(shell), 0);
        expect_killed(companion);
        for (const pid_t p : both)
            if (p != companion) expect_killed(p);
        ::close(reader);
        if (!c.read_before_close) continue;

        // The fallback lines that were kept, in the order of the requests, then the count of the
        // rest in their place.
        int kept = 0;
        std::size_t at = 0;
        for (; kept < kMissing; ++kept) {
            const auto next = log.find("Asset `missing-" + std::to_string(kept) + "-", at);
            if (next == std::string::npos) break;
            at = next;
        }
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, kMissing);
        EXPECT_EQ(log.find("Asset `missing-" + std::to_string(kept) + "-"), std::string::npos);
        const auto count_end = log.find(dropped, at);
        ASSERT_NE(count_end, std::string::npos);
        const auto line_start = log.rfind('\n', count_end) + 1;
        const std::string_view note(log.data() + line_start, count_end - line_start);
        constexpr std::string_view kNote = " WARN  medlune_zedazu] ";
        ASSERT_NE(note.find(kNote), std::string::npos) << note;
        const std::string count(note.substr(note.find(kNote) + kNote.size()));
        EXPECT_GE(std::stoi(count), kMissing - kept) << count;
        // The companion's lines wait instead: none is lost.
        EXPECT_EQ(companion_lines(), kCompanionLines);
    }
}

}  // namespace
