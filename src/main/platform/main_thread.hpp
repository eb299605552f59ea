#pragma once

#include <functional>

// The one way from any thread into the main thread, which owns the window, the web view and
// GLib's default main context. Any thread may call it.
namespace mz::platform {

// Runs `task` on the main thread: at once when the caller is the running main loop's owner,
// otherwise from that loop's next turn, in the order of the calls. A task that is still waiting
// when the loop ends never runs and is destroyed with the context.
void on_main_thread(std::function<void()> task);

}  // namespace mz::platform
