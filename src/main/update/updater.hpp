#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/version.hpp"
#include "update/installer.hpp"
#include "update/settings.hpp"
#include "update/unpack.hpp"

// The updater: answers the page's `update-check` and `update-install` with the events
// `update-available`, `update-status` and `update-download-progress`. The network exchanges run on
// the updater's own transfer thread, where a waiting one costs a socket and no runtime worker;
// reading, checking and installing run as tasks on the given executor. An Updater may be used
// from any thread; its tasks keep what they need alive, so it may go before they end, but the
// exchanges under way end with it, unanswered.
namespace mz::update {

// Events from the page.
inline constexpr std::string_view kUpdateCheckEvent = "update-check";
inline constexpr std::string_view kUpdateInstallEvent = "update-install";
// Events to the page.
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";
inline constexpr std::string_view kUpdateStatusEvent = "update-status";
inline constexpr std::string_view kUpdateDownloadProgressEvent = "update-download-progress";

inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusDownloaded = "DOWNLOADED";
inline constexpr std::string_view kStatusUpToDate = "UPTODATE";
inline constexpr std::string_view kStatusError = "ERROR";

inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kApiError = "Updater API error: ";
inline constexpr std::string_view kNetworkError = "Network error: ";
inline constexpr std::string_view kDownloadStatusError = "Download request failed with status: ";
inline constexpr std::string_view kInvalidUpdaterFormat = "invalid updater binary format";
// Followed by the limit, as "16 MiB".
inline constexpr std::string_view kDocumentTooLarge = "the update document is larger than ";
inline constexpr std::string_view kPackageTooLarge = "the update package is larger than ";

inline constexpr std::string_view kUserAgent = "medlune-zadovi-updater/" MZ_VERSION_TEXT;

// Receives every event for the page, from the runtime's threads, possibly from several at once.
using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

// What a server may make the shell hold or write; beyond a limit the check or install fails.
struct Limits {
    std::uint64_t document = std::uint64_t{16} << 20;  // the check's answer, held in memory
    std::uint64_t package = std::uint64_t{1} << 30;    // the package, held in memory
    UnpackLimits unpack;
};

struct Options {
    Settings settings = build_settings();
    std::string running_version{config::kConfig.package.version};
    Platform platform = current_platform();
    InstallMode install_mode = InstallMode::Passive;
    std::vector<std::string> installer_args{};  // the configured installer arguments: none
    std::vector<std::string> program_args{};    // the program's own arguments, without its path
    Limits limits{};
    // A download slower than one byte a second for this long fails (the check waits for ever).
    std::chrono::seconds stall_period{60};
    std::filesystem::path executable{};  // empty: this process's executable
    std::filesystem::path temp_root{};   // empty: the system's temporary folder
    // Ends the process with status 0 once an installer has started, without exit handling
    // (empty: std::_Exit(0)). Should it return, the install sends nothing further.
    std::function<void()> end_process{};
};

class Updater {
  public:
    Updater(asio::any_io_executor executor, EventSink sink, Options options = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The page emitted `update-check`: a new check task, answered by exactly one event.
    void check();
    // The page emitted `update-install`: every offer made since the last one starts its install;
    // without an offer nothing happens.
    void install();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mz::update
