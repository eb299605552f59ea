#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for the HTTP clients' tests: keep-alive connections, bodies
// by Content-Length or by the connection's end, announced lengths that lie, long bodies made as
// they are sent, and stalls; one thread per connection. Built and destroyed by one test thread.
namespace mz::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SeenRequest {
    std::string method{};
    std::string target{};
    Headers headers{};
    std::string body{};

    // The first value of the header, compared without case; empty when it is absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    Headers headers{};
    std::string body{};
    bool hang = false;  // answer nothing until the server stops
    // Sent as Content-Length instead of the size of what follows.
    std::optional<std::uint64_t> announced_length{};
    bool close_delimited = false;  // no Content-Length: the body ends when the connection closes
    std::uint64_t filler = 0;      // blanks after the body, made while they are sent
    bool stall = false;            // after the body nothing more, until the server stops
};

class LoopbackHttp {
  public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // Port 0: one the system picks.
    explicit LoopbackHttp(Handler handler, int port = 0);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::string url(std::string_view path) const;
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    int requests() const { return requests_.load(); }

    // A port on 127.0.0.1 where nothing listens any more.
    static int closed_port();

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 that never answers: the system completes the connections and takes the
// requests into its buffers, and nothing ever reads them. It costs no thread, however many
// connections wait there. Built and destroyed by one test thread.
class SilentPort {
  public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::string url(std::string_view path) const;

  private:
    int listener_ = -1;
    int port_ = 0;
};

}  // namespace mz::testing
