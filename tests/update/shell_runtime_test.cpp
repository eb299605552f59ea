// The shell in its real window, its update endpoint a server that accepts and never answers: the
// page's update checks wait there while its HTTP client calls, which share the runtime with the
// updater, are answered as fast as ever.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell.hpp"
#include "loopback_http.hpp"
#include "page_script.hpp"
#include "update/url.hpp"

namespace mz::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ops::testing::LoopbackHttp;
using ops::testing::Reply;
using ops::testing::SeenRequest;

// Posts a call as the page's bridge module does; the promise settles with its answer, or with
// "no answer" after ten seconds (the page's client answers in milliseconds).
constexpr std::string_view kCall = R"(
    const id = () => (Math.random() * 2 ** 32) >>> 0;
    const call = (module, cmd, fields) => Promise.race([
        new Promise((ok, fail) => {
            const yes = id(), no = id();
            const done = (f) => (v) => { delete window['_' + yes]; delete window['_' + no]; f(v); };
            window['_' + yes] = done(ok);
            window['_' + no] = done(fail);
            window.__MEDLUNE__.post(Object.assign({}, fields, { cmd, callback: yes, error: no, __module: module }));
        }),
        new Promise((ok) => setTimeout(() => ok('no answer'), 10000)),
    ]);
)";

TEST(ShellRuntime, SilentUpdateChecksLeaveThePagesHttpClientAnswering) {
    const std::filesystem::path data = std::filesystem::temp_directory_path() /
                                       ("mz-update-runtime-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    LoopbackHttp silent([](const SeenRequest&) { return Reply{.hang = true}; });
    LoopbackHttp working([](const SeenRequest&) { return Reply{.body = "pong"}; });
    auto built = Builder{}
                     .manage<DarevidarProzess>()
                     .update_options(
                         {.settings = {update::parse_url(silent.url("/u/{{target}}"))->href, ""}})
                     .build(generate_context());
    ASSERT_TRUE(built) << built.error().description;
    auto& app = **built;
    auto in_page = [&](const std::string& body) {
        std::string value;
        for (int tries = 0; tries < 600; ++tries) {
            value = testing::run_in_page(app.web_view(), "if (!window.__MEDLUNE__) return null;" +
                                                             std::string(kCall) + body);
            if (!value.empty() && !value.starts_with("error: ")) break;
            g_usleep(50'000);  // the page or its bridge is not up yet
        }
        return value;
    };

    // Twice as many checks as the runtime has workers, all waiting at the silent server.
    EXPECT_EQ(in_page(R"(for (let i = 0; i < 8; ++i)
                             await call('event', 'emit', { event: 'update-check', payload: null });
                         return 'sent';)"),
              "sent");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (silent.requests() < 8 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    // The interface's own check at its start may be among them.
    ASSERT_GE(silent.requests(), 8);

    const json answer = json::parse(in_page(R"(
        const rid = await call('http', 'createClient', {});
        const response = await call('http', 'send', { rid, method: 'GET', url: )" +
                                            json(working.url("/ping")).dump() + R"( });
        return JSON.stringify(response);)"),
                                    nullptr, false);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer.value("status", 0), 200) << answer;
    built->reset();
    std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace mz::app
