// The real executable under Xvfb with the stand-in companion beside it: start-up, the companion's
// environment and output in the log, fatal stops, and the end when the window is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

const fs::path kBuild = MZ_TEST_BINARY_DIR;
const fs::path kWindowTool = fs::path(MZ_TEST_SOURCE_DIR) / "tests/app/window_tool.py";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with the test's environment plus `overrides` (an empty value removes the
// variable), standard error into a file.
class Process {
public:
    Process(const fs::path& program, const std::map<std::string, std::string>& overrides,
            const fs::path& stderr_file) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : overrides) {
            if (v.empty()) env.erase(k); else env[k] = v;
        }
        std::vector<std::string> entries;
        for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status, or nothing when the process still runs after `limit`.
    std::optional<int> wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

int run_window_tool(const std::string& command, pid_t pid, std::string* out = nullptr) {
    const fs::path out_file = fs::temp_directory_path() / ("mz-tool-" + std::to_string(getpid()));
    const std::string line = "/usr/bin/python3 " + kWindowTool.string() + " " + command + " " +
                             std::to_string(pid) + " > " + out_file.string();
    const int rc = std::system(line.c_str());
    if (out) *out = read_file(out_file);
    fs::remove(out_file);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class ShellProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // Orphans come to this process: the companion that outlives a shell can be seen here.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        dir_ = fs::temp_directory_path() / ("mz-shell-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        log_ = dir_ / "stderr.log";
    }
    void TearDown() override {
        // Reap whatever is left, killing stragglers from a failed test.
        for (pid_t p : children()) kill(p, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        fs::remove_all(dir_);
    }

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        extra.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        extra.emplace("SHELL_LOG_STYLE", "never");
        extra.emplace("SHELL_LOG", "");  // removed: the default filter
        return extra;
    }

    // Waits until the log holds `text`; returns the whole log.
    std::string wait_for_log(const std::string& text, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string log;
        while (std::chrono::steady_clock::now() < deadline) {
            log = read_file(log_);
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        return log;
    }

    // The processes whose parent is `parent` (this test process by default), only companions
    // when asked: the shell's other children are the web view's processes.
    static std::vector<pid_t> children(pid_t parent = getpid(), bool companions_only = false) {
        std::vector<pid_t> result;
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        for (pid_t p; in >> p;) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (!companions_only || name == "darevidar") result.push_back(p);
        }
        return result;
    }
    static std::vector<pid_t> companions(pid_t shell) { return children(shell, true); }

    // Closes the window as a window manager would and waits for the end. Like a user, it asks
    // again when nothing happens: a loaded X server can be slow to hand the first request on.
    std::optional<int> close_and_wait(Process& shell) {
        EXPECT_EQ(run_window_tool("wait", shell.pid()), 0) << "the window never appeared";
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (run_window_tool("close", shell.pid()) != 0) break;  // the window is gone already
            if (auto status = shell.wait(20s)) return status;
        }
        return shell.wait(20s);
    }

    fs::path dir_;
    fs::path log_;
};

TEST_F(ShellProcessTest, CompanionGetsTheDataFolderAndTheShellsAddress) {
    Process shell(kBuild / "medlune-zadovi",
                  env({{"STANDIN_PRINT_ENV", "1"}, {"STANDIN_IDLE", "1"},
                       {"ORG_ADDR", "127.0.0.1:1"}, {"ORG_DATA_DIR", "/nowhere"}}),
                  log_);
    ASSERT_GT(shell.pid(), 0);
    const fs::path data_dir = dir_ / "data" / "de.quillat.medlune.zadovi" / "orgdata";
    const std::string log = wait_for_log("ORG_DATA_DIR=");
    EXPECT_NE(log.find(" INFO  medlune_zedazu] [darevidar] darevidar stand-in: ORG_ADDR=0.0.0.0:8090\n    \n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[darevidar] darevidar stand-in: ORG_DATA_DIR=" + data_dir.string() + "\n"),
              std::string::npos) << log;
    EXPECT_TRUE(fs::is_directory(data_dir));

    const std::vector<pid_t> companions = ShellProcessTest::companions(shell.pid());
    ASSERT_EQ(companions.size(), 1u);
    EXPECT_EQ(close_and_wait(shell), 0);

    // The companion was killed, not left running: it came to this subreaper and ended by SIGKILL.
    int status = 0;
    ASSERT_EQ(waitpid(companions[0], &status, 0), companions[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ShellProcessTest, CompanionOutputReachesTheLogByStream) {
    struct Case {
        const char* filter;  // "" leaves SHELL_LOG unset
        bool stdout_shown;
    } const cases[] = {{"", true}, {"warn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto vars = env({{"STANDIN_STDOUT", "aus\n"}, {"STANDIN_STDERR", "fehler\r\n"},
                         {"STANDIN_STDERR_HEX", "6162fc0a"}, {"STANDIN_EXIT_CODE", "3"}});
        vars["SHELL_LOG"] = c.filter;
        Process shell(kBuild / "medlune-zadovi", vars, log_);
        const std::string log = wait_for_log("Prozess beendet");
        EXPECT_EQ(log.find(" INFO  medlune_zedazu] [darevidar] aus\n    \n") != std::string::npos,
                  c.stdout_shown) << log;
        EXPECT_NE(log.find(" WARN  medlune_zedazu] [darevidar] fehler\r\n    \n"), std::string::npos) << log;
        EXPECT_NE(log.find(" ERROR medlune_zedazu] [darevidar] invalid utf-8 sequence of 1 bytes from index 2\n"),
                  std::string::npos) << log;
        const auto end = log.find(
            " WARN  medlune_zedazu] [darevidar] Prozess beendet: TerminationInfo { code: Some(3), signal: None }\n");
        ASSERT_NE(end, std::string::npos) << log;
        EXPECT_EQ(log.find("[darevidar]", log.find('\n', end)), std::string::npos) << "the end comes last";
        // A companion that ended by itself is not restarted; the shell runs on until closed.
        EXPECT_EQ(companions(shell.pid()).size(), 0u);
        EXPECT_EQ(close_and_wait(shell), 0);
    }
}

TEST_F(ShellProcessTest, SetUpFailuresAreFatalWithTheirMessage) {
    // The executable alone in a folder: no companion beside it.
    const fs::path lonely = dir_ / "alone";
    fs::create_directories(lonely);
    fs::copy_file(kBuild / "medlune-zadovi", lonely / "medlune-zadovi");
    {
        Process shell(lonely / "medlune-zadovi", env(), log_);
        EXPECT_EQ(shell.wait(60s), 101);
        const std::string log = read_file(log_);
        EXPECT_TRUE(log.starts_with("darevidar-Sidecar konnte nicht gestartet werden: Os { code: 2, kind: NotFound, "))
            << log;
    }
    // A file where the data folder belongs (the start above has made the folder).
    fs::remove_all(dir_ / "data" / "de.quillat.medlune.zadovi");
    fs::create_directories(dir_ / "data" / "de.quillat.medlune.zadovi");
    std::ofstream(dir_ / "data" / "de.quillat.medlune.zadovi" / "orgdata") << "x";
    {
        Process shell(kBuild / "medlune-zadovi", env(), log_);
        EXPECT_EQ(shell.wait(60s), 101);
        const std::string log = read_file(log_);
        EXPECT_TRUE(log.starts_with("App-Datenverzeichnis konnte nicht angelegt werden: Os { code: ")) << log;
        EXPECT_EQ(companions(shell.pid()).size(), 0u);
    }
}

TEST_F(ShellProcessTest, NoDisplayIsABuildErrorBeforeAnyCompanion) {
    Process shell(kBuild / "medlune-zadovi",
                  env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}}), log_);
    EXPECT_EQ(shell.wait(60s), 101);
    const std::string log = read_file(log_);
    EXPECT_NE(log.find("error while running the application: "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_ / "data" / "de.quillat.medlune.zadovi" / "orgdata"));
}

TEST_F(ShellProcessTest, WindowOpensAsConfigured) {
    Process shell(kBuild / "medlune-zadovi", env(), log_);
    ASSERT_EQ(run_window_tool("wait", shell.pid()), 0);
    std::string info;
    ASSERT_EQ(run_window_tool("info", shell.pid(), &info), 0);
    EXPECT_EQ(info, "Medlune Zadovi|1200|900|800|600|32x32\n");
    EXPECT_EQ(close_and_wait(shell), 0);
}

}  // namespace
