#pragma once

#include <functional>
#include <string>
#include <variant>

// Events of the run loop as `on_run_event` receives them, after the shell's own handling.
namespace mz::app {

struct Exit {};

// The last window has closed; `prevent_exit` would keep the loop running.
struct ExitRequested {
    std::function<void()> prevent_exit;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

struct Ready {};

// A status report of the updater ("PENDING", "DOWNLOADED", "ERROR", …).
struct UpdaterEvent {
    std::string status;
};

using RunLoopEvent = std::variant<Exit, ExitRequested, WindowEvent, Ready, UpdaterEvent>;

}  // namespace mz::app
