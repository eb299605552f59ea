// The real executable when what it stands on gives way under it: its renderer killed, its display
// server gone, its web-view profile folder unusable. The companion (the stand-in beside the
// executable) must be ended with the shell, or left alone where the shell cannot act.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
using mz::app::testing::companions;
using mz::testing::Child;
using mz::testing::read_file;

const fs::path kShell = fs::path(MZ_TEST_BINARY_DIR) / "medlune-zadovi";
constexpr std::string_view kDataFolderName = "de.quillat.medlune.zadovi";

// The page's half of the bridge as the interface uses it: answers through one-shot functions, a
// listener of the page's own event, and the report of what came back as a request for an asset
// that does not exist, whose fallback line the log shows. The test hook runs it after every load,
// so each page the view shows reports once.
constexpr std::string_view kBridgeProbe = R"js(
  (async () => {
    const id = () => ((Math.random() * 2 ** 31) >>> 0) + 1;
    const call = (module, cmd, fields) => new Promise((ok, fail) => {
      const yes = id(), no = id();
      window["_" + yes] = ok;
      window["_" + no] = fail;
      window.__MEDLUNE__.post(Object.assign({}, fields,
          { cmd, callback: yes, error: no, __module: module }));
    });
    const name = await call("app", "name", {});
    const listener = id();
    const heard = new Promise((ok) => { window["_" + listener] = (e) => ok(e.payload); });
    await call("event", "listen", { event: "probe", handler: listener });
    await call("event", "emit", { event: "probe", payload: "ping" });
    const payload = await heard;
    fetch("/probe-" + name.replace(/ /g, "_") + "-" + payload);
  })();
)js";
constexpr std::string_view kProbeLine = "Asset `probe-Medlune_Zadovi-ping` not found";

std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The view's renderers: the shell's children that are WebKit's web processes (the kernel cuts the
// name to 15 characters).
std::vector<pid_t> renderers(pid_t shell) {
    std::vector<pid_t> found;
    for (const pid_t p : mz::testing::children_of(shell))
        if (mz::testing::command_name(p) == "WebKitWebProces") found.push_back(p);
    return found;
}

// Whether `pid`, a child of this subreaper, still runs: not ended, or ended and not yet collected.
bool still_runs(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The companion was killed: collected here, by this subreaper, or before by the shell's own waiter.
// A companion that runs on fails within seconds rather than holding the test.
void expect_killed(pid_t companion) {
    int status = 0;
    pid_t waited = 0;
    mz::testing::eventually(
        [&] {
            waited = ::waitpid(companion, &status, WNOHANG);
            return waited != 0;
        },
        10s);
    if (waited == companion) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
        EXPECT_TRUE(::kill(companion, 0) == -1 && errno == ESRCH) << "the companion runs on";
    }
}

class SurvivalProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Orphans come to this process, so a companion that outlives the shell is seen here.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(dir_ / "data");
    }
    void TearDown() override { mz::testing::end_all_children(); }

    // The shell with the test's data folder, the bridge probe in its page, and `env` added.
    mz::testing::Launch shell_launch(std::map<std::string, std::string> env = {}) {
        const fs::path script = dir_ / "page.js";
        mz::testing::write_file(script, kBridgeProbe);
        env.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        env.emplace("SHELL_LOG_STYLE", "never");
        env.emplace("SHELL_LOG", "");
        env.emplace("MEDLUNE_TEST_PAGE_SCRIPT", script.string());
        return {.program = kShell,
                .env = std::move(env),
                .out = mz::testing::Stream::null(),
                .err = mz::testing::Stream::to_file(log_)};
    }

    // Waits until `part` is in the log `times` times; answers the log.
    std::string wait_for_log(std::string_view part, std::size_t times = 1) {
        std::string log;
        mz::testing::eventually([&] {
            log = read_file(log_);
            return count(log, part) >= times;
        });
        return log;
    }

    // The one companion of the shell, once it runs.
    pid_t companion_of(pid_t shell) {
        std::vector<pid_t> found;
        if (mz::testing::eventually([&] { return (found = companions(shell)).size() == 1; }, 30s))
            return found[0];
        ADD_FAILURE() << "no companion";
        return -1;
    }

    mz::testing::TempDir temp_{"mz-survive"};
    const fs::path dir_ = temp_.path();
    const fs::path log_ = dir_ / "stderr.log";
};

TEST_F(SurvivalProcessTest, KilledRendererGivesWayToANewOneWithTheSameBridge) {
    if (!MZ_TEST_HOOKS) GTEST_SKIP() << "the page script hook needs -DMEDLUNE_TEST_HOOKS=ON";
    Child shell(shell_launch());
    ASSERT_GT(shell.pid(), 0);
    wait_for_log(kProbeLine);
    const pid_t companion = companion_of(shell.pid());
    const std::vector<pid_t> before = renderers(shell.pid());
    ASSERT_EQ(before.size(), 1u);

    // What the kernel's memory killer does.
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    const std::string log = wait_for_log(kProbeLine, 2);
    ASSERT_EQ(count(log, kProbeLine), 2u) << "the interface never answered again:\n" << log;
    std::printf("the new page answered through the bridge %lld ms after the kill\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - killed_at)
                                           .count()));
    EXPECT_NE(log.find(" ERROR medlune_zedazu] the web view's renderer ended (it crashed or was "
                       "killed); loading the interface again in a new one\n"),
              std::string::npos)
        << log;
    const std::vector<pid_t> after = renderers(shell.pid());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    // The companion was not touched: the same process, still the shell's.
    EXPECT_EQ(companions(shell.pid()), std::vector<pid_t>{companion});

    EXPECT_EQ(close_and_wait(shell), 0);
    expect_killed(companion);
}

// A display server of the test's own, so that it can be ended under the shell.
class OwnDisplay {
  public:
    explicit OwnDisplay(const fs::path& number_file)
        : server_({.program = "/usr/bin/Xvfb",
                   .args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                   .out = mz::testing::Stream::to_file(number_file),
                   .err = mz::testing::Stream::null()}) {
        // The server writes its display number once it takes connections.
        mz::testing::eventually([&] {
            const std::string text = read_file(number_file);
            if (!text.ends_with('\n')) return false;
            name_ = ":" + text.substr(0, text.size() - 1);
            return true;
        });
    }
    pid_t pid() const { return server_.pid(); }
    const std::string& name() const { return name_; }

  private:
    Child server_;
    std::string name_;
};

TEST_F(SurvivalProcessTest, LostDisplayEndsTheShellAndItsCompanionAForcedEndDoesNot) {
    struct Case {
        const char* name;
        bool kill_display;  // else the shell is killed from outside
        int status;
        bool companion_ended;
    } const cases[] = {
        {"the display server killed", true, 1, true},
        {"the shell killed from outside", false, 128 + SIGKILL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnDisplay display(dir_ / "display");
        ASSERT_FALSE(display.name().empty()) << "the display server did not start";
        Child shell(shell_launch({{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}}));
        ASSERT_GT(shell.pid(), 0);
        ASSERT_EQ(
            mz::testing::run_to_end({"/usr/bin/env", "DISPLAY=" + display.name(),
                                     "/usr/bin/python3", mz::app::testing::kWindowTool.string(),
                                     "wait", std::to_string(shell.pid()), "60"})
                .status,
            0)
            << "the window never appeared";
        const pid_t companion = companion_of(shell.pid());

        ASSERT_EQ(::kill(c.kill_display ? display.pid() : shell.pid(), SIGKILL), 0);
        EXPECT_EQ(shell.wait(60s), c.status);
        const std::string log = read_file(log_);
        const std::string record = " ERROR medlune_zedazu] the connection to the display " +
                                   display.name() + " was lost; ending as when the window closes\n";
        EXPECT_EQ(log.find(record) != std::string::npos, c.kill_display) << log;
        if (c.companion_ended) {
            expect_killed(companion);
        } else {
            EXPECT_TRUE(still_runs(companion)) << "a forced end cannot end the companion";
            ::kill(companion, SIGKILL);
            ::waitpid(companion, nullptr, 0);
        }
    }
}

TEST_F(SurvivalProcessTest, UnusableProfileFolderIsLoggedAndTheInterfaceStarts) {
    if (!MZ_TEST_HOOKS) GTEST_SKIP() << "the page script hook needs -DMEDLUNE_TEST_HOOKS=ON";
    const fs::path base = dir_ / "data" / kDataFolderName;
    // A plain file where the profile folder, or the cache folder inside it, belongs.
    for (const fs::path& folder : {base / "webview", base / "webview" / "cache"}) {
        SCOPED_TRACE(folder.string());
        fs::remove_all(base);
        fs::create_directories(folder.parent_path());
        mz::testing::write_file(folder, "not a folder");
        Child shell(shell_launch());
        ASSERT_GT(shell.pid(), 0);
        const std::string log = wait_for_log(kProbeLine);
        EXPECT_NE(
            log.find(" ERROR medlune_zedazu] the web view's profile folder \"" + folder.string() +
                     "\" cannot be used (Not a directory); what the interface stores is lost "
                     "when the program ends\n"),
            std::string::npos)
            << log;
        EXPECT_NE(log.find(kProbeLine), std::string::npos) << "the interface did not start";
        EXPECT_EQ(close_and_wait(shell), 0);
    }
}

}  // namespace
