#include "ops/http_client.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string_view>

#include "transfer/transfer.hpp"

namespace mz::ops {

namespace {

constexpr std::string_view kUnknownClient = "unknown HTTP client {}";
constexpr std::string_view kBadMethod = "invalid HTTP method: {}";
constexpr std::string_view kBadHeader = "invalid HTTP header: {}";
constexpr std::string_view kTransferFailed = "{}: {}";
constexpr std::string_view kSystemReason = " ({} (os error {}))";
constexpr long kDefaultRedirections = 20;

// RFC 9110 token characters: a method outside them would smuggle text into the request line.
bool is_token(std::string_view text) {
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || kExtra.find(c) != std::string_view::npos)) return false;
    }
    return true;
}

// A line break or NUL in a header would let the page write headers or requests of its own.
bool is_header_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Every request of the page goes through one transfer thread, which answers it.
transfer::Transfers& page_transfers() {
    static transfer::Transfers transfers;
    return transfers;
}

// curl's own words, with the operating system's reason where a system call failed (a refused
// or unreachable connection), which curl leaves out of its text.
std::string transfer_error(const transfer::Failure& failure) {
    if (failure.kind != transfer::Failure::Kind::Transport) return failure.text;
    std::string text = failure.detail.empty() ? failure.reason
                                              : fmt::format(fmt::runtime(kTransferFailed),
                                                            failure.reason, failure.detail);
    if (failure.os_error != 0)
        text += fmt::format(fmt::runtime(kSystemReason),
                            std::strerror(static_cast<int>(failure.os_error)), failure.os_error);
    return text;
}

void perform(std::shared_ptr<transfer::Pool> pool, const HttpRequest& request, HttpDone done) {
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (!is_token(method))
        return done(std::unexpected(fmt::format(fmt::runtime(kBadMethod), method)));
    for (const auto& [name, value] : request.headers)
        if (!is_token(name) || !is_header_value(value))
            return done(std::unexpected(fmt::format(fmt::runtime(kBadHeader), name)));

    // Like fetch(): these methods always carry a body, if need be an empty one.
    const bool with_body = request.body || method == "POST" || method == "PUT" || method == "PATCH";
    transfer::Handlers handlers;
    handlers.on_done =
        [done = std::move(done)](std::expected<transfer::Response, transfer::Failure> result) {
            if (!result) return done(std::unexpected(transfer_error(result.error())));
            done(HttpResponse{.status = result->head.status,
                              .url = std::move(result->url),
                              .headers = std::move(result->head.headers),
                              .body = std::move(result->body)});
        };
    page_transfers().start(
        {
            .method = method,
            .url = request.url,
            .headers = request.headers,
            .body =
                with_body ? std::optional<std::string>(request.body.value_or("")) : std::nullopt,
            .max_redirections = request.max_redirections.value_or(kDefaultRedirections),
            .low_speed = std::nullopt,
            .timeout = request.timeout_ms
                           ? std::optional<std::chrono::milliseconds>(*request.timeout_ms)
                           : std::nullopt,
            .max_body = kMaxResponseBody,
            // Like fetch(): every encoding curl knows is offered and the body arrives decoded.
            .decode_content = true,
            .pool = std::move(pool),
        },
        std::move(handlers));
}

}  // namespace

// One client: the connections, name lookups and TLS sessions of the requests sent through it.
// Any thread.
class HttpClients::Client {
  public:
    void send(const HttpRequest& request, HttpDone done) {
        perform(pool_, request, std::move(done));
    }

  private:
    std::shared_ptr<transfer::Pool> pool_ = transfer::make_pool();
};

void http_send(const HttpRequest& request, HttpDone done) {
    // A pool of its own, let go with the answer: nothing is kept for a later request.
    perform(transfer::make_pool(), request, std::move(done));
}

HttpClients::HttpClients() = default;
HttpClients::~HttpClients() = default;

HttpClientId HttpClients::create() {
    auto client = std::make_shared<Client>();
    const std::lock_guard guard(mutex_);
    const HttpClientId id = next_++;
    clients_.emplace(id, std::move(client));
    return id;
}

bool HttpClients::drop(HttpClientId id) {
    std::shared_ptr<Client> gone;
    {
        const std::lock_guard guard(mutex_);
        const auto it = clients_.find(id);
        if (it == clients_.end()) return false;
        gone = std::move(it->second);
        clients_.erase(it);
    }
    return true;
}

void HttpClients::send(HttpClientId id, const HttpRequest& request, HttpDone done) {
    std::shared_ptr<Client> client;
    {
        const std::lock_guard guard(mutex_);
        const auto it = clients_.find(id);
        if (it != clients_.end()) client = it->second;
    }
    if (!client) return done(std::unexpected(fmt::format(fmt::runtime(kUnknownClient), id)));
    // The transfer holds the client's pool, so a drop while it runs lets it complete.
    client->send(request, std::move(done));
}

}  // namespace mz::ops
