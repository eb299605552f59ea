// The transfer layer on its own, against the loopback server: what reaches the callbacks for
// redirections, declined bodies, limits and failures, and that a stop ends what waits.
#include "transfer/transfer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "support/loopback_http.hpp"

namespace mz::transfer {
namespace {

using namespace std::chrono_literals;
using mz::testing::LoopbackHttp;
using mz::testing::Reply;
using mz::testing::SeenRequest;

using Result = std::expected<Response, Failure>;

// Starts one transfer and waits for its end.
Result run(Transfers& transfers, Request request, Handlers handlers = {}) {
    // The promise lives in a shared_ptr held by the handler, so an on_done that arrives after the
    // 30 s wait has given up still has a promise to fill.
    auto done = std::make_shared<std::promise<Result>>();
    auto ended = done->get_future();
    handlers.on_done = [done](Result r) { done->set_value(std::move(r)); };
    transfers.start(std::move(request), std::move(handlers));
    // A transfer that never ends is reported as Stopped with its own text, instead of blocking the
    // test until the CTest timeout.
    if (ended.wait_for(30s) != std::future_status::ready)
        return std::unexpected(Failure{Failure::Kind::Stopped, "no end within 30 s"});
    return ended.get();
}

// Covers where a body can end up: taken by on_chunk, kept in the response, left unread after
// on_head declines, or, with following off, the redirection's own body.
TEST(Transfer, TheFinalResponseReachesTheCallbacks) {
    // /moved answers 302 pointing to /here, so by default the transfer makes two requests and
    // reports only the second.
    LoopbackHttp server([](const SeenRequest& r) {
        if (r.target == "/moved")
            return Reply{.status = 302, .headers = {{"Location", "/here"}}, .body = "gone"};
        if (r.target == "/here") return Reply{.headers = {{"X-Kind", "final"}}, .body = "the body"};
        return Reply{.status = 404, .body = "not here"};
    });
    Transfers transfers;

    std::vector<Head> heads;
    std::string chunks;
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
    // 8 is the length of the body from /here, taken from the final response and not from the
    // redirection's 4-byte body.
    EXPECT_EQ(heads[0].content_length, 8u);
    EXPECT_EQ(heads[0].headers.front(), (std::pair<std::string, std::string>{"X-Kind", "final"}));
    EXPECT_EQ(chunks, "the body");
    EXPECT_TRUE(followed->body_read);
    EXPECT_EQ(followed->body, "");  // the chunks took it

    // Without on_chunk the body is collected into the response instead.
    auto kept = run(transfers, {.url = server.url("/here")});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "the body");

    // An on_head that returns false for a 404 still ends in a successful result: the head is
    // reported and the body is never read.
    auto declined = run(transfers, {.url = server.url("/missing")},
                        {.on_head = [](const Head& h) { return h.status < 400; }});
    ASSERT_TRUE(declined) << declined.error().text;
    EXPECT_EQ(declined->head.status, 404);
    EXPECT_FALSE(declined->body_read);
    EXPECT_EQ(declined->body, "");

    // With max_redirections at 0 the 302 itself is the answer, its body included.
    auto unfollowed = run(transfers, {.url = server.url("/moved"), .max_redirections = 0});
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->head.status, 302);
    EXPECT_EQ(unfollowed->body, "gone");
}

// Each case must fail with its kind and with some non-empty text; where a text is given, it must
// also match exactly.
TEST(Transfer, LimitsAndFailuresHaveTheirKinds) {
    LoopbackHttp server([](const SeenRequest& r) {
        // /announced announces 5000 bytes and then stalls, so only the announced length can trip
        // the 4999 limit. /stream sends no length and pushes 100000 bytes until it closes, so only
        // counting the received bytes can trip the 50000 limit.
        if (r.target == "/announced") return Reply{.announced_length = 5000, .stall = true};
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
        // An empty expected text leaves the message unpinned; it is only required to exist below.
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().text, c.text);
        }
        EXPECT_FALSE(result.error().text.empty());
    }
    // A chunk callback that returns false ends the transfer with Stopped through on_done, unlike
    // stop(), which in the next test ends transfers without calling it.
    auto stopped = run(transfers, {.url = server.url("/stream")},
                       {.on_chunk = [](std::string_view) { return false; }});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Failure::Kind::Stopped);
}

// After stop(), neither the three transfers in flight nor a transfer started later reach on_done,
// and the later one sends no request. answers is read after Transfers is destroyed, so its
// destruction calls no on_done either.
TEST(Transfer, AStopEndsWaitingTransfersWithoutAnAnswer) {
    LoopbackHttp silent([](const SeenRequest&) { return Reply{.hang = true}; });
    std::atomic<int> answers = 0;
    {
        Transfers transfers;
        for (int i = 0; i < 3; ++i)
            transfers.start({.url = silent.url("/")}, {.on_done = [&](Result) { ++answers; }});
        // Waits until the server has seen all three requests, so that the stop hits transfers
        // waiting for an answer rather than ones not yet sent.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (silent.requests() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(silent.requests(), 3);
        transfers.stop();
        transfers.start({.url = silent.url("/")}, {.on_done = [&](Result) { ++answers; }});
    }
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(silent.requests(), 3);
}

// Reports in its answer what reached it, so that a test sees what went over the wire.
Reply what_was_sent(const SeenRequest& r) {
    // An absent header reads as none, kept apart from an empty value, which the X-Empty case
    // expects to arrive as an empty string.
    const auto seen = [&r](std::string_view name) {
        return r.has_header(name) ? r.header(name) : std::string("none");
    };
    return {.headers = {{"X-Method", r.method},
                        {"X-Type", seen("content-type")},
                        {"X-Length", seen("content-length")},
                        {"X-Expect", seen("expect")},
                        {"X-Empty", seen("x-empty")},
                        {"X-Encodings", seen("accept-encoding")}},
            .body = r.body};
}

// Exact, case-sensitive match on the first header with that name. absent differs from
// what_was_sent's none, so a reply header that is missing can be told apart from a request header
// that was not sent.
std::string header_of(const Response& response, std::string_view name) {
    for (const auto& [n, v] : response.head.headers)
        if (n == name) return v;
    return "absent";
}

TEST(Transfer, MethodsBodiesAndHeadersGoOutAsGiven) {
    LoopbackHttp server(what_was_sent);
    Transfers transfers;
    // Built with an explicit length so that the leading NUL byte stays part of the string.
    const std::string binary("\x00\x01\xfe\xff", 4);
    // Past the size at which curl would announce an Expect and wait for a 100 Continue.
    const std::string large(1'100'000, 'x');
    // Each case lists only the echoed headers that matter. A method left out goes as GET, a body
    // set to an empty string is still sent with length 0, a GET may carry a body, and no
    // Content-Type or Expect is added on the caller's behalf.
    struct Case {
        std::string name;
        Request request;
        std::vector<std::pair<std::string, std::string>> seen;
        std::string body;
    };
    const Case cases[] = {
        {"no method is a GET without a body",
         {.url = server.url("/")},
         {{"X-Method", "GET"}, {"X-Length", "none"}, {"X-Type", "none"}},
         ""},
        {"a body gets no form type and no Expect",
         {.method = "POST", .url = server.url("/"), .body = "a=1"},
         {{"X-Method", "POST"}, {"X-Type", "none"}, {"X-Expect", "none"}, {"X-Length", "3"}},
         "a=1"},
        {"a large body is sent at once",
         {.method = "POST", .url = server.url("/"), .body = large},
         {{"X-Expect", "none"}, {"X-Length", "1100000"}},
         large},
        {"the caller's type and binary bytes",
         {.method = "PUT",
          .url = server.url("/"),
          .headers = {{"Content-Type", "application/octet-stream"}},
          .body = binary},
         {{"X-Method", "PUT"}, {"X-Type", "application/octet-stream"}, {"X-Length", "4"}},
         binary},
        {"an empty body is still a body",
         {.method = "PATCH", .url = server.url("/"), .body = ""},
         {{"X-Method", "PATCH"}, {"X-Length", "0"}},
         ""},
        {"any method with a body",
         {.method = "GET", .url = server.url("/"), .body = "q"},
         {{"X-Method", "GET"}, {"X-Length", "1"}},
         "q"},
        {"a method of its own without a body",
         {.method = "DELETE", .url = server.url("/")},
         {{"X-Method", "DELETE"}, {"X-Length", "none"}},
         ""},
        {"HEAD reads no body",
         {.method = "HEAD", .url = server.url("/")},
         {{"X-Method", "HEAD"}},
         ""},
        {"an empty header value is sent",
         {.url = server.url("/"), .headers = {{"X-Empty", ""}}},
         {{"X-Empty", ""}},
         ""},
        {"nothing is offered to decode unless asked",
         {.url = server.url("/")},
         {{"X-Encodings", "none"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // perform runs one transfer and returns its result on this thread.
        auto result = transfers.perform(c.request);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->head.status, 200);
        // body_read holds for HEAD as well; its body is empty.
        EXPECT_TRUE(result->body_read);
        EXPECT_EQ(result->body, c.body);
        for (const auto& [name, value] : c.seen) EXPECT_EQ(header_of(*result, name), value) << name;
    }
}

// With decode_content the body arrives decoded and gzip is offered in Accept-Encoding, yet
// content_length stays at the 38 encoded bytes; without it the bytes arrive as sent. The response
// url is the address reached after redirections.
TEST(Transfer, DecodingTimeOutsAndTheFinalAddress) {
    // "decoded on arrival", gzipped.
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\xc8\xcf\x53\x48"
        "\x2c\x2a\xca\x2c\x4b\xcc\x01\x00\x1a\x81\xdb\xaa\x12\x00\x00\x00",
        38);
    LoopbackHttp server([&](const SeenRequest& r) {
        if (r.target == "/gzip")
            return Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped};
        if (r.target == "/moved") return Reply{.status = 301, .headers = {{"Location", "/here"}}};
        if (r.target == "/hang") return Reply{.hang = true};
        return what_was_sent(r);
    });
    Transfers transfers;

    auto decoded = transfers.perform({.url = server.url("/gzip"), .decode_content = true});
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->body, "decoded on arrival");
    EXPECT_EQ(decoded->head.content_length, gzipped.size());
    auto offered = transfers.perform({.url = server.url("/"), .decode_content = true});
    ASSERT_TRUE(offered);
    EXPECT_NE(header_of(*offered, "X-Encodings").find("gzip"), std::string::npos);
    auto raw = transfers.perform({.url = server.url("/gzip")});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->body, gzipped);

    auto moved = transfers.perform({.url = server.url("/moved")});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->url, server.url("/here"));
    auto direct = transfers.perform({.url = server.url("/here")});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->url, server.url("/here"));

    const auto began = std::chrono::steady_clock::now();
    // The server never answers /hang, so only the 200 ms timeout ends it: a Transport failure that
    // comes no sooner than 200 ms.
    auto late = transfers.perform({.url = server.url("/hang"), .timeout = 200ms});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Failure::Kind::Transport);
    EXPECT_EQ(late.error().reason, "Timeout was reached");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
}

// A refused connection keeps its parts apart: a short reason, a detail that names the port, that
// same detail as the text, and the errno in os_error.
TEST(Transfer, TransportFailuresKeepTheirParts) {
    Transfers transfers;
    // closed_port gives a port where no one listens, so the connection is refused.
    const int port = LoopbackHttp::closed_port();
    auto refused = transfers.perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(refused);
    const Failure& failure = refused.error();
    EXPECT_EQ(failure.kind, Failure::Kind::Transport);
    EXPECT_EQ(failure.reason, "Couldn't connect to server");
    EXPECT_NE(failure.detail.find(std::to_string(port)), std::string::npos) << failure.detail;
    EXPECT_EQ(failure.text, failure.detail);
    EXPECT_EQ(failure.os_error, ECONNREFUSED);
}

// The server counts connections. Two transfers in one pool share one connection and another pool
// opens its own. Transfers with no pool share one among themselves, making 3, and the first pool's
// connection is still reused after all of these.
TEST(Transfer, PoolsKeepTheirConnectionsApart) {
    LoopbackHttp server(what_was_sent);
    Transfers transfers;
    const auto first = make_pool();
    const auto second = make_pool();
    const auto through = [&](std::shared_ptr<Pool> pool) {
        auto result = transfers.perform({.url = server.url("/"), .pool = std::move(pool)});
        ASSERT_TRUE(result) << result.error().text;
    };
    through(first);
    through(first);
    EXPECT_EQ(server.connections(), 1);
    through(second);
    EXPECT_EQ(server.connections(), 2);
    through(nullptr);
    through(nullptr);
    EXPECT_EQ(server.connections(), 3);
    through(first);  // still open in its pool
    EXPECT_EQ(server.connections(), 3);
}

TEST(Transfer, PerformWaitsUntilTheTransfersStop) {
    LoopbackHttp silent([](const SeenRequest&) { return Reply{.hang = true}; });
    Transfers transfers;
    std::promise<Result> waited;
    // perform blocks, so it runs on its own thread while this thread waits for the request to
    // arrive and then stops the transfers.
    std::thread caller([&] { waited.set_value(transfers.perform({.url = silent.url("/")})); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (silent.requests() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(silent.requests(), 1);
    // Stopping ends the blocked perform with Stopped. After that perform returns Stopped at once,
    // and the server still counts only one request.
    transfers.stop();
    caller.join();
    auto ended = waited.get_future().get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, Failure::Kind::Stopped);
    // Once stopped, nothing more is sent and nobody waits.
    auto later = transfers.perform({.url = silent.url("/")});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, Failure::Kind::Stopped);
    EXPECT_EQ(silent.requests(), 1);
}

}  // namespace
}  // namespace mz::transfer
