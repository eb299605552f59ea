#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The page's HTTP client. Any thread; no call waits for an exchange: the answer comes from the
// transfers' own thread once the exchange is over, so a waiting request costs a socket and no
// thread.
namespace mz::ops {

// A larger response body, announced or received (counted after decoding), fails the exchange:
// nothing the page asks for can make the shell keep more than this of one answer.
inline constexpr std::uint64_t kMaxResponseBody = 256ull * 1024 * 1024;

struct HttpRequest {
    std::string method{};  // empty means GET
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> body{};
    std::optional<long> timeout_ms{};
    // 0 hands back a redirection as the response; nullopt follows up to 20, as browsers do.
    std::optional<long> max_redirections{};
};

struct HttpResponse {
    long status{};
    std::string url{};                                           // after redirections
    std::vector<std::pair<std::string, std::string>> headers{};  // of the last response, in order
    std::string body{};                                          // decoded content, as bytes
};

using HttpResult = std::expected<HttpResponse, std::string>;
// Called exactly once: at once for a request refused before anything is sent, else on the
// transfers' thread, where it must not block.
using HttpDone = std::function<void(HttpResult)>;

// One exchange on a connection of its own. Only http and https are spoken, also on redirections.
void http_send(const HttpRequest& request, HttpDone done);

using HttpClientId = std::uint64_t;

// The page's clients by id; each client keeps its connections, name lookups and TLS sessions for
// the requests sent through it. Any thread; sends through one client may run at once.
class HttpClients {
  public:
    HttpClients();
    ~HttpClients();
    HttpClients(const HttpClients&) = delete;
    HttpClients& operator=(const HttpClients&) = delete;

    HttpClientId create();
    // False for an unknown id. A send already under way through the client still completes.
    bool drop(HttpClientId id);
    void send(HttpClientId id, const HttpRequest& request, HttpDone done);

  private:
    class Client;

    std::mutex mutex_;
    HttpClientId next_ = 1;
    std::map<HttpClientId, std::shared_ptr<Client>> clients_;
};

}  // namespace mz::ops
