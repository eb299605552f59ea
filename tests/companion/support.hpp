/*
 * Shared base for the tests that start real children. ChildTest owns a two-thread asio pool, and
 * children are spawned on that pool's executor. Reading a child's events also runs as coroutines
 * on the pool, while the test's thread blocks on a future for at most kPatience. If the wait runs
 * out, a failure is recorded and terminate_all is called before the future's result is taken. The
 * PrintTo overloads let gtest print event values by argument-dependent lookup, and registered
 * checks a pid against the registered children.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "companion/process.hpp"
#include "support/waits.hpp"

// Readable failures: gtest finds these by argument-dependent lookup.
namespace mz::companion {
inline void PrintTo(const StdoutLine& e, std::ostream* os) {
    *os << "StdoutLine(" << ::testing::PrintToString(e.text) << ")";
}
inline void PrintTo(const StderrLine& e, std::ostream* os) {
    *os << "StderrLine(" << ::testing::PrintToString(e.text) << ")";
}
inline void PrintTo(const ErrorText& e, std::ostream* os) {
    *os << "ErrorText(" << ::testing::PrintToString(e.text) << ")";
}
inline void PrintTo(const Terminated& e, std::ostream* os) {
    *os << "Terminated(" << debug_form(e.info) << ")";
}
}  // namespace mz::companion

// Shared by the tests that start real children: a runtime of their own, the stand-in and ways to
// wait for what the children do. The test's thread only.
namespace mz::companion::testing {

inline constexpr std::string_view kStandIn = MZ_STANDIN;
inline constexpr std::string_view kStartLine = "darevidar stand-in: started\n";
using ::mz::testing::kPatience;

// Writes each byte as two lowercase digits, high nibble first, so the bytes 0x0A 0xFF become
// "0aff". The cast to unsigned char keeps bytes above 0x7F from indexing with a negative value.
inline std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

using ::mz::testing::eventually;

// Linear scan of the pids registered_children returns; an empty list gives false.
inline bool registered(pid_t pid) {
    for (const pid_t p : registered_children()) {
        if (p == pid) return true;
    }
    return false;
}

class ChildTest : public ::testing::Test {
  protected:
    Spawned start(std::map<std::string, std::string> env) {
        auto spawned = spawn(Command{.program = std::string(kStandIn), .added_env = std::move(env)},
                             pool_.get_executor());
        if (!spawned) throw std::runtime_error(debug_form(spawned.error()));
        return std::move(*spawned);
    }

    // Every event until the channel closes.
    std::vector<SidecarEvent> collect(EventReceiver receiver) {
        // The coroutine runs on pool_ while the test's thread only waits on the future. After a
        // timed-out wait, get() still blocks until the coroutine finishes.
        auto drained = asio::co_spawn(pool_, drain(std::move(receiver)), asio::use_future);
        if (drained.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "the channel did not close";
            terminate_all();
        }
        return drained.get();
    }

    // The next event, or nothing when the channel has closed.
    std::optional<SidecarEvent> next(EventReceiver& receiver) {
        // The lambda captures receiver by reference, so the caller's receiver must stay alive
        // until get() returns below.
        auto received = asio::co_spawn(
            pool_,
            [&receiver]() -> asio::awaitable<std::optional<SidecarEvent>> {
                co_return co_await receiver.receive();
            },
            asio::use_future);
        if (received.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "no event came";
            terminate_all();
        }
        return received.get();
    }

    // Runs the coroutines that collect and next spawn, and its executor is handed to every spawned
    // child; it lives as long as the fixture.
    asio::thread_pool pool_{2};

  private:
    // Appends events until receive yields an empty optional, which marks the closed channel.
    static asio::awaitable<std::vector<SidecarEvent>> drain(EventReceiver receiver) {
        std::vector<SidecarEvent> events;
        while (auto event = co_await receiver.receive()) events.push_back(std::move(*event));
        co_return events;
    }
};

}  // namespace mz::companion::testing
