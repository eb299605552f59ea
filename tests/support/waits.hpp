#pragma once

#include <chrono>
#include <thread>

// Waits for what another process or thread does, for tests without a main loop (those with one
// use main_loop.hpp). The calling thread only; it sleeps between looks.
namespace mz::testing {

// Long enough for anything on a loaded machine; nothing waits this long unless it is broken.
inline constexpr std::chrono::seconds kPatience{60};

// Looks at `condition` every 20 ms until it holds or `limit` has passed; answers whether it
// holds. The limit only keeps a broken test from hanging until the CTest timeout.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace mz::testing
