// The real program, started with arguments, installs a signed package from a local update server
// when the user accepts the offer at the keyboard: the installer's line carries the arguments.
// It can only run in a build whose update settings name this test's server and key (the
// test command's update-settings step makes one); any other build skips it and asks nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.hpp"
#include "support.hpp"
#include "update/settings.hpp"
#include "update/url.hpp"

extern char** environ;

namespace mz::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ops::testing::LoopbackHttp;
using ops::testing::Reply;
using ops::testing::SeenRequest;

constexpr int kPort =
    47391;  // the port of the endpoint the sanitizer step of scripts/test.d builds
const fs::path kSource = MZ_TEST_SOURCE_DIR;
const fs::path kFixtures = kSource / "tests/fixtures/update";

// The build's own settings decide whether this build can be tested here; nothing else reads them.
bool built_for_this_test() {
    const Settings built = build_settings();
    auto url = parse_url(prepare_endpoint(built.endpoint));
    return url && url->href.starts_with("http://127.0.0.1:" + std::to_string(kPort) + "/") &&
           built.public_key == testing::base64(testing::read_file(kFixtures / "key/test.pub"));
}

int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class ShellInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!built_for_this_test())
            GTEST_SKIP() << "this build's update settings do not name the test server and key";
        // Orphans (the companion, the installer) come to this process, to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(temp.path() / "data");
        fs::create_directories(temp.path() / "tmp");
    }
    void TearDown() override {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        // The companion outlives a program that started an installer, and orphans of the
        // program come here: end and reap whatever is left.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (pid_t child : children()) ::kill(child, SIGKILL);
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) break;
            std::this_thread::sleep_for(20ms);
        }
    }

    static std::vector<pid_t> children() {
        std::vector<pid_t> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid()) out.push_back(std::stoi(entry.path().filename()));
        }
        return out;
    }

    // Starts the program with `args`; its log goes to "stderr.log".
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> env{"XDG_DATA_HOME=" + (temp.path() / "data").string(),
                                     "TMPDIR=" + (temp.path() / "tmp").string(),
                                     "SHELL_LOG_STYLE=never"};
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("TMPDIR=") &&
                !entry.starts_with("SHELL_LOG"))
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (fs::path(MZ_TEST_BINARY_DIR) / "medlune-zadovi").string();
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string log = (temp.path() / "stderr.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }

    std::optional<int> wait_for_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // A zip whose installer is the stand-in that records its line, and its minisign signature
    // made with the committed test key.
    std::pair<std::string, std::string> signed_package() {
        const std::string zip =
            testing::make_zip({{"setup.exe", testing::read_file(kFixtures / "installer.sh")}});
        const fs::path file = temp.path() / "package.zip";
        std::ofstream(file, std::ios::binary) << zip;
        EXPECT_EQ(run("minisign -S -s " + (kFixtures / "key/test.key").string() + " -m " +
                      file.string() + " -x " + file.string() + ".minisig >/dev/null"),
                  0);
        return {zip, testing::read_file(file.string() + ".minisig")};
    }

    testing::TempDir temp;
    pid_t pid_ = -1;
};

TEST_F(ShellInstallTest, TheProgramsArgumentsReachTheInstallersLine) {
    const auto [package, signature] = signed_package();
    std::atomic<bool> offered = false;
    std::atomic<bool> downloaded = false;
    const std::string check_target = "/update/zedazu/" + current_platform().key() + "/0.2.7";
    LoopbackHttp server(
        [&](const SeenRequest& r) {
            if (r.target == "/pkg") {
                downloaded = true;
                return Reply{.body = package};
            }
            if (r.target != check_target) return Reply{.status = 404};
            offered = true;
            return Reply{
                .body =
                    nlohmann::json{{"version", "0.3.0"},
                                   {"notes", "Testfassung"},
                                   {"url", "http://127.0.0.1:" + std::to_string(kPort) + "/pkg"},
                                   {"signature", testing::base64(signature)}}
                        .dump()};
        },
        kPort);
    start({"--flag", "a b"});

    // The interface asks once it is up; the offer dialog's last button is "Jetzt installieren",
    // which Shift+Tab reaches first from a page without focus.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!offered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(offered) << testing::read_file(temp.path() / "stderr.log");
    const std::string press = "/usr/bin/python3 " +
                              (kSource / "tests/update/press_keys.py").string() + " " +
                              std::to_string(pid_) + " shift+Tab Return";
    while (!downloaded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);  // the dialog renders after the offer arrives
        run(press);
        for (int i = 0; i < 20 && !downloaded; ++i) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(downloaded) << testing::read_file(temp.path() / "stderr.log");

    // A started installer ends the program at once with status 0.
    EXPECT_EQ(wait_for_exit(60s), std::optional<int>(0));
    std::optional<fs::path> ran;
    for (const auto& folder : fs::directory_iterator(temp.path() / "tmp"))
        if (testing::wait_for_file(folder.path() / "ran")) ran = folder.path() / "ran";
    ASSERT_TRUE(ran);
    EXPECT_EQ(testing::read_file(*ran), (ran->parent_path() / "setup.exe").string() +
                                            "\n/P\n/R\n/NS\n/UPDATE\n/ARGS\n--flag\na b\n");
}

}  // namespace
}  // namespace mz::update
