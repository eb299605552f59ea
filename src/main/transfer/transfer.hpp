#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP transfers on libcurl's multi interface, all on one thread of their own: a transfer that
// waits on the network holds a socket and nothing else, however long it waits, so no worker of
// the shared runtime is ever blocked by a slow or silent server. Knows nothing of its callers
// (the updater today); http and https only, also on redirections, system TLS.
namespace mz::transfer {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Slower than `bytes_per_second` for the whole `period` ends the transfer with curl's text.
struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds period{60};
};

struct Request {
    std::string url{};
    Headers headers{};  // sent exactly as given, beside Host
    long max_redirections = 10;
    std::optional<LowSpeed> low_speed{};      // nullopt: a transfer may wait for ever
    std::optional<std::uint64_t> max_body{};  // a larger body, announced or received, fails
};

// The final response's status line and headers (redirections and 1xx answers skipped).
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length{};  // as the server announced it
    Headers headers{};
};

struct Response {
    Head head{};
    std::string body{};      // empty when `on_chunk` took the body or `on_head` declined it
    bool body_read = false;  // false: `on_head` declined the body
};

struct Failure {
    enum class Kind {
        Transport,     // the exchange could not be completed: `text` is curl's
        BodyTooLarge,  // beyond `max_body`, announced or received; nothing beyond was kept
        Stopped,       // `on_chunk` asked to stop
    };
    Kind kind = Kind::Transport;
    std::string text{};
};

// Called on the transfers' thread; they must not block, or every other transfer waits.
struct Handlers {
    // Once the final response's headers are in; false ends the transfer without its body
    // (a success with `body_read` false). Unset: every body is read.
    std::function<bool(const Head&)> on_head{};
    // Every chunk of the body; set, the body is not kept. False ends the transfer (Stopped).
    std::function<bool(std::string_view)> on_chunk{};
    // Exactly once per started transfer, unless the Transfers are stopped first.
    std::function<void(std::expected<Response, Failure>)> on_done{};
};

// Any thread may start transfers. The thread is started by the first transfer.
class Transfers {
  public:
    Transfers();
    ~Transfers();  // stop()
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    void start(Request request, Handlers handlers);

    // Ends every transfer under way without calling back and waits for a callback that is
    // running (unless called from one); later starts are dropped.
    void stop();

  private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

}  // namespace mz::transfer
