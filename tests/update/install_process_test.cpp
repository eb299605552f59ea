// The install's last step in a real process: the installer starts, and the process ends at once
// with status 0 and without its exit handling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "support.hpp"
#include "support/child.hpp"
#include "update/settings.hpp"
#include "update/url.hpp"

// Used to walk the test's own environment so that MZ_ variables can be overridden for the child.
extern char** environ;

namespace mz::update {
namespace {

using nlohmann::json;

// Holds bin, whose programs lead the child's PATH, and installer.sh.
const std::filesystem::path kFixtures =
    std::filesystem::path(MZ_TEST_SOURCE_DIR) / "tests/fixtures/update";

struct Outcome {
    // Stays -1, with no lines, when the child did not end within the wait.
    int exit_status = -1;  // -1: did not end in time
    std::vector<std::string> lines;
};

class InstallProcessTest : public ::testing::Test {
  protected:
    // Runs the child with PATH led by the stand-ins of Windows programs (unless `stand_ins` is
    // false), SYSTEMROOT unset, and `extra` added to its environment.
    Outcome run_child(bool stand_ins = true, std::vector<std::string> extra = {}) {
        // The child gets the endpoint in parse_url's href form, the public key, temp_root, then
        // "--flag" and "a b" as its start arguments. The blank in "a b" tests quoting on the way
        // to the installer.
        mz::testing::Launch launch{
            .program = MZ_UPDATE_INSTALL_CHILD,
            .args = {parse_url(server.url("/update/zedazu/{{target}}-{{arch}}/{{current_version}}"))
                         ->href,
                     key.public_key_base64(), temp_root().string(), "--flag", "a b"},
            .out = mz::testing::Stream::to_file(dir.path() / "child.out")};
        launch.env["SYSTEMROOT"] = "";
        // Every inherited MZ_ variable is given an empty value. MZ_UPDATE_RECORD and the extra
        // variables are set afterwards, so their values win.
        for (char** e = environ; *e; ++e) {
            const std::string_view var = *e;
            if (var.starts_with("MZ_")) launch.env[std::string(var.substr(0, var.find('=')))] = "";
        }
        // The fixtures' bin comes first, so its programs are found before any real ones. When
        // stand_ins is false, PATH stays as inherited.
        if (stand_ins) launch.env["PATH"] = (kFixtures / "bin").string() + ":" + ::getenv("PATH");
        launch.env["MZ_UPDATE_RECORD"] = record().string();
        for (const std::string& var : extra)
            launch.env[var.substr(0, var.find('='))] = var.substr(var.find('=') + 1);

        mz::testing::Child child(launch);
        EXPECT_GT(child.pid(), 0);
        Outcome outcome;
        // Not ended in time: the child is killed at the end of this scope.
        const std::optional<int> status = child.wait(std::chrono::seconds(60));
        // Timed out: the child is killed when it leaves scope, and exit_status stays -1.
        if (!status) return outcome;
        outcome.exit_status = *status;
        std::istringstream text(testing::read_file(launch.out.file));
        for (std::string line; std::getline(text, line);)
            if (!line.starts_with("update-download-progress ")) outcome.lines.push_back(line);
        return outcome;
    }

    void serve(std::string package, bool with_elevated_task = false) {
        // 0.2.7 matches running_version in install_child, so the child's check finds this
        // document.
        server.route("/pkg", {200, package});
        json document{{"version", "9.0.0"},
                      {"url", server.url("/pkg")},
                      {"signature", key.signature_base64(package)},
                      {"with_elevated_task", with_elevated_task}};
        server.route("/update/zedazu/" + current_platform().key() + "/0.2.7",
                     {200, document.dump()});
    }

    std::filesystem::path temp_root() const { return dir.path() / "tmp"; }
    std::filesystem::path record() const { return dir.path() / "record"; }
    // The one folder the install made and kept.
    std::filesystem::path kept_folder() const {
        // Returns the first folder found, or an empty path if there is none. This only has meaning
        // while the install leaves exactly one.
        for (const auto& e : std::filesystem::directory_iterator(temp_root()))
            if (e.is_directory()) return e.path();
        return {};
    }
    // temp_root must exist before the child starts, because it is passed as the child's temporary
    // folder.
    void SetUp() override { std::filesystem::create_directory(temp_root()); }

    testing::TempDir dir;
    testing::TestKey key = testing::TestKey::generate();
    testing::TestServer server;
};

// The event lines as install_child prints them: the name, a blank, then compact JSON.
const std::string kOffer = R"(update-available {"body":"","date":null,"version":"9.0.0"})";
const std::string kPending = R"(update-status {"error":null,"status":"PENDING"})";
const std::string kDownloaded = R"(update-status {"error":null,"status":"DOWNLOADED"})";

TEST_F(InstallProcessTest, NsisInstallerStartsAndTheProcessEndsWithStatusZero) {
    serve(testing::make_zip(
        {{"readme.txt", "hello"}, {"setup.exe", testing::read_file(kFixtures / "installer.sh")}}));
    Outcome outcome = run_child();
    EXPECT_EQ(outcome.exit_status, 0);
    // Nothing after DOWNLOADED, and no exit handling.
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{kOffer, kPending, kDownloaded}));
    std::filesystem::path folder = kept_folder();
    // Waits, because the installer may still be writing after the child has already ended with
    // status 0.
    ASSERT_TRUE(testing::wait_for_file(folder / "ran"));
    // setup.exe receives /P /R /NS /UPDATE, then /ARGS and each start argument on its own line, so
    // "a b" stays one argument.
    EXPECT_EQ(testing::read_file(folder / "ran"),
              (folder / "setup.exe").string() + "\n/P\n/R\n/NS\n/UPDATE\n/ARGS\n--flag\na b\n");
}

TEST_F(InstallProcessTest, WindowsInstallerPackageGoesToMsiexec) {
    const std::string package = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 a compound file";
    // The test expects this package to be saved as installer.msi and handed to msiexec.
    serve(package);
    Outcome outcome = run_child();
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{kOffer, kPending, kDownloaded}));
    ASSERT_TRUE(testing::wait_for_file(record()));
    std::filesystem::path msi = kept_folder() / "installer.msi";
    // The start arguments are joined into LAUNCHAPPARGS, with "a b" in double quotes.
    EXPECT_EQ(testing::read_file(record()), "/i\n" + msi.string() +
                                                "\n/passive\n/promptrestart\nAUTOLAUNCHAPP=True\n"
                                                "LAUNCHAPPARGS=--flag \"a b\"\n");
    EXPECT_EQ(testing::read_file(msi), package);
    // No scheduled-task call happens when the document does not ask for the elevated task.
    EXPECT_FALSE(std::filesystem::exists(record().string() + ".schtasks"));
}

TEST_F(InstallProcessTest, ElevatedTaskRunsThePackageMovedBesideTheTemporaryFolder) {
    const std::string package = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 elevated";
    serve(package, true);
    Outcome outcome = run_child();
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{kOffer, kPending, kDownloaded}));
    // The task name is built from the program's name. The package is moved beside temp_root under
    // that name instead of staying in a kept folder.
    const std::string task = "Update update_install_child - Skip UAC";
    EXPECT_EQ(testing::read_file(record().string() + ".schtasks"),
              "/QUERY /TN " + task + "\n/RUN /TN " + task + "\n");
    EXPECT_EQ(testing::read_file(temp_root() / "update_install_child.msi"), package);
    EXPECT_FALSE(std::filesystem::exists(record()));  // msiexec not asked
}

TEST_F(InstallProcessTest, ElevatedTaskFallsBackToMsiexec) {
    struct Case {
        std::string name;
        std::string env;
        std::string schtasks_calls;
        bool moved;
    };
    const std::string task = "Update update_install_child - Skip UAC";
    // A failing query stops before RUN and leaves the package where it is. A failing RUN comes
    // after the move, so msiexec gets the moved file.
    const Case cases[] = {
        {"task missing", "MZ_SCHTASKS_QUERY=1", "/QUERY /TN " + task + "\n", false},
        {"run fails", "MZ_SCHTASKS_RUN=1", "/QUERY /TN " + task + "\n/RUN /TN " + task + "\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so each starts from an empty temp_root and no records.
        std::filesystem::remove_all(temp_root());
        std::filesystem::create_directory(temp_root());
        std::filesystem::remove(record());
        std::filesystem::remove(record().string() + ".schtasks");
        serve("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 fallback", true);
        Outcome outcome = run_child(true, {c.env});
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(testing::read_file(record().string() + ".schtasks"), c.schtasks_calls);
        ASSERT_TRUE(testing::wait_for_file(record()));
        std::filesystem::path msi =
            c.moved ? temp_root() / "update_install_child.msi" : kept_folder() / "installer.msi";
        EXPECT_TRUE(
            testing::read_file(record()).starts_with("/i\n" + msi.string() + "\n/passive\n"));
    }
}

TEST_F(InstallProcessTest, AnInstallerTheSystemCannotStartIsAnErrorAndTheProcessRunsOn) {
    serve("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 no msiexec here");
    // Without the fixtures' bin there is no msiexec on PATH, so the start fails and ERROR is
    // reported, after which install_child ends with status 3.
    Outcome outcome = run_child(false);
    EXPECT_EQ(outcome.exit_status, 3);  // the child's own end after an ERROR
    EXPECT_EQ(outcome.lines,
              (std::vector<std::string>{
                  kOffer, kPending, kDownloaded,
                  R"(update-status {"error":"No such file or directory","status":"ERROR"})"}));
    // The failed install leaves nothing in temp_root.
    EXPECT_TRUE(std::filesystem::is_empty(temp_root()));
}

}  // namespace
}  // namespace mz::update
