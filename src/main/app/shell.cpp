/*
 * Starts the companion process during set-up and stops it on exit, and connects the page's
 * commands and the build context to the application. start_sidecar stores the companion's handle
 * in the shared DarevidarProzess state, and on_run_event later takes it out under the same lock.
 * Every set-up failure ends the program through fatal_stop.
 */
#include "app/shell.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/fatal.hpp"
#include "assets/asset_table.hpp"
#include "companion/forward.hpp"
#include "config/config.hpp"
#include "icon/window_icon.hpp"
#include "platform/folders.hpp"
#include "trust/auto_trust.hpp"
#include "trust/command.hpp"

namespace mz::app {

namespace {

// The companion's first start can take a while before its certificate is there: about ten
// seconds of waiting, then the next launch tries again.
constexpr trust::CertificateWait kCertificateWait{.attempts = 50,
                                                  .interval = std::chrono::milliseconds(200)};

// Joins the two parts as "message: error" before stopping, for example kSidecarNotStarted followed
// by the debug form of the spawn error.
[[noreturn]] void stop_with(std::string_view message, std::string_view error) {
    std::string text(message);
    text.append(": ").append(error);
    fatal_stop(text);
}

// create_directories answers success for an existing file of that name; a folder must be there.
std::optional<companion::Error> create_folder(const std::filesystem::path& path) {
    // The error_code overload keeps create_directories from throwing, and an already existing
    // folder gives no error, so a second launch passes this step.
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // is_directory runs only after a successful creation, so it never overwrites a creation error,
    // though it may set ec itself when the path cannot be examined.
    if (!ec && !std::filesystem::is_directory(path, ec))
        ec = std::make_error_code(std::errc::file_exists);
    // Only the numeric OS value goes into the companion's error type.
    if (ec) return companion::Error::os(ec.value());
    return std::nullopt;
}

}  // namespace

void start_sidecar(App& app) {
    const auto base = platform::app_data_dir(config::kConfig.bundle.identifier);
    // Without a per-user data folder there is nowhere to put the companion's data, so the program
    // stops.
    if (!base) fatal_stop(kNoAppDataDir);
    // The companion's data lives in this subfolder, which auto-trust later reads as well.
    const std::filesystem::path data_dir = *base / "orgdata";

    if (auto error = create_folder(data_dir))
        stop_with(kAppDataDirNotCreated, companion::debug_form(*error));

    // Finds the companion's executable by name; when it is not found, the program stops with the
    // lookup error.
    auto command = companion::companion_command(kCompanionName);
    if (!command) stop_with(kSidecarNotFound, companion::debug_form(command.error()));
    // These two variables are the only way the companion learns where to listen and where its data
    // goes; path_for_environment turns the folder path into a string first.
    command->added_env = {
        {"ORG_ADDR", std::string(kListenAddress)},
        {"ORG_DATA_DIR", platform::path_for_environment(data_dir)},
    };

    auto spawned = companion::spawn(*command, app.runtime());
    if (!spawned) stop_with(kSidecarNotStarted, companion::debug_form(spawned.error()));

    // The handle is stored under the state's lock, the same lock on_run_event takes before it
    // removes the handle.
    auto& state = app.state<DarevidarProzess>();
    {
        std::lock_guard lock(state.lock);
        state.handle = std::move(spawned->handle);
    }

    // Certificate trust looks in the same data_dir that the companion was given, and it starts
    // before output forwarding.
    trust::start_auto_trust_certificate(app.runtime(), data_dir, kCertificateWait);
    // The receiver moves into the coroutine, which then owns the companion's output; because it is
    // detached, nothing waits for it to end.
    asio::co_spawn(app.runtime(), companion::forward_sidecar_output(std::move(spawned->receiver)),
                   asio::detached);
}

void on_run_event(App& app, RunLoopEvent event) {
    // Exit requests, window events, Ready and updater reports pass through untouched.
    if (!std::holds_alternative<Exit>(event)) return;
    auto& state = app.state<DarevidarProzess>();
    std::lock_guard lock(state.lock);
    // std::exchange leaves nullopt behind, so a second Exit finds no handle and kills nothing.
    if (auto handle = std::exchange(state.handle, std::nullopt)) {
        // A failed kill is left to the termination of the registered children that follows.
        (void)std::move(*handle).kill();
    }
}

void answer_invocation(App&, bridge::Invocation invocation) {
    // The reply is settled with whatever dispatch_invoke answers, refusals included; the App is
    // not used.
    invocation.reply.settle(trust::dispatch_invoke(invocation.command, invocation.args));
}

Context generate_context() {
    // The assets field holds a pointer to the static table, and the icon's width is passed as its
    // size.
    return Context{
        .assets = &assets::embedded(),
        .window_icon_rgba = icon::kWindowIcon,
        .window_icon_size = icon::kWindowIconWidth,
    };
}

}  // namespace mz::app
