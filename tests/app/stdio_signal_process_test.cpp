// The real executable started as a desktop launcher or a session may start it: with standard
// streams closed or broken, ended by a polite signal, with a stray descriptor to inherit. The
// companion (the stand-in beside the executable) must end with the shell and get only its three
// standard descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShell = fs::path(MZ_TEST_BINARY_DIR) / "medlune-zadovi";
const fs::path kWindowTool = fs::path(MZ_TEST_SOURCE_DIR) / "tests/app/window_tool.py";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the shell finds on one of its standard descriptors.
enum class Stream {
    Null,        // /dev/null
    LogFile,     // the test's log file (standard error only)
    Closed,      // not open at all
    BrokenPipe,  // the writing end of a pipe whose reading end is closed
};

struct Start {
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::LogFile;
    std::map<std::string, std::string> env;  // added to the test's environment
    bool stray_descriptor = false;           // descriptor 7 open, without close-on-exec
};

class Shell {
  public:
    Shell(const Start& start, const fs::path& log) {
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (!start.env.contains(name) && name != "SHELL_LOG") entries.push_back(entry);
        }
        for (const auto& [k, v] : start.env) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        int broken[2] = {-1, -1};
        if (::pipe(broken) == 0) ::close(broken[0]);  // no reader from the start
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const Stream streams[] = {start.in, start.out, start.err};
        for (int fd = 0; fd < 3; ++fd) {
            switch (streams[fd]) {
                case Stream::Null:
                    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
                    break;
                case Stream::LogFile:
                    posix_spawn_file_actions_addopen(&actions, fd, log.c_str(),
                                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    break;
                case Stream::Closed:
                    posix_spawn_file_actions_addclose(&actions, fd);
                    break;
                case Stream::BrokenPipe:
                    posix_spawn_file_actions_adddup2(&actions, broken[1], fd);
                    break;
            }
        }
        if (start.stray_descriptor) {
            posix_spawn_file_actions_addopen(&actions, 7, "/dev/urandom", O_RDONLY, 0);
        }
        // As a session starts programs: no signal blocked, SIGPIPE at its default.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string path = kShell.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (broken[1] >= 0) ::close(broken[1]);
    }
    ~Shell() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status (128 + the signal for a killed process), or nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

int window_tool(const std::string& command, pid_t pid, const std::string& extra = "") {
    const std::string line = "/usr/bin/python3 " + kWindowTool.string() + " " + command + " " +
                             std::to_string(pid) + " " + extra + " >/dev/null";
    const int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class StdioSignalProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphans come to this process, so a companion that outlives the shell is seen here.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        dir_ = fs::temp_directory_path() / ("mz-stdio-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        log_ = dir_ / "stderr.log";
    }
    void TearDown() override {
        for (pid_t p : children(::getpid())) ::kill(p, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        fs::remove_all(dir_);
    }

    Start start(Start s) {
        s.env.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        s.env.emplace("SHELL_LOG_STYLE", "never");
        return s;
    }

    static std::vector<pid_t> children(pid_t parent, bool companions_only = false) {
        std::vector<pid_t> result;
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
        for (pid_t p; in >> p;) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (!companions_only || name == "darevidar") result.push_back(p);
        }
        return result;
    }

    // The shell's window is mapped and its companion runs: answers the companion's pid.
    pid_t wait_until_up(Shell& shell) {
        EXPECT_EQ(window_tool("wait", shell.pid(), "60"), 0) << "the window never appeared";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto found = children(shell.pid(), true);
            if (found.size() == 1) return found[0];
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no companion";
        return -1;
    }

    // Asks to close the window as a window manager would, again every second: a loaded X
    // server can be slow to hand the first request on.
    std::optional<int> close_and_wait(Shell& shell) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            if (window_tool("close", shell.pid()) != 0) break;  // the window is gone already
            if (auto status = shell.wait(1s)) return status;
        }
        return shell.wait(20s);
    }

    // The companion was ended by the shell's exit handling: killed, then collected here, or,
    // when it ended while the shell still ran, collected by the shell's own waiter.
    static void expect_killed(pid_t companion) {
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

    static std::string target_of(pid_t pid, int fd) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
            .string();
    }

    fs::path dir_;
    fs::path log_;
};

TEST_F(StdioSignalProcessTest, ClosedOrBrokenStandardStreamsDisturbNothing) {
    struct Case {
        const char* name;
        Stream in, out, err;
        const char* filter;            // SHELL_LOG, or nullptr for none
        std::vector<int> on_dev_null;  // descriptors that must have been opened on /dev/null
    };
    const std::vector<Case> cases = {
        {"standard error closed", Stream::Null, Stream::Null, Stream::Closed, nullptr, {2}},
        {"all three closed", Stream::Closed, Stream::Closed, Stream::Closed, nullptr, {0, 1, 2}},
        // The filter warning is the first write, before the window opens.
        {"standard error a pipe without reader",
         Stream::Null,
         Stream::Null,
         Stream::BrokenPipe,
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
        Shell shell(start(how), log_);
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
        Shell shell(start({}), log_);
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
    Shell shell(start(how), log_);
    ASSERT_GT(shell.pid(), 0);
    const pid_t companion = wait_until_up(shell);
    EXPECT_EQ(target_of(shell.pid(), 7), "/dev/urandom") << "the shell did inherit it";
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           log.find("descriptors") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
        log = read_file(log_);
    }
    EXPECT_NE(log.find("] [darevidar] darevidar stand-in: descriptors 0,1,2\n"), std::string::npos)
        << log;
    EXPECT_EQ(close_and_wait(shell), 0);
    expect_killed(companion);
}

}  // namespace
