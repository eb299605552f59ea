#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mz::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // Strings of different lengths never compare equal; letters are compared after tolower.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Drops spaces and tabs at both ends; an all-blank value becomes "".
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a send to a vanished client into an error instead of a SIGPIPE for
        // the test process. Partial sends loop until everything is sent.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 418:
            return "I'm a teapot";
        default:
            return "Status";
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// `port` goes in as the requested port and comes out as the bound one: 0 gets a port from the
// system, which getsockname reads back.
int bound_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return {};
}

bool SeenRequest::has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return same_name(h.first, name); });
}

LoopbackHttp::LoopbackHttp(Handler handler, int port) : handler_(std::move(handler)), port_(port) {
    listener_ = bound_socket(port_);
    if (::listen(listener_, 16) != 0) throw std::runtime_error("listen");
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
    {
        const std::lock_guard guard(mutex_);
        stopped_ = true;
        for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_cv_.notify_all();
    // Wakes the blocked accept(2).
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined first, so workers_ no longer grows while it is joined outside the
    // lock.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    for (const int fd : open_fds_) ::close(fd);
    ::close(listener_);
}

std::string LoopbackHttp::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int LoopbackHttp::closed_port() {
    int port = 0;
    ::close(bound_socket(port));
    return port;
}

void LoopbackHttp::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The lock is taken after accept returns, so a connection accepted during shutdown is
        // closed instead of served. A failed accept after the listener's shutdown ends the loop.
        const std::lock_guard guard(mutex_);
        if (fd < 0 || stopped_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttp::serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        std::size_t end = std::string::npos;
        // Reads until the blank line that ends the head. recv answering 0 or -1, as it does after
        // the destructor's shutdown, ends this worker.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        SeenRequest request;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto space = request_line.find(' ');
        request.method = request_line.substr(0, space);
        // The target lies between the first and last spaces: "GET /a b HTTP/1.1" gives "/a b".
        request.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end - start);
            // Lines without a colon are skipped; values are trimmed.
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        const std::string length = request.header("content-length");
        const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
        while (buffer.size() < body_size) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        request.body = buffer.substr(0, body_size);
        // Bytes beyond this body stay in the buffer as the start of the next request on the
        // connection.
        buffer.erase(0, body_size);
        ++requests_;

        const Reply reply = handler_(request);
        const auto wait_for_stop = [this] {
            std::unique_lock lock(mutex_);
            stopped_cv_.wait(lock, [this] { return stopped_; });
        };
        // A hanging or stalled worker blocks until the destructor sets stopped_.
        if (reply.hang) return wait_for_stop();
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        // Content-Length is announced_length when set, otherwise body plus filler, so body "ab"
        // with filler 10 announces 12. A HEAD reply keeps the length but sends no body or filler.
        if (!reply.close_delimited)
            out +=
                "Content-Length: " +
                std::to_string(reply.announced_length.value_or(reply.body.size() + reply.filler)) +
                "\r\n";
        out += "\r\n";
        if (request.method != "HEAD") out += reply.body;
        if (!send_all(fd, out)) return;
        if (request.method != "HEAD" && reply.filler > 0) {
            const std::string blanks(65536, ' ');
            // Filler goes out in blocks of at most 65536 blanks, so 150000 sends 65536, 65536 and
            // 18928.
            for (std::uint64_t left = reply.filler; left > 0;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
                if (!send_all(fd, std::string_view(blanks).substr(0, n))) return;
                left -= n;
            }
        }
        if (reply.stall) return wait_for_stop();
        if (reply.close_delimited) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
    }
}

SilentPort::SilentPort() {
    listener_ = bound_socket(port_);
    // The queue of completed connections that nobody accepts holds every waiting client.
    if (::listen(listener_, 1024) != 0) throw std::runtime_error("listen");
}

SilentPort::~SilentPort() { ::close(listener_); }

std::string SilentPort::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace mz::testing
