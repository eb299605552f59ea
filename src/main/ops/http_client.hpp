#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The page's HTTP client. Any thread: every call blocks until the exchange is over, so the
// bridge runs it on a worker of the runtime.
namespace mz::ops {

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

// One exchange on a connection of its own. Only http and https are spoken, also on redirections.
std::expected<HttpResponse, std::string> http_send(const HttpRequest& request);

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
    std::expected<HttpResponse, std::string> send(HttpClientId id, const HttpRequest& request);

  private:
    class Client;

    std::mutex mutex_;
    HttpClientId next_ = 1;
    std::map<HttpClientId, std::shared_ptr<Client>> clients_;
};

}  // namespace mz::ops
