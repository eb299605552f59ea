// The real program, started with arguments, installs a signed package from a local update server
// when the user accepts the offer at the keyboard: the installer's line carries the arguments.
// It can only run in a build whose update settings name this test's server and key (the
// test command's update-settings step makes one); any other build skips it and asks nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support.hpp"
#include "support/child.hpp"
#include "support/loopback_http.hpp"
#include "update/settings.hpp"
#include "update/url.hpp"

namespace mz::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mz::testing::LoopbackHttp;
using mz::testing::Reply;
using mz::testing::SeenRequest;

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
        shell_.reset();
        // The companion outlives a program that started an installer, and orphans of the
        // program come here: end and reap whatever is left.
        mz::testing::end_all_children();
    }

    // Starts the program with `args`; its log goes to "stderr.log".
    void start(const std::vector<std::string>& args) {
        shell_ = std::make_unique<mz::testing::Child>(
            mz::testing::Launch{.program = fs::path(MZ_TEST_BINARY_DIR) / "medlune-zadovi",
                                .args = args,
                                .env = {{"XDG_DATA_HOME", (temp.path() / "data").string()},
                                        {"TMPDIR", (temp.path() / "tmp").string()},
                                        {"SHELL_LOG_STYLE", "never"},
                                        {"SHELL_LOG", ""}},
                                .out = mz::testing::Stream::null(),
                                .err = mz::testing::Stream::to_file(temp.path() / "stderr.log")});
        ASSERT_GT(shell_->pid(), 0);
    }

    // A zip whose installer is the stand-in that records its line, and its minisign signature
    // made with the committed test key.
    std::pair<std::string, std::string> signed_package() {
        const std::string zip =
            testing::make_zip({{"setup.exe", testing::read_file(kFixtures / "installer.sh")}});
        const fs::path file = temp.path() / "package.zip";
        std::ofstream(file, std::ios::binary) << zip;
        EXPECT_EQ(
            mz::testing::run_to_end({"minisign", "-S", "-s", (kFixtures / "key/test.key").string(),
                                     "-m", file.string(), "-x", file.string() + ".minisig"})
                .status,
            0);
        return {zip, testing::read_file(file.string() + ".minisig")};
    }

    testing::TempDir temp;
    std::unique_ptr<mz::testing::Child> shell_;
};

TEST_F(ShellInstallTest, TheProgramsArgumentsReachTheInstallersLine) {
    const auto [package, signature] = signed_package();
    std::atomic<bool> offered = false;
    std::atomic<bool> downloaded = false;
    const std::string check_target =
        "/update/zedazu/" + current_platform().key() + "/" + std::string(config::kVersion);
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
    const std::vector<std::string> press = {"/usr/bin/python3",
                                            (kSource / "tests/update/press_keys.py").string(),
                                            std::to_string(shell_->pid()), "shift+Tab", "Return"};
    while (!downloaded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);  // the dialog renders after the offer arrives
        mz::testing::run_to_end(press);
        for (int i = 0; i < 20 && !downloaded; ++i) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(downloaded) << testing::read_file(temp.path() / "stderr.log");

    // A started installer ends the program at once with status 0.
    EXPECT_EQ(shell_->wait(60s), std::optional<int>(0));
    std::optional<fs::path> ran;
    for (const auto& folder : fs::directory_iterator(temp.path() / "tmp"))
        if (testing::wait_for_file(folder.path() / "ran")) ran = folder.path() / "ran";
    ASSERT_TRUE(ran);
    EXPECT_EQ(testing::read_file(*ran), (ran->parent_path() / "setup.exe").string() +
                                            "\n/P\n/R\n/NS\n/UPDATE\n/ARGS\n--flag\na b\n");
}

}  // namespace
}  // namespace mz::update
