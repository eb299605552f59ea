// The shell in its real window with its companion, while many of the page's operations wait on
// things outside the process: HTTP sends at a port that never answers and writes to the input of
// a program that never reads it. The companion's output still reaches the log, and the page's
// other calls, its HTTP client and the updater are still answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/main_loop.hpp"
#include "support/page.hpp"
#include "update/url.hpp"

namespace mz::app {
namespace {

using namespace std::chrono_literals;
using mz::testing::LoopbackHttp;
using mz::testing::Reply;
using mz::testing::SeenRequest;
using nlohmann::json;

constexpr std::string_view kTick = "[darevidar] darevidar stand-in: tick ";

// A bridge call whose promise settles with its answer, or with "no answer" after ten seconds:
// nothing that works takes that long, and a call held up for good must not hang the test.
constexpr std::string_view kTimedCall = R"(
    const timed = (module, cmd, fields) => Promise.race([
        call(module, cmd, fields).then((v) => ({ ok: v }), (e) => ({ error: String(e) })),
        new Promise((ok) => setTimeout(() => ok('no answer'), 10000)),
    ]);
)";

// The threads that carry the process's own name: those of the shell and of the test. WebKit's and
// GLib's threads have names of their own and come and go as the page works.
int own_threads() {
    const auto name_of = [](const std::filesystem::path& comm) {
        std::ifstream in(comm);
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string own = name_of("/proc/self/comm");
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (name_of(task.path() / "comm") == own) ++count;
    return count;
}

std::size_t ticks_logged(const mz::testing::LogCapture& log) {
    const auto records = log.records();
    return static_cast<std::size_t>(std::ranges::count_if(
        records, [](const std::string& r) { return r.find(kTick) != std::string::npos; }));
}

TEST(PageOperations, OperationsWaitingOutsideTheProcessHoldUpNothingElse) {
    const mz::testing::TempDir data{"mz-page-ops"};
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The shell's companion and the page's program both write a line every 20 ms and never read
    // their input.
    ::setenv("STANDIN_TICK_MS", "20", 1);
    const mz::testing::LogCapture log;
    const mz::testing::SilentPort silent;
    LoopbackHttp working([](const SeenRequest& r) {
        if (r.target.starts_with("/update/")) return Reply{.status = 204};
        return Reply{.body = "pong"};
    });
    auto built =
        Builder{}
            .manage<DarevidarProzess>()
            .setup(kSetupHook)
            .update_options(
                {.settings = {update::parse_url(working.url("/update/{{target}}"))->href, ""}})
            .build(generate_context());
    ASSERT_TRUE(built) << built.error().description;
    auto& app = **built;
    const auto in_page = [&](const std::string& body) {
        return mz::testing::run_in_page_until(app.web_view(),
                                              "if (!window.__MEDLUNE__) return null;" +
                                                  std::string(mz::testing::kBridgeCall) +
                                                  std::string(kTimedCall) + body,
                                              30s);
    };
    const auto answer_of = [&](const std::string& body) {
        return json::parse(in_page(body), nullptr, false);
    };
    ASSERT_TRUE(mz::testing::run_until([&] { return ticks_logged(log) > 0; }))
        << "the companion's output never reached the log";
    const int threads_before = own_threads();

    // 64 sends at the silent port, and 8 writes of more than a pipe holds to a program that
    // never reads: all of them wait for good.
    const std::string started = in_page(R"(
        window.__waiting = { sends: 0, writes: [] };
        const rid = await call('http', 'createClient', {});
        for (let i = 0; i < 64; ++i)
            call('http', 'send', { rid, method: 'GET', url: )" +
                                        json(silent.url("/never")).dump() + R"( })
                .finally(() => ++window.__waiting.sends);
        const events = id();
        window['_' + events] = () => {};
        const pid = await call('shell', 'spawn',
                               { program: 'binaries/darevidar', sidecar: true, onEvent: events });
        const buffer = new Array(128 * 1024).fill(119);
        for (let i = 0; i < 8; ++i)
            call('shell', 'stdinWrite', { pid, buffer }).then(
                () => window.__waiting.writes.push('written'),
                (e) => window.__waiting.writes.push(String(e)));
        window.__waiting.rid = rid;
        window.__waiting.pid = pid;
        return JSON.stringify({ rid, pid });)");
    const json ids = json::parse(started, nullptr, false);
    ASSERT_TRUE(ids.is_object()) << started;

    // The companion's output goes on reaching the log.
    const std::size_t ticks = ticks_logged(log);
    EXPECT_TRUE(mz::testing::run_until([&] { return ticks_logged(log) >= ticks + 5; }, 30s))
        << "the companion's output stopped at " << ticks << " lines";

    // A query, a send to a server that answers, and an update check are answered.
    EXPECT_EQ(answer_of("return JSON.stringify(await timed('app', 'version', {}));"),
              (json{{"ok", "0.2.7"}}));
    const json pong =
        answer_of("return JSON.stringify(await timed('http', 'send', { rid: " + ids["rid"].dump() +
                  ", method: 'GET', url: " + json(working.url("/ping")).dump() + " }));");
    ASSERT_TRUE(pong.contains("ok")) << pong;
    EXPECT_EQ(pong["ok"].value("status", 0), 200) << pong;
    EXPECT_EQ(pong["ok"].value("body", ""), "pong") << pong;
    const json update = answer_of(R"(
        return await new Promise((resolve) => {
            const handler = id();
            window['_' + handler] = (m) => resolve(JSON.stringify(m.payload));
            timed('event', 'listen', { event: 'update-status', handler })
                .then(() => timed('event', 'emit', { event: 'update-check', payload: null }));
            setTimeout(() => resolve('"no answer"'), 10000);
        });)");
    EXPECT_EQ(update.value("status", ""), "UPTODATE") << update;

    // A send with a time-out ends with its error at that time; the other sends wait on.
    const json timed_out = answer_of(
        "return JSON.stringify(await timed('http', 'send', { rid: " + ids["rid"].dump() +
        ", method: 'GET', timeout: 100, url: " + json(silent.url("/never")).dump() + " }));");
    EXPECT_TRUE(timed_out.value("error", "").starts_with("Timeout was reached")) << timed_out;
    EXPECT_EQ(in_page("return JSON.stringify(window.__waiting.sends);"), "0");
    EXPECT_EQ(in_page("return JSON.stringify(window.__waiting.writes);"), "[]");
    // A thread for each waiting send or write would show here; the program the page started
    // has three of the companion facility's.
    EXPECT_LT(own_threads() - threads_before, 16) << "threads before: " << threads_before;

    // Ending the program answers its writes, each once.
    EXPECT_EQ(answer_of("return JSON.stringify(await timed('shell', 'kill', { pid: " +
                        ids["pid"].dump() + " }));"),
              (json{{"ok", nullptr}}));
    ASSERT_TRUE(mz::testing::run_until(
        [&] { return in_page("return String(window.__waiting.writes.length);") == "8"; }));
    const json writes = answer_of("return JSON.stringify(window.__waiting.writes);");
    for (const auto& text : writes) {
        EXPECT_TRUE(text.get<std::string>().starts_with("cannot write to program " +
                                                        ids["pid"].dump() + ": "))
            << text;
    }

    // The shell's end waits for none of the sends that still wait.
    built->reset();
}

}  // namespace
}  // namespace mz::app
