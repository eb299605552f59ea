// The updater against servers that misbehave: silent, stalling, sending too much. The updater
// runs on a pool of the shell runtime's size, beside the page's HTTP client, as in the shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>

#include "ops/http_client.hpp"
#include "support.hpp"
#include "support/loopback_http.hpp"
#include "update/updater.hpp"
#include "update/url.hpp"

namespace mz::update {
namespace {

using namespace std::chrono_literals;
using mz::testing::LoopbackHttp;
using mz::testing::Reply;
using mz::testing::SeenRequest;
using nlohmann::json;
using testing::EventLog;
using testing::status_of;

// The tests start twice this many checks to show that waiting checks do not hold the pool's
// threads.
constexpr int kRuntimeThreads = 4;  // as the shell's runtime
// Long enough for any answer on a loaded machine, far below "never".
constexpr auto kPrompt = 10s;

using testing::error_status;
using testing::installer_script;
using testing::status;

// The process's peak resident size in bytes (VmHWM); `reset_peak` starts it again from now.
std::uint64_t peak_resident() {
    // The VmHWM line gives kB after padding, e.g. "VmHWM:   12345 kB": stoull skips the blanks and
    // stops at " kB", giving 12345 × 1024 bytes. The result is 0 if the line is missing.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class UpdaterNetworkTest : public ::testing::Test {
  protected:
    static constexpr std::string_view kEndpointPath = "/u/{{target}}-{{arch}}/{{current_version}}";
    // The path the endpoint template expands to for the running version 0.2.7 set in options().
    std::string check_target() const { return "/u/" + current_platform().key() + "/0.2.7"; }

    // Asks `at`, or the server an install test makes.
    Options options(const LoopbackHttp* at = nullptr) {
        Options o;
        // Without `at`, the endpoint stays empty; install_against fills it in once its server has
        // a port.
        if (at) o.settings.endpoint = parse_url(at->url(kEndpointPath))->href;
        o.settings.public_key = key.public_key_base64();
        o.running_version = "0.2.7";
        o.temp_root = temp_root;
        // "process-ended" is logged instead of the test process being ended.
        o.end_process = log.process_end();
        return o;
    }

    std::unique_ptr<Updater> make(Options o) {
        return std::make_unique<Updater>(pool.get_executor(), log.sink(), std::move(o));
    }

    // The statuses of the install, progress left out.
    std::vector<json> statuses() const {
        std::vector<json> out;
        for (const auto& e : log.events())
            if (e.name == "update-status") out.push_back(e.payload);
        return out;
    }
    std::size_t progress_events() const {
        auto events = log.events();
        return static_cast<std::size_t>(std::ranges::count_if(
            events, [](const auto& e) { return e.name == "update-download-progress"; }));
    }

    // Serves an offer whose package gets `package_reply`, then checks and installs.
    void install_against(const Reply& package_reply, Options o, std::string_view signed_bytes) {
        // The reply is copied; `server` is read when a request arrives, after the assignment, so
        // url("/pkg") has its port.
        server = std::make_unique<LoopbackHttp>([&, package_reply](const SeenRequest& r) {
            if (r.target == "/pkg") return package_reply;
            return Reply{.status = 200,
                         .body = json{{"version", "0.3.0"},
                                      {"url", server->url("/pkg")},
                                      {"signature", key.signature_base64(signed_bytes)}}
                                     .dump()};
        });
        o.settings.endpoint = parse_url(server->url(kEndpointPath))->href;
        updater = make(std::move(o));
        updater->check();
        // install() follows only after an offer: the first event must be update-available.
        ASSERT_TRUE(log.wait_for_answers(1));
        ASSERT_EQ(log.events().at(0).name, "update-available");
        updater->install();
        ASSERT_TRUE(log.wait_for_install_ends(1));
    }

    testing::TestKey key = testing::TestKey::generate();
    testing::TempDir temp;
    // temp is declared just before, so its folder exists when this initializer runs.
    std::filesystem::path temp_root = [this] {
        auto p = temp.path() / "tmp";
        std::filesystem::create_directories(p);
        return p;
    }();
    EventLog log;
    // Declared before server and updater, so the pool is destroyed after both.
    asio::thread_pool pool{kRuntimeThreads};
    std::unique_ptr<LoopbackHttp> server;
    std::unique_ptr<Updater> updater;  // before the server: its exchanges end first
};

TEST_F(UpdaterNetworkTest, SilentCheckServersLeaveTheRuntimeToEveryoneElse) {
    LoopbackHttp silent([](const SeenRequest&) { return Reply{.hang = true}; });
    LoopbackHttp working([this](const SeenRequest& r) {
        // A 204 on the check is what makes the second updater report UPTODATE.
        if (r.target == check_target()) return Reply{.status = 204};
        return Reply{.status = 200, .body = "pong"};
    });
    auto hanging = make(options(&silent));
    for (int i = 0; i < 2 * kRuntimeThreads; ++i) hanging->check();
    // All of them are out and waiting, twice as many as the runtime has workers.
    const auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (silent.requests() < 2 * kRuntimeThreads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // All eight checks are waiting at the server, more than the pool's four threads.
    ASSERT_EQ(silent.requests(), 2 * kRuntimeThreads);

    // The page's HTTP client shares the transfers' thread with the checks.
    auto page_call = std::make_shared<std::promise<ops::HttpResult>>();
    auto answer = page_call->get_future();
    ops::http_send({.url = working.url("/ping")},
                   [page_call](ops::HttpResult r) { page_call->set_value(std::move(r)); });
    // An answer within kPrompt shows the hanging checks block none of the threads this call needs.
    ASSERT_EQ(answer.wait_for(kPrompt), std::future_status::ready);
    auto response = answer.get();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "pong");

    // A second updater on the same pool and log; its answer must come while the eight checks still
    // hang.
    auto other = make(options(&working));
    other->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    // Only this answer: the silent checks still wait, as no time-out is set on a check.
    ASSERT_EQ(statuses(), (std::vector<json>{status("UPTODATE")}));
    // The log holds only this answer; none of the eight waiting checks has added an event.
    EXPECT_EQ(log.events().size(), 1u);
}

TEST_F(UpdaterNetworkTest, RedirectedChecksAndPackagesAreFollowed) {
    // The check is redirected with 302 and the package with 307; both must be followed for the
    // install to reach DOWNLOADED.
    const std::string package = testing::make_zip({{"setup.exe", installer_script()}});
    server = std::make_unique<LoopbackHttp>([&](const SeenRequest& r) {
        if (r.target == check_target())
            return Reply{.status = 302, .headers = {{"Location", "/moved/check"}}};
        if (r.target == "/moved/check")
            return Reply{.body = json{{"version", "0.3.0"},
                                      {"url", server->url("/pkg")},
                                      {"signature", key.signature_base64(package)}}
                                     .dump()};
        if (r.target == "/pkg")
            return Reply{.status = 307, .headers = {{"Location", "/moved/pkg"}}};
        if (r.target == "/moved/pkg") return Reply{.body = package};
        return Reply{.status = 404};
    });
    updater = make(options(server.get()));
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    ASSERT_EQ(log.events().at(0).name, "update-available");
    updater->install();
    ASSERT_TRUE(log.wait_for_install_ends(1));
    // The last event must be the end of the process, after both statuses.
    EXPECT_EQ(statuses(), (std::vector<json>{status("PENDING"), status("DOWNLOADED")}));
    EXPECT_EQ(log.events().back().name, "process-ended");
}

TEST_F(UpdaterNetworkTest, AStalledDownloadEndsInErrorAndLeavesNothing) {
    const std::string package = testing::make_zip({{"setup.exe", installer_script()}});
    struct Case {
        std::string name;
        Reply reply;
    };
    // A part of the package, then nothing; and a trickle slower than a byte a second.
    const Case cases[] = {
        {"no byte after the first 200 kB",
         {.body = std::string(200'000, 'x'), .announced_length = 1'000'000, .stall = true}},
        {"headers only", {.announced_length = 1'000'000, .stall = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty log; the updater and server are reset at its end, the
        // updater first.
        log.clear();
        Options o = options();
        // A one-second stall period makes both cases fail in about a second, and the expected text
        // names that period.
        o.stall_period = 1s;
        install_against(c.reply, std::move(o), package);
        auto seen = statuses();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], status("PENDING"));
        EXPECT_EQ(seen[1],
                  error_status("Updater API error: Operation too slow. Less than 1 bytes/sec "
                               "transferred the last 1 seconds"));
        // The partial download must be removed, not left under temp_root.
        EXPECT_TRUE(std::filesystem::is_empty(temp_root));
        updater.reset();
        server.reset();
    }
}

TEST_F(UpdaterNetworkTest, OversizeAnswersFailEarlyWithoutTheMemoryGrowing) {
    struct Case {
        std::string name;
        Reply reply;
        bool package;  // else the check's document
        std::uint64_t package_limit;
        std::string error;
    };
    // 256 << 20 is 268435456 bytes, far over the 16 MiB document limit. (1 << 30) + 1 is one byte
    // over the default package limit.
    const Case cases[] = {
        {"a document of 256 MiB of blanks, no length given",
         {.close_delimited = true, .filler = std::uint64_t{256} << 20},
         false,
         Limits{}.package,
         "Updater API error: the update document is larger than 16 MiB"},
        {"a document announced at 1.5 GB",
         {.announced_length = 1'500'000'000, .stall = true},
         false,
         Limits{}.package,
         "Updater API error: the update document is larger than 16 MiB"},
        {"a package announced one byte over 1 GiB",
         {.announced_length = (std::uint64_t{1} << 30) + 1, .stall = true},
         true,
         Limits{}.package,
         "Updater API error: the update package is larger than 1 GiB"},
        {"a package of 256 MiB, no length given, over a limit of 8 MiB",
         {.close_delimited = true, .filler = std::uint64_t{256} << 20},
         true,
         std::uint64_t{8} << 20,
         "Updater API error: the update package is larger than 8 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The peak is reset, then read, so the difference afterwards covers only this case.
        reset_peak();
        const std::uint64_t before = peak_resident();
        Options o = options();
        o.limits.package = c.package_limit;
        if (c.package) {
            // The signature covers "x" because the package fails on size and is never verified.
            install_against(c.reply, std::move(o), "x");
            EXPECT_EQ(statuses(), (std::vector<json>{status("PENDING"), error_status(c.error)}));
        } else {
            // Every target, the check included, gets this case's reply.
            server = std::make_unique<LoopbackHttp>([&](const SeenRequest&) { return c.reply; });
            o.settings.endpoint = parse_url(server->url(kEndpointPath))->href;
            updater = make(std::move(o));
            updater->check();
            ASSERT_TRUE(log.wait_for_answers(1));
            EXPECT_EQ(statuses(), (std::vector<json>{error_status(c.error)}));
            EXPECT_EQ(log.events().size(), 1u);
        }
        // The limit and what a string holding it may briefly take (more under a sanitizer's
        // shadow memory), half of what was sent.
        EXPECT_LT(peak_resident() - before, std::uint64_t{128} << 20);
        // No case may leave a file in temp_root.
        EXPECT_TRUE(std::filesystem::is_empty(temp_root));
        updater.reset();
        server.reset();
    }
}

TEST_F(UpdaterNetworkTest, AnAnnouncedPackageSizeFailsBeforeAnyByteIsTaken) {
    Options o = options();
    // The body has a length of 1001 against a limit of 1000, so the announced size fails before
    // any byte counts as progress.
    o.limits.package = 1000;
    install_against({.body = std::string(1001, 'x')}, std::move(o), "x");
    EXPECT_EQ(statuses(),
              (std::vector<json>{status("PENDING"),
                                 error_status("Updater API error: the update package is larger "
                                              "than 1000 bytes")}));
    EXPECT_EQ(progress_events(), 0u);
}

TEST_F(UpdaterNetworkTest, AZipPastTheUnpackLimitsIsRefusedWithNothingLeftBehind) {
    struct Case {
        std::string name;
        std::string package;
        UnpackLimits limits;
        std::string error;
    };
    // 600 << 10 is 614400 bytes. One entry fits 1 MiB (1048576); two come to 1228800.
    const std::string big(600 << 10, 'a');
    const Case cases[] = {
        {"two entries of 600 KiB over 1 MiB",
         testing::make_zip({{"a.bin", big}, {"setup.exe", installer_script()}, {"b.bin", big}}),
         {.total_bytes = 1 << 20},
         "Updater API error: the archive would unpack to more than the limit of 1 MiB"},
        {"four entries over three",
         testing::make_zip({{"setup.exe", installer_script()}, {"a", ""}, {"b", ""}, {"c", ""}}),
         {.entries = 3},
         "Updater API error: the archive has 4 entries, more than the limit of 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Options o = options();
        o.limits.unpack = c.limits;
        install_against({.body = c.package}, std::move(o), c.package);
        // DOWNLOADED comes before the unpack error: the package was signed as served, and its
        // limits are applied on unpacking.
        EXPECT_EQ(statuses(), (std::vector<json>{status("PENDING"), status("DOWNLOADED"),
                                                 error_status(c.error)}));
        EXPECT_TRUE(std::filesystem::is_empty(temp_root));
        updater.reset();
        server.reset();
    }
}

}  // namespace
}  // namespace mz::update
