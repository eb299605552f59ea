// The transfer layer on its own, against the loopback server: what reaches the callbacks for
// redirections, declined bodies, limits and failures, and that a stop ends what waits.
#include "transfer/transfer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "loopback_http.hpp"

namespace mz::transfer {
namespace {

using namespace std::chrono_literals;
using ops::testing::LoopbackHttp;
using ops::testing::Reply;
using ops::testing::SeenRequest;

using Result = std::expected<Response, Failure>;

// Starts one transfer and waits for its end.
Result run(Transfers& transfers, Request request, Handlers handlers = {}) {
    // The promise is shared because the handler is moved into the transfer and may still fire
    // after run returns on a timeout.
    auto done = std::make_shared<std::promise<Result>>();
    auto ended = done->get_future();
    handlers.on_done = [done](Result r) { done->set_value(std::move(r)); };
    transfers.start(std::move(request), std::move(handlers));
    // On a timeout, this Stopped failure is produced here, not by the transfer layer.
    if (ended.wait_for(30s) != std::future_status::ready)
        return std::unexpected(Failure{Failure::Kind::Stopped, "no end within 30 s"});
    return ended.get();
}

TEST(Transfer, TheFinalResponseReachesTheCallbacks) {
    LoopbackHttp server([](const SeenRequest& r) {
        if (r.target == "/moved")
            return Reply{.status = 302, .headers = {{"Location", "/here"}}, .body = "gone"};
        if (r.target == "/here") return Reply{.headers = {{"X-Kind", "final"}}, .body = "the body"};
        return Reply{.status = 404, .body = "not here"};
    });
    Transfers transfers;

    std::vector<Head> heads;
    std::string chunks;
    // /moved answers 302 to /here. The handlers must see only the final answer, because the
    // redirection's own head and its body "gone" are not delivered.
    auto followed = run(transfers, {.url = server.url("/moved"), .headers = {{"X-Ask", "1"}}},
                        {.on_head =
                             [&](const Head& h) {
                                 heads.push_back(h);
                                 return true;
                             },
                         .on_chunk =
                             [&](std::string_view c) {
                                 chunks += c;
                                 return true;
                             }});
    ASSERT_TRUE(followed) << followed.error().text;
    ASSERT_EQ(heads.size(), 1u);  // the redirection's head is not the answer's
    EXPECT_EQ(heads[0].status, 200);
    // 8 is the length of "the body".
    EXPECT_EQ(heads[0].content_length, 8u);
    EXPECT_EQ(heads[0].headers.front(), (std::pair<std::string, std::string>{"X-Kind", "final"}));
    EXPECT_EQ(chunks, "the body");
    EXPECT_TRUE(followed->body_read);
    EXPECT_EQ(followed->body, "");  // the chunks took it

    // Without an on_chunk handler, the body is collected into the response.
    auto kept = run(transfers, {.url = server.url("/here")});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "the body");

    // An on_head returning false declines the body. The transfer still succeeds, with the 404
    // head, body_read false and an empty body.
    auto declined = run(transfers, {.url = server.url("/missing")},
                        {.on_head = [](const Head& h) { return h.status < 400; }});
    ASSERT_TRUE(declined) << declined.error().text;
    EXPECT_EQ(declined->head.status, 404);
    EXPECT_FALSE(declined->body_read);
    EXPECT_EQ(declined->body, "");

    // With no redirection allowed, the 302 itself is the answer, body included.
    auto unfollowed = run(transfers, {.url = server.url("/moved"), .max_redirections = 0});
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->head.status, 302);
    EXPECT_EQ(unfollowed->body, "gone");
}

TEST(Transfer, LimitsAndFailuresHaveTheirKinds) {
    LoopbackHttp server([](const SeenRequest& r) {
        // The server stalls after the head, so this case can only end through the announced
        // length: 5000 bytes against a limit of 4999.
        if (r.target == "/announced") return Reply{.announced_length = 5000, .stall = true};
        // 100000 bytes with no length, ended by close; a 50000 limit can only be hit while the
        // bytes arrive.
        return Reply{.close_delimited = true, .filler = 100'000};
    });
    Transfers transfers;
    struct Case {
        std::string name;
        Request request;
        Failure::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"announced beyond the limit",
         {.url = server.url("/announced"), .max_body = 4999},
         Failure::Kind::BodyTooLarge,
         "the response body is larger than 4999 bytes"},
        {"received beyond the limit",
         {.url = server.url("/stream"), .max_body = 50'000},
         Failure::Kind::BodyTooLarge,
         "the response body is larger than 50000 bytes"},
        {"nobody listening",
         {.url = "http://127.0.0.1:" + std::to_string(LoopbackHttp::closed_port()) + "/"},
         Failure::Kind::Transport,
         ""},
        {"another scheme", {.url = "file:///etc/passwd"}, Failure::Kind::Transport, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(transfers, c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
        // Transport texts depend on the system, so they are only required to be non-empty.
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text, c.text);
        }
        EXPECT_FALSE(result.error().text.empty());
    }
    // An on_chunk returning false ends the transfer as Stopped, not BodyTooLarge or Transport.
    auto stopped = run(transfers, {.url = server.url("/stream")},
                       {.on_chunk = [](std::string_view) { return false; }});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Failure::Kind::Stopped);
}

TEST(Transfer, AStopEndsWaitingTransfersWithoutAnAnswer) {
    LoopbackHttp silent([](const SeenRequest&) { return Reply{.hang = true}; });
    std::atomic<int> answers = 0;
    {
        Transfers transfers;
        // Three transfers wait on the silent server, which never answers.
        for (int i = 0; i < 3; ++i)
            transfers.start({.url = silent.url("/")}, {.on_done = [&](Result) { ++answers; }});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (silent.requests() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(silent.requests(), 3);
        // After stop, no waiting transfer calls on_done, and the start that follows sends no
        // request.
        transfers.stop();
        transfers.start({.url = silent.url("/")}, {.on_done = [&](Result) { ++answers; }});
    }
    // The count is read after the Transfers are destroyed, so destruction must not call on_done
    // either.
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(silent.requests(), 3);
}

}  // namespace
}  // namespace mz::transfer
