// The real executable under Xvfb with the stand-in companion beside it: start-up, the companion's
// environment and output in the log, the certificate trust, fatal stops, the end when the window
// is closed, and a relaunch asked for by the page.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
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
using mz::app::testing::window_tool;
using mz::testing::read_file;

const fs::path kBuild = MZ_TEST_BINARY_DIR;
const fs::path kPowerShellStandin = fs::path(MZ_POWERSHELL_STANDIN_DIR) / "powershell";
constexpr const char* kDataFolderName = "de.quillat.medlune.zadovi";

constexpr std::string_view kImporting =
    " INFO  medlune_zedazu] Trage lokales TLS-Zertifikat in den Windows-Zertifikatspeicher ein "
    "(einmalige Administrator-Best\u00e4tigung n\u00f6tig)...\n";
constexpr std::string_view kImported =
    " INFO  medlune_zedazu] TLS-Zertifikat erfolgreich in den Windows-Zertifikatspeicher "
    "eingetragen.\n";

// Runs a program with the test's environment plus `overrides` (an empty value removes the
// variable), standard error into a file.
class Process : public mz::testing::Child {
  public:
    Process(const fs::path& program, const std::map<std::string, std::string>& overrides,
            const fs::path& stderr_file)
        : Child(mz::testing::Launch{.program = program,
                                    .env = overrides,
                                    .out = mz::testing::Stream::null(),
                                    .err = mz::testing::Stream::to_file(stderr_file)}) {}
    using Child::Child;
};

class ShellProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        // Orphans come to this process: the companion that outlives a shell can be seen here.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(dir_ / "data");
    }
    // Reaps whatever is left, killing stragglers from a failed test.
    void TearDown() override { mz::testing::end_all_children(); }

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        extra.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        extra.emplace("SHELL_LOG_STYLE", "never");
        extra.emplace("SHELL_LOG", "");  // removed: the default filter
        return extra;
    }

    // Waits until the log holds `text`; returns the whole log.
    std::string wait_for_log(const std::string& text, std::chrono::seconds limit = 60s) {
        std::string log;
        mz::testing::eventually(
            [&] {
                log = read_file(log_);
                return log.find(text) != std::string::npos;
            },
            limit);
        return log;
    }

    // The executable in a folder of its own with the stand-in companion and the stand-in
    // PowerShell beside it, where the import runner looks first.
    fs::path install_with_powershell() {
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        fs::copy_file(kBuild / "medlune-zadovi", bin / "medlune-zadovi");
        fs::copy_file(kBuild / "darevidar", bin / "darevidar");
        fs::copy_file(kPowerShellStandin, bin / "powershell");
        fs::permissions(bin / "powershell", fs::perms::owner_all, fs::perm_options::add);
        return bin / "medlune-zadovi";
    }

    // Looks at `found` every 20 ms until it answers something that is not empty, or `limit` has
    // passed; answers its last answer.
    template <class F>
    static auto poll(F found, std::chrono::seconds limit) -> decltype(found()) {
        decltype(found()) value;
        mz::testing::eventually(
            [&] {
                value = found();
                return !value.empty();
            },
            limit);
        return value;
    }

    mz::testing::TempDir temp_{"mz-shell"};
    const fs::path dir_ = temp_.path();
    const fs::path log_ = dir_ / "stderr.log";
};

// A shell's companion once the shell has ended. Orphaned, it comes to this subreaper, unless the
// shell's own reaper took it first: then only its absence is left to see.
void expect_killed(pid_t companion, std::string_view what) {
    int status = 0;
    pid_t waited = 0;
    mz::testing::eventually(
        [&] {
            waited = waitpid(companion, &status, WNOHANG);
            return waited != 0;
        },
        10s);
    if (waited == companion) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": " << status;
    } else {
        EXPECT_TRUE(kill(companion, 0) == -1 && errno == ESRCH) << what << " runs on";
    }
}

// What the PowerShell stand-in wrote: its current folder, then its arguments, each ended by NUL.
std::vector<std::string> read_record(const fs::path& path) {
    std::vector<std::string> fields;
    std::istringstream in(read_file(path));
    for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
    return fields;
}

TEST_F(ShellProcessTest, CompanionGetsTheDataFolderAndTheShellsAddress) {
    Process shell(kBuild / "medlune-zadovi",
                  env({{"STANDIN_PRINT_ENV", "1"},
                       {"STANDIN_IDLE", "1"},
                       {"ORG_ADDR", "127.0.0.1:1"},
                       {"ORG_DATA_DIR", "/nowhere"}}),
                  log_);
    ASSERT_GT(shell.pid(), 0);
    const fs::path data_dir = dir_ / "data" / kDataFolderName / "orgdata";
    const std::string log = wait_for_log("ORG_DATA_DIR=");
    EXPECT_NE(
        log.find(
            " INFO  medlune_zedazu] [darevidar] darevidar stand-in: ORG_ADDR=0.0.0.0:8090\n    \n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[darevidar] darevidar stand-in: ORG_DATA_DIR=" + data_dir.string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_directory(data_dir));

    const std::vector<pid_t> companions = mz::app::testing::companions(shell.pid());
    ASSERT_EQ(companions.size(), 1u);
    EXPECT_EQ(close_and_wait(shell), 0);
    // The companion was killed, not left running.
    mz::app::testing::expect_killed(companions[0]);
}

TEST_F(ShellProcessTest, CompanionOutputReachesTheLogByStream) {
    struct Case {
        const char* filter;  // "" leaves SHELL_LOG unset
        bool stdout_shown;
    } const cases[] = {{"", true}, {"warn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto vars = env({{"STANDIN_STDOUT", "aus\n"},
                         {"STANDIN_STDERR", "fehler\r\n"},
                         {"STANDIN_STDERR_HEX", "6162fc0a"},
                         {"STANDIN_EXIT_CODE", "3"}});
        vars["SHELL_LOG"] = c.filter;
        Process shell(kBuild / "medlune-zadovi", vars, log_);
        const std::string log = wait_for_log("Prozess beendet");
        EXPECT_EQ(log.find(" INFO  medlune_zedazu] [darevidar] aus\n    \n") != std::string::npos,
                  c.stdout_shown)
            << log;
        EXPECT_NE(log.find(" WARN  medlune_zedazu] [darevidar] fehler\r\n    \n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" ERROR medlune_zedazu] [darevidar] invalid utf-8 sequence of 1 bytes "
                           "from index 2\n"),
                  std::string::npos)
            << log;
        const auto end = log.find(
            " WARN  medlune_zedazu] [darevidar] Prozess beendet: TerminationInfo { code: Some(3), "
            "signal: None }\n");
        ASSERT_NE(end, std::string::npos) << log;
        EXPECT_EQ(log.find("[darevidar]", log.find('\n', end)), std::string::npos)
            << "the end comes last";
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
        EXPECT_TRUE(log.starts_with(
            "darevidar-Sidecar konnte nicht gestartet werden: Os { code: 2, kind: NotFound, "))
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
        EXPECT_TRUE(
            log.starts_with("App-Datenverzeichnis konnte nicht angelegt werden: Os { code: "))
            << log;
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
    ASSERT_EQ(window_tool("wait", shell.pid()).status, 0);
    const mz::testing::Finished info = window_tool("info", shell.pid());
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.out, "Medlune Zadovi|1200|900|800|600|32x32\n");
    EXPECT_EQ(close_and_wait(shell), 0);
}

TEST_F(ShellProcessTest, CompanionCertificateIsTrustedOnceThroughPowerShell) {
    const fs::path shell_path = install_with_powershell();
    // The apostrophe shows the path's quoting for PowerShell end to end.
    const fs::path home = dir_ / "o'data";
    const fs::path data_dir = home / kDataFolderName / "orgdata";
    const fs::path record = dir_ / "powershell.record";
    auto vars = env({{"XDG_DATA_HOME", home.string()},
                     {"MZ_POWERSHELL_RECORD", record.string()},
                     {"STANDIN_CERT_DELAY_MS", "0"},
                     {"STANDIN_IDLE", "1"}});
    {
        Process shell(shell_path, vars, log_);
        const std::string log = wait_for_log(std::string(kImported));
        const auto importing = log.find(kImporting);
        ASSERT_NE(importing, std::string::npos) << log;
        EXPECT_NE(log.find(kImported, importing), std::string::npos) << log;
        EXPECT_EQ(read_file(data_dir / ".cert_trusted"), "ok");
        const std::string quoted = (data_dir / "tls_cert.pem").string();
        const std::string doubled =
            quoted.substr(0, quoted.find('\'')) + "''" + quoted.substr(quoted.find('\'') + 1);
        const std::vector<std::string> expected = {
            fs::canonical(fs::current_path()).string(), "-NoProfile", "-Command",
            "try { Start-Process certutil -ArgumentList '-addstore','-f','Root','" + doubled +
                "' -Verb RunAs -Wait -WindowStyle Hidden } catch { exit 1 }"};
        EXPECT_EQ(read_record(record), expected);
        EXPECT_EQ(close_and_wait(shell), 0);
    }

    // The marker is as new as the certificate: the next start asks nothing.
    fs::remove(record);
    vars["STANDIN_CERT_DELAY_MS"] = "";
    {
        Process shell(shell_path, vars, log_);
        ASSERT_EQ(window_tool("wait", shell.pid()).status, 0);
        wait_for_log("darevidar stand-in: started");
        EXPECT_EQ(close_and_wait(shell), 0);
        const std::string log = read_file(log_);
        EXPECT_NE(log.find("darevidar stand-in: started"), std::string::npos) << log;
        EXPECT_EQ(log.find("Zertifikat"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(ShellProcessTest, RelaunchFromThePageReplacesTheShellAndItsCompanion) {
    if (!MZ_TEST_HOOKS) GTEST_SKIP() << "the page script hook needs -DMEDLUNE_TEST_HOOKS=ON";
    // The page asks for the relaunch as soon as the window has the width that this test gives
    // it, so that the old companion can be seen first.
    const fs::path script = dir_ / "page.js";
    std::ofstream(script) << R"js(
      const timer = setInterval(() => {
        if (window.innerWidth !== 1000) return;
        clearInterval(timer);
        window.__MEDLUNE__.post({ cmd: "relaunch", __module: "process", callback: 1, error: 2 });
      }, 20);
    )js";
    Process old_shell(kBuild / "medlune-zadovi",
                      env({{"MEDLUNE_TEST_PAGE_SCRIPT", script.string()}}), log_);
    ASSERT_EQ(window_tool("wait", old_shell.pid()).status, 0);
    const auto old_companions = poll([&] { return companions(old_shell.pid()); }, 30s);
    ASSERT_EQ(old_companions.size(), 1u);
    const pid_t old_companion = old_companions[0];

    ASSERT_EQ(window_tool("resize", old_shell.pid(), {"1000", "800"}).status, 0);
    EXPECT_EQ(old_shell.wait(60s), 0);

    // The old companion is killed rather than left beside the new one.
    expect_killed(old_companion, "the old companion");

    // The new instance was the old shell's child, so it is this process's child now.
    const auto new_shells = poll(
        [&] {
            std::vector<pid_t> shells;
            for (pid_t p : mz::testing::children_of())
                if (mz::testing::command_name(p) == "medlune-zadovi") shells.push_back(p);
            return shells;
        },
        30s);
    ASSERT_EQ(new_shells.size(), 1u);
    Process new_shell(new_shells[0]);
    const auto new_companions = poll([&] { return companions(new_shell.pid()); }, 30s);
    ASSERT_EQ(new_companions.size(), 1u);
    EXPECT_NE(new_companions[0], old_companion);
    EXPECT_EQ(close_and_wait(new_shell), 0);
    expect_killed(new_companions[0], "the new companion");
}

// A package upgrade replaces the executable while it runs (a new file renamed over the old one),
// or an uninstall removes it; then the page asks for a relaunch. The program at the path it was
// started from starts anew, or the failure is logged; the old process ends with status 0 either
// way.
TEST_F(ShellProcessTest, RelaunchAfterTheProgramFileChangedStartsThePathOrSaysWhy) {
    if (!MZ_TEST_HOOKS) GTEST_SKIP() << "the page script hook needs -DMEDLUNE_TEST_HOOKS=ON";
    struct Case {
        const char* name;
        bool replaced;  // otherwise removed
    } const cases[] = {{"replaced", true}, {"removed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bin = dir_ / "bin";
        fs::remove_all(bin);
        fs::create_directories(bin);
        const fs::path program = bin / "medlune-zadovi";
        fs::copy_file(kBuild / "medlune-zadovi", program);
        fs::copy_file(kBuild / "darevidar", bin / "darevidar");
        const fs::path script = dir_ / "page.js";
        std::ofstream(script) << R"js(
          const timer = setInterval(() => {
            if (window.innerWidth !== 1000) return;
            clearInterval(timer);
            window.__MEDLUNE__.post({ cmd: "relaunch", __module: "process", callback: 1, error: 2 });
          }, 20);
        )js";
        Process old_shell(program, env({{"MEDLUNE_TEST_PAGE_SCRIPT", script.string()}}), log_);
        ASSERT_EQ(window_tool("wait", old_shell.pid()).status, 0);
        const auto old_companions = poll([&] { return companions(old_shell.pid()); }, 30s);
        ASSERT_EQ(old_companions.size(), 1u);

        if (c.replaced) {
            fs::copy_file(kBuild / "medlune-zadovi", bin / "medlune-zadovi.new");
            fs::rename(bin / "medlune-zadovi.new", program);
        } else {
            fs::remove(program);
        }
        ASSERT_EQ(window_tool("resize", old_shell.pid(), {"1000", "800"}).status, 0);
        EXPECT_EQ(old_shell.wait(60s), 0);
        expect_killed(old_companions[0], "the old companion");

        const auto shells = [] {
            std::vector<pid_t> found;
            for (pid_t p : mz::testing::children_of())
                if (mz::testing::command_name(p) == "medlune-zadovi") found.push_back(p);
            return found;
        };
        if (c.replaced) {
            const auto new_shells = poll(shells, 30s);
            ASSERT_EQ(new_shells.size(), 1u) << read_file(log_);
            Process new_shell(new_shells[0]);
            // The new file, not the old one that only the old process still held.
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_shell.pid()) + "/exe"),
                      program);
            ASSERT_EQ(window_tool("wait", new_shell.pid()).status, 0);
            EXPECT_EQ(close_and_wait(new_shell), 0);
        } else {
            EXPECT_TRUE(shells().empty());
            const std::string log = read_file(log_);
            EXPECT_NE(
                log.find(" ERROR medlune_zedazu] the program could not be started anew from " +
                         program.string() + ": No such file or directory\n"),
                std::string::npos)
                << log;
        }
    }
}

// A data folder whose name is not UTF-8, as in a Latin-1 home folder: the companion is told the
// very folder, writes its certificate there, and the automatic trust finds it in the same place.
TEST_F(ShellProcessTest, DataFolderThatIsNotUtf8ReachesTheCompanionUnchanged) {
    const fs::path shell_path = install_with_powershell();
    const fs::path home = dir_ / "M\xFCller";
    const fs::path data_dir = home / kDataFolderName / "orgdata";
    Process shell(shell_path,
                  env({{"XDG_DATA_HOME", home.string()},
                       {"MZ_POWERSHELL_RECORD", (dir_ / "powershell.record").string()},
                       {"STANDIN_CERT_DELAY_MS", "0"},
                       {"STANDIN_IDLE", "1"}}),
                  log_);
    const std::string log = wait_for_log(std::string(kImported));
    EXPECT_NE(log.find(kImporting), std::string::npos) << log;
    EXPECT_TRUE(fs::is_regular_file(data_dir / "tls_cert.pem"));
    EXPECT_EQ(read_file(data_dir / ".cert_trusted"), "ok");
    EXPECT_EQ(close_and_wait(shell), 0);
}

}  // namespace
