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
#include "support/files.hpp"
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

// A bridge call whose promise settles with its answer, or with "no answer" after ten seconds
// (the page's client answers in milliseconds).
constexpr std::string_view kTimedCall = R"(
    const timed = (module, cmd, fields) => Promise.race([
        call(module, cmd, fields),
        new Promise((ok) => setTimeout(() => ok('no answer'), 10000)),
    ]);
)";

TEST(ShellRuntime, SilentUpdateChecksLeaveThePagesHttpClientAnswering) {
    const mz::testing::TempDir data{"mz-update-runtime"};
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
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
        return mz::testing::run_in_page_until(app.web_view(),
                                              "if (!window.__MEDLUNE__) return null;" +
                                                  std::string(mz::testing::kBridgeCall) +
                                                  std::string(kTimedCall) + body,
                                              30s);
    };

    // Twice as many checks as the runtime has workers, all waiting at the silent server.
    EXPECT_EQ(in_page(R"(for (let i = 0; i < 8; ++i)
                             await timed('event', 'emit', { event: 'update-check', payload: null });
                         return 'sent';)"),
              "sent");
    mz::testing::run_until([&] { return silent.requests() >= 8; }, 10s);
    // The interface's own check at its start may be among them.
    ASSERT_GE(silent.requests(), 8);

    const json answer = json::parse(in_page(R"(
        const rid = await timed('http', 'createClient', {});
        const response = await timed('http', 'send', { rid, method: 'GET', url: )" +
                                            json(working.url("/ping")).dump() + R"( });
        return JSON.stringify(response);)"),
                                    nullptr, false);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer.value("status", 0), 200) << answer;
    built->reset();
}

}  // namespace
}  // namespace mz::app
