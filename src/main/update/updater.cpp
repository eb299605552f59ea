#include "update/updater.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/executable.hpp"
#include "update/files.hpp"
#include "update/http.hpp"
#include "update/launch.hpp"
#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/unpack.hpp"

namespace mz::update {
namespace {

using nlohmann::json;

// What a check that found a newer version keeps for its install.
struct PendingUpdate {
    Version version;
    std::optional<DateTime> pub_date;
    std::string notes;
    PlatformPackage package;
    http::Headers headers;  // the check's request headers less Accept
};

static_assert(kUserAgent.ends_with(app::kConfig.package.version),
              "the updater's product token names the running version");

bool success(long status) { return status >= 200 && status <= 299; }

json status_payload(std::string_view status, const std::optional<std::string>& error = {}) {
    return {{"status", status}, {"error", error ? json(*error) : json(nullptr)}};
}

}  // namespace

struct Updater::State {
    asio::any_io_executor executor;
    EventSink sink;
    Options options;
    std::mutex mutex;
    std::vector<PendingUpdate> armed;  // one-time install listeners; guarded by `mutex`

    void emit(std::string_view event, json payload) const { sink(event, std::move(payload)); }
    void emit_status(std::string_view status) const {
        emit(kUpdateStatusEvent, status_payload(status));
    }
    void emit_error(const std::string& text) const {
        emit(kUpdateStatusEvent, status_payload(kStatusError, text));
    }

    void run_check() {
        std::expected<std::optional<PendingUpdate>, std::string> result;
        try {
            result = check_for_update();
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        if (!result) return emit_error(result.error());
        if (!*result) return emit_status(kStatusUpToDate);
        json offer = offer_payload((*result)->version, (*result)->pub_date, (*result)->notes);
        {
            // Armed before the page can see the offer, so an immediate answer finds it.
            std::lock_guard lock(mutex);
            armed.push_back(std::move(**result));
        }
        emit(kUpdateAvailableEvent, std::move(offer));
    }

    std::expected<std::optional<PendingUpdate>, std::string> check_for_update() const {
        auto running = parse_version(options.running_version);
        if (!running) return std::unexpected(running.error());
        const std::vector<std::string> endpoints{prepare_endpoint(options.settings.endpoint)};
        http::Headers headers{{"Accept", "application/json"}};

        std::optional<std::string> last_error;
        std::optional<LatestRelease> release;
        for (const auto& endpoint : endpoints) {
            auto url = check_url(endpoint, *running, options.platform);
            if (!url) return std::unexpected(url.error());
            http::Headers request = headers;
            request.emplace_back("User-Agent", kUserAgent);
            auto response = http::get(*url, request);
            if (!response || !success(response->status)) continue;
            if (response->status == 204) return std::nullopt;
            json document;
            try {
                document = json::parse(response->body);
            } catch (const json::exception& e) {
                return std::unexpected(std::string(kApiError) + e.what());
            }
            auto read = read_latest_release(document);
            if (!read) {
                last_error = read.error();
                continue;
            }
            last_error.reset();
            release = std::move(*read);
            break;
        }
        if (last_error) return std::unexpected(*last_error);
        if (!release) return std::unexpected(std::string(kNoValidRelease));

        bool newer = release->version > *running;
        std::erase_if(headers, [](const auto& h) { return h.first == "Accept"; });
        auto package = pick_package(*release, options.platform.key());
        if (!package) return std::unexpected(package.error());
        if (!newer) return std::nullopt;
        return PendingUpdate{std::move(release->version), release->pub_date,
                             std::move(release->notes), std::move(*package), std::move(headers)};
    }

    void run_install(const PendingUpdate& update) {
        emit_status(kStatusPending);
        std::expected<void, std::string> installed;
        try {
            installed = download_and_install(update);
        } catch (const std::exception& e) {
            installed = std::unexpected(std::string(e.what()));
        }
        if (!installed) return emit_error(installed.error());
        if (options.end_process)
            options.end_process();
        else
            std::_Exit(0);
    }

    // Succeeds only with an installer started.
    std::expected<void, std::string> download_and_install(const PendingUpdate& update) const {
        http::Headers headers = update.headers;
        headers.emplace_back("Accept", "application/octet-stream");
        headers.emplace_back("User-Agent", kUserAgent);
        std::string package;
        auto response =
            http::get(update.package.url, headers,
                      [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                          package.append(chunk);
                          emit(kUpdateDownloadProgressEvent,
                               {{"chunkLength", chunk.size()},
                                {"contentLength", total ? json(*total) : json(nullptr)}});
                      });
        if (!response) return std::unexpected(std::string(kApiError) + response.error());
        if (!success(response->status))
            return std::unexpected(std::string(kNetworkError) + std::string(kDownloadStatusError) +
                                   http::status_text(response->status));
        emit_status(kStatusDownloaded);

        if (auto verified =
                verify_package(package, update.package.signature, options.settings.public_key);
            !verified)
            return verified;
        return start_installer(package, update.package);
    }

    std::expected<void, std::string> start_installer(std::string_view package,
                                                     const PlatformPackage& info) const {
        PackageKind kind = detect_package_kind(package);
        if (kind == PackageKind::Invalid)
            return std::unexpected(std::string(kInvalidUpdaterFormat));
        std::filesystem::path root = options.temp_root;
        if (root.empty()) {
            std::error_code ec;
            root = std::filesystem::temp_directory_path(ec);
            if (ec) return std::unexpected(ec.message());
        }
        auto folder = TempFolder::create(root);
        if (!folder) return std::unexpected(folder.error());

        std::filesystem::path installer;
        if (kind == PackageKind::Zip) {
            if (auto unpacked = unpack_zip(package, folder->path()); !unpacked)
                return std::unexpected(std::string(kApiError) + unpacked.error());
            auto found = find_installer(folder->path());
            if (!found) return std::unexpected(std::string(kInvalidUpdaterFormat));
            installer = *found;
        } else {
            installer = folder->path() /
                        (kind == PackageKind::Executable ? "installer.exe" : "installer.msi");
            if (auto written = write_new_file(installer, package); !written) return written;
        }

        auto started = installer.extension() == ".exe"
                           ? start_nsis(installer)
                           : start_msi(installer, info.with_elevated_task, folder->path());
        if (!started) return started;
        folder->keep();
        return {};
    }

    std::expected<void, std::string> start_nsis(const std::filesystem::path& installer) const {
        if (auto executable = make_executable(installer); !executable) return executable;
        return shell_open(installer.string(),
                          join_arguments(nsis_arguments(options.install_mode, options.program_args,
                                                        options.installer_args)));
    }

    std::expected<void, std::string> start_msi(std::filesystem::path package, bool elevated_task,
                                               const std::filesystem::path& folder) const {
        if (elevated_task) {
            std::string exe = executable_file_name();
            std::string task = elevated_task_name(exe);
            auto query = run_and_wait("schtasks", schtasks_query_arguments(task));
            if (query && *query == 0) {
                std::filesystem::path moved = folder.parent_path() / elevated_package_name(exe);
                std::error_code ec;
                std::filesystem::rename(package, moved, ec);
                if (ec) return std::unexpected(ec.message());
                package = std::move(moved);
                auto run = run_and_wait("schtasks", schtasks_run_arguments(task));
                if (!run) return std::unexpected(run.error());
                if (*run == 0) return {};
            }
        }
        const char* systemroot = std::getenv("SYSTEMROOT");
        return shell_open(
            msiexec_path(systemroot ? std::optional<std::string_view>(systemroot) : std::nullopt),
            join_arguments(msi_arguments(package.string(), options.install_mode,
                                         options.installer_args, options.program_args)));
    }

    std::string executable_file_name() const {
        if (!options.executable.empty()) return options.executable.filename().string();
        const auto executable = platform::current_exe();
        return executable ? executable->filename().string() : std::string();
    }
};

Updater::Updater(asio::any_io_executor executor, EventSink sink, Options options)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->sink = std::move(sink);
    state_->options = std::move(options);
}

void Updater::check() {
    asio::post(state_->executor, [state = state_] { state->run_check(); });
}

void Updater::install() {
    std::vector<PendingUpdate> fired;
    {
        std::lock_guard lock(state_->mutex);
        fired.swap(state_->armed);
    }
    for (auto& update : fired)
        asio::post(state_->executor,
                   [state = state_, update = std::move(update)] { state->run_install(update); });
}

}  // namespace mz::update
