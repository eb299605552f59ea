// The native command `trust_imported_certificate` in the real window: the page posts it through
// the bridge, the shell answers on the main thread, the stand-in PowerShell plays the root store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell.hpp"
#include "support/files.hpp"
#include "support/page.hpp"

namespace mz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kStandinFolder = fs::path(MZ_TEST_BINARY_DIR) / "fixtures" / "ps";

class NativeCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        ::setenv("PATH", (kStandinFolder.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("MZ_POWERSHELL_RECORD", (dir_ / "record").c_str(), 1);
        ::setenv("MZ_POWERSHELL_EXIT", "0", 1);
        // An endpoint that does not parse: the check is answered without any host being asked.
        auto built = Builder{}
                         .manage<DarevidarProzess>()
                         .invoke_handler(kCommandHandler)
                         .update_options({.settings = {"no host at all", ""}})
                         .build(generate_context());
        ASSERT_TRUE(built) << built.error().description;
        app_ = std::move(*built);
        ASSERT_EQ(call("1"), "1") << "the page did not come up";
    }
    void TearDown() override { app_.reset(); }

    // Runs an async function body in the page and waits for its string result.
    std::string call(const std::string& body) {
        return mz::testing::run_in_page_until(
            app_->web_view(),
            "if (!window.__MEDLUNE__) return null; return String(await (async () => " + body +
                ")());",
            std::chrono::seconds(60));
    }

    // Posts the command as the page's bridge module does and answers {"ok": …} or {"error": …}.
    json invoke(const std::string& command, const json& args) {
        const std::string script = R"(new Promise((resolve) => {
            const ok = (Math.random() * 2 ** 32) >>> 0, err = (ok ^ 1) >>> 0;
            const done = (key) => (value) => {
                delete window['_' + ok]; delete window['_' + err];
                resolve(JSON.stringify({ [key]: value }));
            };
            window['_' + ok] = done('ok');
            window['_' + err] = done('error');
            window.__MEDLUNE__.post(Object.assign({}, )" +
                                   args.dump() + R"(, { cmd: )" + json(command).dump() +
                                   R"(, callback: ok, error: err }));
        }))";
        return json::parse(call("await " + script));
    }

    mz::testing::TempDir temp_{"mz-command"};
    const fs::path dir_ = temp_.path();
    std::unique_ptr<App> app_;
};

TEST_F(NativeCommandTest, AnswersNullOrTheShellsText) {
    const fs::path certificate = dir_ / "haupt pc.pem";
    std::ofstream(certificate) << "-----BEGIN CERTIFICATE-----\n";
    const json null_answer = {{"ok", nullptr}};

    EXPECT_EQ(invoke("trust_imported_certificate", {{"path", certificate.string()}, {"extra", 1}}),
              null_answer);
    const std::string recorded = mz::testing::read_file(dir_ / "record");
    EXPECT_NE(recorded.find("haupt pc.pem"), std::string::npos) << recorded;

    EXPECT_EQ(invoke("trust_imported_certificate", {{"path", dir_.string()}}), null_answer)
        << "a folder passes the existence test";

    const struct {
        const char* command;
        json args;
        std::string answer;
    } failures[] = {
        {"trust_imported_certificate",
         {{"path", (dir_ / "missing.pem").string()}},
         "Datei nicht gefunden."},
        {"trust_imported_certificate", {{"path", ""}}, "Datei nicht gefunden."},
        {"Trust_imported_certificate",
         {{"path", certificate.string()}},
         "command Trust_imported_certificate not found"},
        {"trust_imported_certificate", json::object(),
         "invalid args `path` for command `trust_imported_certificate`: command "
         "trust_imported_certificate "
         "missing required key path"},
        {"trust_imported_certificate",
         {{"path", 5}},
         "invalid args `path` for command `trust_imported_certificate`: invalid type: integer `5`, "
         "expected a string"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.args.dump());
        EXPECT_EQ(invoke(f.command, f.args), (json{{"error", f.answer}}));
    }

    ::setenv("MZ_POWERSHELL_EXIT", "1", 1);
    EXPECT_EQ(
        invoke("trust_imported_certificate", {{"path", certificate.string()}}),
        (json{{"error",
               "Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code 1) \u2014 der "
               "Administrator-Dialog wurde vermutlich nicht best\u00e4tigt."}}));
}

// The page's update events reach the updater and its answer comes back as an event: with an
// endpoint that does not parse, the check fails with the URL reader's reason.
TEST_F(NativeCommandTest, UpdateCheckFromThePageIsAnsweredByAnEvent) {
    const std::string answer =
        call("await new Promise((resolve) => {" + std::string(mz::testing::kBridgeCall) + R"(
        const handler = id();
        window['_' + handler] = (message) => resolve(JSON.stringify(message.payload));
        call('event', 'listen', { event: 'update-status', handler })
            .then(() => call('event', 'emit', { event: 'update-check', payload: null }))
            .catch((text) => resolve('refused: ' + text));
    }))");
    const json payload = json::parse(answer, nullptr, false);
    ASSERT_TRUE(payload.is_object()) << answer;
    EXPECT_EQ(payload["status"], "ERROR");
    EXPECT_EQ(payload["error"], "relative URL without a base") << answer;
}

}  // namespace
}  // namespace mz::app
