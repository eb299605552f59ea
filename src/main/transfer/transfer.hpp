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
// (the updater and the page's HTTP client); http and https only, also on redirections, system TLS.
namespace mz::transfer {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connections, name look-ups and TLS sessions kept for the transfers that name the pool, and for
// no others. Any thread; transfers through one pool may run at once.
class Pool;
std::shared_ptr<Pool> make_pool();

// Slower than `bytes_per_second` for the whole `period` ends the transfer with curl's text.
struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds period{60};
};

struct Request {
    std::string method{};  // empty means GET; HEAD asks for no body; checked by the caller
    std::string url{};
    // Sent exactly as given (an empty value too), beside Host; names and values are the
    // caller's to check. Nothing is added for a body: no form type, no Expect.
    Headers headers{};
    std::optional<std::string> body{};  // sent with the method, however it is named
    long max_redirections = 10;
    std::optional<LowSpeed> low_speed{};                 // nullopt: a transfer may wait for ever
    std::optional<std::chrono::milliseconds> timeout{};  // for the whole exchange
    std::optional<std::uint64_t> max_body{};  // a larger body, announced or received, fails
    // Every content encoding libcurl knows is offered, and the body arrives decoded (a limit
    // counts decoded bytes; an announced length stays the encoded one).
    bool decode_content = false;
    std::shared_ptr<Pool> pool{};  // nullptr: the Transfers' own, shared by all without a pool
};

// The final response's status line and headers (redirections and 1xx answers skipped).
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length{};  // as the server announced it
    Headers headers{};
};

struct Response {
    Head head{};
    std::string url{};       // after redirections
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
    // Transport only: curl's words for the failure, its own detail (may be empty), and the
    // operating system's error number where a system call failed (0 if none); `text` is the
    // detail, or the words when there is none.
    std::string reason{};
    std::string detail{};
    long os_error = 0;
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

    // Starts one transfer and waits on the calling thread for its end; never from a callback of
    // these Transfers. Stopped if the Transfers stop first.
    std::expected<Response, Failure> perform(Request request);

    // Ends every transfer under way without calling back and waits for a callback that is
    // running (unless called from one); later starts are dropped.
    void stop();

  private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

}  // namespace mz::transfer
