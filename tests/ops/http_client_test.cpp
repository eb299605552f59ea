/*
 * Tests the asynchronous HTTP sender and its client registry against a loopback server whose
 * handler reflects the method, chosen request headers and body back into the response, so each
 * case can check what actually crossed the wire. Every send reports through a callback; answer_of
 * turns that callback into a value the test thread waits for, bounded by kPatience. The cases
 * cover request shaping, redirection limits, the allowed schemes, refusal of injected header or
 * method text, content decoding, connection errors, time-outs, connection reuse per client,
 * concurrent use, dropping a client mid-request and the response-body size limit.
 */
#include "ops/http_client.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/waits.hpp"

namespace mz::ops {
namespace {

using mz::testing::LoopbackHttp;
using mz::testing::Reply;
using mz::testing::SeenRequest;

// The answer of one send, waited for on the test's thread.
template <typename Send>
HttpResult answer_of(Send send) {
    // The promise is held by a shared_ptr captured in the callback, so if the wait below gives up,
    // the callback can still set the value later without touching a destroyed promise.
    auto answered = std::make_shared<std::promise<HttpResult>>();
    auto result = answered->get_future();
    send([answered](HttpResult r) { answered->set_value(std::move(r)); });
    // Gives up after kPatience with the error "no answer" rather than blocking the test forever;
    // the send may still finish afterwards, and its value is then never read.
    if (result.wait_for(mz::testing::kPatience) != std::future_status::ready)
        return std::unexpected(std::string("no answer"));
    return result.get();
}

// Blocking form of the library's sender; the two-argument qualified call inside picks the
// library's callback overload by its arguments, not this one.
HttpResult http_send(const HttpRequest& request) {
    return answer_of([&](HttpDone done) { ops::http_send(request, std::move(done)); });
}

// Routes the send through a registered client, so connection reuse and the unknown-id error of
// HttpClients apply.
HttpResult send(HttpClients& clients, HttpClientId id, const HttpRequest& request) {
    return answer_of([&](HttpDone done) { clients.send(id, request, std::move(done)); });
}

// Exact, case-sensitive match on the first header with that name; nullopt means absent, which the
// tests keep apart from a present header with an empty value.
std::optional<std::string> header(const HttpResponse& response, std::string_view name) {
    for (const auto& [n, v] : response.headers)
        if (n == name) return v;
    return std::nullopt;
}

// "decoded on arrival", gzipped.
const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\xc8\xcf\x53\x48"
    "\x2c\x2a\xca\x2c\x4b\xcc\x01\x00\x1a\x81\xdb\xaa\x12\x00\x00\x00",
    38);

// Echoes what it received, so that each test sees what went over the wire.
Reply echo(const SeenRequest& r) {
    // Answers with a body that is already gzip-encoded and reports back the Accept-Encoding the
    // client offered, so one request shows both what was offered and what was decoded.
    if (r.target == "/gzip")
        return {.headers = {{"Content-Encoding", "gzip"},
                            {"X-Encodings-Seen", r.header("accept-encoding")}},
                .body = kGzipped};
    // An error status with a header and no body; the client must treat it as a normal answer, not
    // as a failure.
    if (r.target == "/teapot") return {.status = 418, .headers = {{"X-Tea", "earl grey"}}};
    // The server never replies on this route, which is what the time-out tests rely on.
    if (r.target == "/hang") return {.hang = true};
    // Each hop redirects to the next lower number and /hop/0 to /echo, so /hop/2 needs three
    // redirections: /hop/1, /hop/0, then /echo. X-Hop marks every intermediate response.
    if (r.target.starts_with("/hop/")) {
        const int left = std::stoi(r.target.substr(5));
        const std::string next = left == 0 ? "/echo" : "/hop/" + std::to_string(left - 1);
        return {.status = 302, .headers = {{"Location", next}, {"X-Hop", "yes"}}};
    }
    // curl would follow to ftp on its own; the scope admits http and https only.
    if (r.target == "/to-ftp")
        return {.status = 302,
                .headers = {{"Location", "ftp://127.0.0.1:" +
                                             std::to_string(LoopbackHttp::closed_port()) + "/"}}};
    // Reports absent Content-Type and Content-Length as "none", so a missing header is told apart
    // from an empty or zero one; the body is the method, a newline, then the request body.
    return {.status = 200,
            .headers = {{"X-Method", r.method},
                        {"X-Probe-Seen", r.header("x-probe")},
                        {"X-Content-Type-Seen",
                         r.has_header("content-type") ? r.header("content-type") : "none"},
                        {"X-Length-Seen",
                         r.has_header("content-length") ? r.header("content-length") : "none"}},
            .body = r.method + "\n" + r.body};
}

// Every test gets its own server running echo, so request and connection counts start at zero.
class HttpClient : public ::testing::Test {
  protected:
    LoopbackHttp server_{echo};
};

struct ExchangeCase {
    const char* name;
    HttpRequest request;
    long status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> expected_headers;
};

// Among the cases: an empty method is sent as GET, a POST without a body still sends a
// Content-Length of 0 while GET and DELETE send none, and HEAD yields an empty body even though
// echo writes one.
TEST_F(HttpClient, ExchangesCarryMethodHeadersAndBody) {
    const std::string binary("\x00\x01\xfe\xff", 4);
    const ExchangeCase cases[] = {
        {"plain GET",
         {.method = "", .url = server_.url("/echo")},
         200,
         "GET\n",
         {{"X-Method", "GET"}, {"X-Content-Type-Seen", "none"}, {"X-Length-Seen", "none"}}},
        {"POST with a body and no type",
         {.method = "POST", .url = server_.url("/echo"), .body = "name=x"},
         200,
         "POST\nname=x",
         {{"X-Content-Type-Seen", "none"}, {"X-Length-Seen", "6"}}},
        {"PUT with binary bytes",
         {.method = "PUT",
          .url = server_.url("/echo"),
          .headers = {{"Content-Type", "application/octet-stream"}},
          .body = binary},
         200,
         "PUT\n" + binary,
         {{"X-Content-Type-Seen", "application/octet-stream"}, {"X-Length-Seen", "4"}}},
        {"POST without a body sends an empty one",
         {.method = "POST", .url = server_.url("/echo")},
         200,
         "POST\n",
         {{"X-Length-Seen", "0"}}},
        {"DELETE",
         {.method = "DELETE", .url = server_.url("/echo")},
         200,
         "DELETE\n",
         {{"X-Length-Seen", "none"}}},
        {"HEAD has no body",
         {.method = "HEAD", .url = server_.url("/echo")},
         200,
         "",
         {{"X-Method", "HEAD"}}},
        {"request header reaches the server",
         {.method = "GET", .url = server_.url("/echo"), .headers = {{"X-Probe", "abc 1"}}},
         200,
         "GET\n",
         {{"X-Probe-Seen", "abc 1"}}},
        {"empty header value",
         {.method = "GET", .url = server_.url("/echo"), .headers = {{"X-Probe", ""}}},
         200,
         "GET\n",
         {{"X-Probe-Seen", ""}}},
        {"error status is an answer",
         {.method = "GET", .url = server_.url("/teapot")},
         418,
         "",
         {{"X-Tea", "earl grey"}}},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = http_send(c.request);
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        // No case redirects, so the final URL must equal the requested one.
        EXPECT_EQ(response->url, c.request.url);
        for (const auto& [name, value] : c.expected_headers)
            EXPECT_EQ(header(*response, name), value) << name;
    }
}

TEST_F(HttpClient, RedirectionsAreFollowedWithinTheLimit) {
    // /hop/2 takes three redirections, within the default limit; the final URL is where they
    // ended.
    const auto followed = http_send({.method = "GET", .url = server_.url("/hop/2")});
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->url, server_.url("/echo"));
    // Only the last response's headers are the answer.
    EXPECT_EQ(header(*followed, "X-Hop"), std::nullopt);
    EXPECT_EQ(header(*followed, "X-Method"), "GET");

    // With a limit of 0 the first 302 is returned as the answer, Location and all, not as an
    // error.
    const auto not_followed =
        http_send({.method = "GET", .url = server_.url("/hop/0"), .max_redirections = 0});
    ASSERT_TRUE(not_followed.has_value()) << not_followed.error();
    EXPECT_EQ(not_followed->status, 302);
    EXPECT_EQ(header(*not_followed, "Location"), "/echo");

    // The same three-redirection chain under a limit of 2 fails with the reason naming the limit.
    const auto too_many =
        http_send({.method = "GET", .url = server_.url("/hop/2"), .max_redirections = 2});
    ASSERT_FALSE(too_many.has_value());
    EXPECT_NE(too_many.error().find("Maximum (2) redirects followed"), std::string::npos)
        << too_many.error();
}

TEST_F(HttpClient, OnlyHttpIsSpokenAlsoAfterARedirection) {
    // The ftp target is a closed port, so had the redirect been followed the error would be a
    // connection failure rather than "Unsupported protocol".
    const auto redirected = http_send({.method = "GET", .url = server_.url("/to-ftp")});
    ASSERT_FALSE(redirected.has_value());
    EXPECT_NE(redirected.error().find("Unsupported protocol"), std::string::npos)
        << redirected.error();
    const auto direct = http_send({.method = "GET", .url = "file:///etc/hostname"});
    ASSERT_FALSE(direct.has_value());
    EXPECT_NE(direct.error().find("Unsupported protocol"), std::string::npos) << direct.error();
}

// Each case must fail with the exact message and without contacting the server: a CR LF in a
// value, a space in a header name, and a method carrying a request line.
TEST_F(HttpClient, InjectedRequestTextIsRefusedBeforeAnythingIsSent) {
    const struct {
        HttpRequest request;
        const char* error;
    } cases[] = {
        {{.method = "GET", .url = server_.url("/echo"), .headers = {{"X-A", "1\r\nX-B: 2"}}},
         "invalid HTTP header: X-A"},
        {{.method = "GET", .url = server_.url("/echo"), .headers = {{"X A", "1"}}},
         "invalid HTTP header: X A"},
        {{.method = "GET /x HTTP/1.1\r\n", .url = server_.url("/echo")},
         "invalid HTTP method: GET /x HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        const auto response = http_send(c.request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(), c.error);
    }
    // Checked after all three cases, so none of them reached the server.
    EXPECT_EQ(server_.requests(), 0);
}

TEST_F(HttpClient, BodiesArriveDecodedAsInABrowser) {
    const auto response = http_send({.method = "GET", .url = server_.url("/gzip")});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body, "decoded on arrival");
    // Confirms gzip was offered in Accept-Encoding, which is why the server could send gzip at
    // all.
    EXPECT_NE(header(*response, "X-Encodings-Seen").value_or("").find("gzip"), std::string::npos);
}

// No fixture server is needed; the error must begin with the transfer library's reason and end
// with the system's reason and errno in parentheses, while the middle is not checked.
TEST(HttpClientErrors, ClosedPortNamesTheReason) {
    const int port = LoopbackHttp::closed_port();
    const auto response =
        http_send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().starts_with("Couldn't connect to server: ")) << response.error();
    EXPECT_TRUE(response.error().ends_with(" (Connection refused (os error 111))"))
        << response.error();
}

// A 200 ms limit against a route that never answers must end as an error instead of waiting out
// kPatience.
TEST_F(HttpClient, TimeoutEndsAnUnansweredRequest) {
    const auto response =
        http_send({.method = "GET", .url = server_.url("/hang"), .timeout_ms = 200});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().starts_with("Timeout was reached")) << response.error();
}

TEST_F(HttpClient, ClientsKeepTheirConnections) {
    HttpClients clients;
    const HttpClientId id = clients.create();
    // Three sequential sends on one client must all go over a single connection.
    for (int i = 0; i < 3; ++i) {
        const auto response = send(clients, id, {.method = "GET", .url = server_.url("/echo")});
        ASSERT_TRUE(response.has_value()) << response.error();
    }
    EXPECT_EQ(server_.connections(), 1);

    // A request without a client opens a connection of its own.
    ASSERT_TRUE(http_send({.method = "GET", .url = server_.url("/echo")}).has_value());
    // The one-off send opens its own connection, raising the count from 1 to 2.
    EXPECT_EQ(server_.connections(), 2);
}

TEST_F(HttpClient, ClientRegistryDropsAndRefusesUnknownIds) {
    HttpClients clients;
    const HttpClientId first = clients.create();
    const HttpClientId second = clients.create();
    // Ids are distinct; drop reports true only the first time for an id and false for a repeat.
    EXPECT_NE(first, second);
    EXPECT_TRUE(clients.drop(first));
    EXPECT_FALSE(clients.drop(first));
    // A send on a dropped id still calls back, with an error naming the id, and leaves the other
    // client usable.
    const auto gone = send(clients, first, {.method = "GET", .url = server_.url("/echo")});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "unknown HTTP client " + std::to_string(first));
    EXPECT_TRUE(send(clients, second, {.method = "GET", .url = server_.url("/echo")}).has_value());
}

// Four threads send 25 POSTs each on one client; every body "t-i" is unique, so a reply crossed
// between requests shows as a mismatch.
TEST_F(HttpClient, OneClientServesSeveralThreadsAtOnce) {
    HttpClients clients;
    const HttpClientId id = clients.create();
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string body = std::to_string(t) + "-" + std::to_string(i);
                const auto r = send(clients, id,
                                    {.method = "POST", .url = server_.url("/echo"), .body = body});
                // Each thread writes only its own slot of failures, so the counters need no lock
                // until after join.
                if (!r || r->body != "POST\n" + body) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // All 100 requests must have reached the server, none lost or merged.
    EXPECT_EQ(server_.requests(), kThreads * kEach);
    // The connections are reused across the threads rather than one per request.
    EXPECT_LE(server_.connections(), kThreads);
}

// The threads of this process, from the kernel's count.
int thread_count() {
    // Reads the kernel's own count from /proc/self/status; returns -1 if the Threads line is not
    // found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(HttpClient, WaitingSendsCostNoThreadAndHoldUpNoOtherSend) {
    mz::testing::SilentPort silent;
    HttpClients clients;
    const HttpClientId id = clients.create();
    // A first send before counting lets any threads the client starts on first use exist already,
    // so they do not count as growth.
    ASSERT_TRUE(send(clients, id, {.method = "GET", .url = server_.url("/echo")}).has_value());
    const int threads_before = thread_count();

    // Kept alive beyond the test: the waiting sends end only with the silent port.
    std::shared_ptr<std::atomic<int>> waiting_answers = std::make_shared<std::atomic<int>>(0);
    constexpr int kWaiting = 64;
    // 64 sends to a port that never answers and have no time-out, so they stay pending for the
    // rest of the test.
    for (int i = 0; i < kWaiting; ++i)
        clients.send(id, {.method = "GET", .url = silent.url("/never")},
                     [waiting_answers](HttpResult) { ++*waiting_answers; });

    // Started after all of them, answered while they all still wait.
    const auto working = send(clients, id, {.method = "GET", .url = server_.url("/echo")});
    ASSERT_TRUE(working.has_value()) << working.error();
    EXPECT_EQ(working->body, "GET\n");
    // A time-out ends its own send at its time, the others wait on.
    const auto timed =
        send(clients, id, {.method = "GET", .url = silent.url("/never"), .timeout_ms = 100});
    ASSERT_FALSE(timed.has_value());
    EXPECT_TRUE(timed.error().starts_with("Timeout was reached")) << timed.error();
    // The 100 ms time-out ended only its own send; none of the 64 has been answered.
    EXPECT_EQ(waiting_answers->load(), 0);
    // A thread per waiting send would show here; the loopback server's own threads may add one.
    EXPECT_LT(thread_count() - threads_before, 4) << "threads before: " << threads_before;
}

TEST_F(HttpClient, DroppedClientLetsItsSendsUnderWayComplete) {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // This server's handler blocks every request until open is set, so a request can be held in
    // flight on purpose.
    LoopbackHttp gate([&](const SeenRequest&) {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        return Reply{.body = "through"};
    });
    HttpClients clients;
    const HttpClientId id = clients.create();
    auto answered = std::make_shared<std::promise<HttpResult>>();
    auto result = answered->get_future();
    clients.send(id, {.method = "GET", .url = gate.url("/slow")},
                 [answered](HttpResult r) { answered->set_value(std::move(r)); });
    // Waits until the server holds the request, so the drop below happens while the send is under
    // way.
    ASSERT_TRUE(mz::testing::eventually([&] { return gate.requests() == 1; }));
    EXPECT_TRUE(clients.drop(id));
    {
        const std::lock_guard guard(mutex);
        // Set under the mutex so the handler's wait predicate sees it; notify follows after the
        // lock is released.
        open = true;
    }
    opened.notify_all();
    // The send begun before the drop must still deliver the server's body.
    ASSERT_EQ(result.wait_for(mz::testing::kPatience), std::future_status::ready);
    const HttpResult response = result.get();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body, "through");
}

// `size` bytes of the letter x, Brotli-compressed as it streams, without holding them all.
std::string brotli_of(std::uint64_t size) {
    using Encoder = std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)>;
    Encoder encoder(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr),
                    &BrotliEncoderDestroyInstance);
    // Quality 0 keeps compressing hundreds of megabytes quick; the output stays small since the
    // input is one repeated letter.
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 0);
    const std::string chunk(1 << 20, 'x');
    std::string out;
    std::uint8_t buffer[1 << 16];
    // Each pass fills the 64 KiB buffer and appends what was written; it loops until the input is
    // used up and no output is pending, and on FINISH until the stream is marked finished.
    const auto pump = [&](BrotliEncoderOperation operation, std::string_view input) {
        std::size_t in_left = input.size();
        const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
        do {
            std::size_t out_left = sizeof buffer;
            std::uint8_t* next = buffer;
            BrotliEncoderCompressStream(encoder.get(), operation, &in_left, &in, &out_left, &next,
                                        nullptr);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
        } while (in_left > 0 || BrotliEncoderHasMoreOutput(encoder.get()) ||
                 (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder.get())));
    };
    for (std::uint64_t left = size; left > 0;) {
        // Input goes in 1 MiB pieces, the last one shorter: a size of 2^20 + 1 gives one full
        // piece and then one byte.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        pump(BROTLI_OPERATION_PROCESS, std::string_view(chunk).substr(0, n));
        left -= n;
    }
    pump(BROTLI_OPERATION_FINISH, {});
    return out;
}

TEST(HttpClientLimit, BodiesUpToTheLimitArriveAndLargerOnesAreRefused) {
    constexpr std::uint64_t kLimit = kMaxResponseBody;
    const std::string refused = "the response body is larger than 268435456 bytes";
    // Compressed once before the server starts, so the handler only returns the stored bytes.
    const std::string compressed_over = brotli_of(kLimit + 1);
    LoopbackHttp server([&](const SeenRequest& r) -> Reply {
        // The three filler routes differ only in size and close_delimited; the fallback route
        // serves the compressed body that decodes to one byte over the limit.
        if (r.target == "/at-limit") return {.filler = kLimit};
        if (r.target == "/announced-over") return {.filler = kLimit + 1};
        if (r.target == "/received-over") return {.close_delimited = true, .filler = kLimit + 1};
        return {.headers = {{"Content-Encoding", "br"}}, .body = compressed_over};
    });
    const struct {
        const char* path;
        std::optional<std::uint64_t> size;  // nullopt: refused
    } cases[] = {
        {"/at-limit", kLimit},
        {"/announced-over", std::nullopt},
        {"/received-over", std::nullopt},
        {"/decoded-over", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = http_send({.method = "GET", .url = server.url(c.path)});
        if (c.size) {
            ASSERT_TRUE(response.has_value()) << response.error();
            EXPECT_EQ(response->body.size(), *c.size);
            // Exactly the limit arrives in full, and every byte is a space.
            EXPECT_EQ(response->body.find_first_not_of(' '), std::string::npos);
        } else {
            ASSERT_FALSE(response.has_value());
            // Every way of going over the limit yields the same message, whether the excess was
            // announced, received or produced by decoding.
            EXPECT_EQ(response.error(), refused);
        }
    }
}

}  // namespace
}  // namespace mz::ops
