#include "ops/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

namespace mz::ops {

namespace {

constexpr std::string_view kUnknownClient = "unknown HTTP client {}";
constexpr std::string_view kBadMethod = "invalid HTTP method: {}";
constexpr std::string_view kBadHeader = "invalid HTTP header: {}";
constexpr std::string_view kTransferFailed = "{}: {}";
constexpr std::string_view kSystemReason = " ({} (os error {}))";
constexpr std::string_view kClientFailed = "the HTTP client could not be set up";
constexpr long kDefaultRedirections = 20;
constexpr const char* kProtocols = "http,https";

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct ShareCleanup {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};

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

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool append(Slist& list, const std::string& line) {
    // On failure curl leaves the list as it was; on success it answers the same head.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    static_cast<void>(list.release());
    list.reset(head);
    return true;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

struct Received {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<Received*>(target)->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto& received = *static_cast<Received*>(target);
    const std::string_view line(data, size * count);
    // Each status line starts a response of its own (redirections, 100 Continue); only the last
    // one's headers are the answer.
    if (line.starts_with("HTTP/")) {
        received.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        received.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

// curl's own words, with the operating system's reason where a system call failed (a refused
// or unreachable connection), which curl leaves out of its text.
std::string transfer_error(CURL* easy, CURLcode code, const char* detail) {
    std::string text = detail[0] == '\0' ? std::string(curl_easy_strerror(code))
                                         : fmt::format(fmt::runtime(kTransferFailed),
                                                       curl_easy_strerror(code), trim(detail));
    long os_error = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
        text += fmt::format(fmt::runtime(kSystemReason), std::strerror(static_cast<int>(os_error)),
                            os_error);
    return text;
}

std::expected<HttpResponse, std::string> perform(CURLSH* share, const HttpRequest& request) {
    init_curl_once();
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (!is_token(method)) return std::unexpected(fmt::format(fmt::runtime(kBadMethod), method));

    // Like fetch(): these methods always carry a body, if need be an empty one.
    const bool with_body = request.body || method == "POST" || method == "PUT" || method == "PATCH";
    const std::string_view body = request.body ? std::string_view(*request.body) : "";

    Slist headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value))
            return std::unexpected(fmt::format(fmt::runtime(kBadHeader), name));
        has_content_type = has_content_type || equal_ignoring_case(name, "content-type");
        // curl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
            return std::unexpected(std::string(kClientFailed));
    }
    if (with_body) {
        // curl would label the body as a form and wait for a 100 Continue before larger bodies
        // (which many servers never send); the page's request says neither.
        if (!has_content_type && !append(headers, "Content-Type:"))
            return std::unexpected(std::string(kClientFailed));
        if (!append(headers, "Expect:")) return std::unexpected(std::string(kClientFailed));
    }

    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string(kClientFailed));
    CURL* e = easy.get();
    std::array<char, CURL_ERROR_SIZE> detail{};
    Received received;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // The HTTP scope admits http and https only; this also holds for every redirection.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
    if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || with_body) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (with_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // Like fetch(): every encoding curl knows is offered and the body arrives decoded.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    const long redirections = request.max_redirections.value_or(kDefaultRedirections);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, redirections > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, redirections);
    if (request.timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, *request.timeout_ms);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &received);

    if (const CURLcode code = curl_easy_perform(e); code != CURLE_OK)
        return std::unexpected(transfer_error(e, code, detail.data()));

    HttpResponse response{.status = 0,
                          .url = {},
                          .headers = std::move(received.headers),
                          .body = std::move(received.body)};
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    const char* final_url = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url);
    response.url = final_url ? final_url : request.url;
    return response;
}

}  // namespace

// One client: a curl share of connections, name lookups and TLS sessions, locked per kind of
// data so that sends through the client can run on several threads. Any thread.
class HttpClients::Client {
  public:
    Client() : share_(curl_share_init()) {
        if (!share_) return;
        CURLSH* s = share_.get();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(s, CURLSHOPT_USERDATA, this);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::expected<HttpResponse, std::string> send(const HttpRequest& request) {
        if (!share_) return std::unexpected(std::string(kClientFailed));
        return perform(share_.get(), request);
    }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    // Declared after the locks: curl may still take them while the share is cleaned up.
    std::unique_ptr<CURLSH, ShareCleanup> share_;
};

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    return perform(nullptr, request);
}

HttpClients::HttpClients() { init_curl_once(); }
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

std::expected<HttpResponse, std::string> HttpClients::send(HttpClientId id,
                                                           const HttpRequest& request) {
    std::shared_ptr<Client> client;
    {
        const std::lock_guard guard(mutex_);
        const auto it = clients_.find(id);
        if (it == clients_.end())
            return std::unexpected(fmt::format(fmt::runtime(kUnknownClient), id));
        client = it->second;
    }
    return client->send(request);
}

}  // namespace mz::ops
