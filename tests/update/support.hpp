#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/loopback_http.hpp"

// Helpers of the update tests: signing keys made at test time, zip archives, the events an
// updater sent, and an HTTP server on 127.0.0.1; folders and files come from the shared support.
namespace mz::update::testing {

std::string base64(std::string_view bytes);

// A minisign key pair made with libsodium; files are written as the minisign tool writes them.
struct TestKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    static TestKey generate();
    std::string public_key_file() const;
    std::string public_key_base64() const { return base64(public_key_file()); }
    // The signature file of `data`; prehashed ("ED") or legacy ("Ed").
    std::string signature_file(
        std::string_view data, bool prehashed = true,
        std::string_view trusted_comment = "timestamp:1740821400\tfile:pkg") const;
    std::string signature_base64(std::string_view data, bool prehashed = true) const {
        return base64(signature_file(data, prehashed));
    }
};

// A zip archive of the given entries (name, content), in that order.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

using mz::testing::read_file;
using mz::testing::TempDir;
using mz::testing::wait_for_file;

// What an updater sent, in order; written from the runtime's threads, read by the test.
class EventLog {
  public:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    void add(std::string_view name, nlohmann::json payload);
    // An updater's event sink and its way to end the process ("process-ended"), into this log.
    std::function<void(std::string_view, nlohmann::json)> sink();
    std::function<void()> process_end();
    void clear();
    std::vector<Event> events() const;
    // Waits (up to a generous limit) until `done` holds for the events so far.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done) const;
    // Waits until `count` answers (update-available, or update-status UPTODATE/ERROR) arrived.
    bool wait_for_answers(std::size_t count) const;
    // Waits until `count` install outcomes (ERROR or the process's end) arrived.
    bool wait_for_install_ends(std::size_t count) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// The status of an update-status event, "" for other events.
std::string status_of(const EventLog::Event& e);

// Payloads of update-status events: a status without error, and an ERROR with its text.
nlohmann::json status(std::string_view s);
nlohmann::json error_status(std::string_view text);

// A stand-in installer: a script that writes its arguments, one a line, to "ran" beside itself.
std::string installer_script();

// Routes on the shared loopback server: each answer closes its connection. Routes are set by the
// test's thread; requests are recorded from the server's threads.
class TestServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;
        bool content_length = true;  // false: the body ends when the connection closes
    };
    struct Request {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
        std::optional<std::string> header(std::string_view name) const;
    };

    TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(http_.port()); }
    std::string url(std::string_view path) const;
    // Answers requests for exactly this target; others get 404.
    void route(const std::string& target, Reply reply);
    std::vector<Request> requests() const;

  private:
    mz::testing::Reply answer(const mz::testing::SeenRequest& seen);

    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    mz::testing::LoopbackHttp http_;  // last: it stops before what it answers from goes
};

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() {
    return static_cast<std::uint16_t>(mz::testing::LoopbackHttp::closed_port());
}

}  // namespace mz::update::testing
