#pragma once

#include <mutex>
#include <optional>

#include "app/app.hpp"
#include "companion/process.hpp"

// The shell's own logic around the application: its one managed state, the set-up step, the
// exit handling and the generated context.
namespace mz::app {

// The running companion's handle. Main thread: the set-up step stores it, the exit handling
// takes it out; the lock is never contended.
struct DarevidarProzess {
    std::mutex lock;
    std::optional<companion::SidecarHandle> handle;
};

// Set-up failures, each a fatal stop; the last three are followed by ": " and the error.
inline constexpr std::string_view kNoAppDataDir =
    "App-Datenverzeichnis konnte nicht ermittelt werden";
inline constexpr std::string_view kAppDataDirNotCreated =
    "App-Datenverzeichnis konnte nicht angelegt werden";
inline constexpr std::string_view kSidecarNotFound =
    "darevidar-Sidecar nicht gefunden (siehe deploy/build-sidecar.sh)";
inline constexpr std::string_view kSidecarNotStarted =
    "darevidar-Sidecar konnte nicht gestartet werden";

inline constexpr std::string_view kCompanionName = "darevidar";
inline constexpr std::string_view kListenAddress = "0.0.0.0:8090";

// Creates the data folder, starts the companion, keeps its handle and starts the background
// tasks: certificate trust first, then output forwarding.
void start_sidecar(App& app);
inline constexpr SetupHook kSetupHook = start_sidecar;

// On the exit event: takes the companion's handle out and kills the companion.
void on_run_event(App& app, RunLoopEvent event);

// Answers the page's native commands: `trust_imported_certificate`, and refusals for any other.
void answer_invocation(App& app, bridge::Invocation invocation);
inline constexpr CommandHandler kCommandHandler = answer_invocation;

// The values the build is made from.
Context generate_context();

}  // namespace mz::app
