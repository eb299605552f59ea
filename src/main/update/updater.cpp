/*
 * Runs update checks and installs as tasks on the runtime's executor, with network exchanges on
 * the transfer thread and every result posted back. A check tries its endpoints in order and ends
 * in exactly one event: up to date, an offer, or an error. An offer arms a PendingUpdate under the
 * mutex. install() takes all armed updates at once and, for each, downloads the package, verifies
 * its signature, writes or unpacks it into a temporary folder, starts the installer and ends the
 * process. State is shared so posted tasks and transfer callbacks keep it alive.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/executable.hpp"
#include "transfer/transfer.hpp"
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

static_assert(kUserAgent.ends_with(config::kConfig.package.version),
              "the updater's product token names the running version");

// Any 2xx counts. The head handlers use it to decide whether a body is read at all.
bool success(long status) { return status >= 200 && status <= 299; }

json status_payload(std::string_view status, const std::optional<std::string>& error = {}) {
    // The "error" key is always present, and is null when there is no message.
    return {{"status", status}, {"error", error ? json(*error) : json(nullptr)}};
}

}  // namespace

// Shared between the Updater and every posted task and transfer callback through shared_from_this,
// so it outlives the Updater while work is in flight.
struct Updater::State : std::enable_shared_from_this<State> {
    asio::any_io_executor executor;
    EventSink sink;
    Options options;
    transfer::Transfers transfers;
    std::mutex mutex;
    std::vector<PendingUpdate> armed;  // one-time install listeners; guarded by `mutex`

    // The sink is called from the runtime and, for download progress, from the transfer thread.
    void emit(std::string_view event, json payload) const { sink(event, std::move(payload)); }
    void emit_status(std::string_view status) const {
        emit(kUpdateStatusEvent, status_payload(status));
    }
    void emit_error(const std::string& text) const {
        emit(kUpdateStatusEvent, status_payload(kStatusError, text));
    }

    // Runs `work` as a task of the runtime; what it throws becomes the answer's error.
    template <class Work>
    void post(Work work) {
        asio::post(executor, [self = shared_from_this(), work = std::move(work)]() mutable {
            try {
                work(*self);
            } catch (const std::exception& e) {
                self->emit_error(e.what());
            }
        });
    }

    // One check: the endpoints in order, each exchange on the transfer thread and each answer
    // read on the runtime; exactly one event at the end.
    struct Check {
        Version running{};
        std::vector<std::string> endpoints{};
        // Index of the endpoint to try next. last_error keeps the most recent document that could
        // not be read.
        std::size_t next = 0;
        std::optional<std::string> last_error{};
    };

    void start_check() {
        auto running = parse_version(options.running_version);
        // An unparsable running version ends the check before any request is made.
        if (!running) return emit_error(running.error());
        auto check = std::make_shared<Check>(
            Check{.running = std::move(*running),
                  .endpoints = {prepare_endpoint(options.settings.endpoint)}});
        try_next_endpoint(std::move(check));
    }

    void try_next_endpoint(std::shared_ptr<Check> check) {
        if (check->next == check->endpoints.size()) {
            // A remembered document error is reported in preference to the generic no-release
            // message.
            if (check->last_error) return emit_error(*check->last_error);
            return emit_error(std::string(kNoValidRelease));
        }
        auto url = check_url(check->endpoints[check->next++], check->running, options.platform);
        // A URL that cannot be built ends the whole check rather than moving on to the next
        // endpoint.
        if (!url) return emit_error(url.error());
        transfer::Request request{
            .url = *url, .headers = check_headers(), .max_body = options.limits.document};
        transfer::Handlers handlers;
        // The body of a status outside 2xx is never read.
        handlers.on_head = [](const transfer::Head& head) { return success(head.status); };
        // Capturing `check` keeps the endpoint list and position alive across the exchange.
        handlers.on_done = [self = shared_from_this(),
                            check](std::expected<transfer::Response, transfer::Failure> result) {
            self->post([check, result = std::move(result)](State& state) mutable {
                state.read_check_answer(std::move(check), std::move(result));
            });
        };
        transfers.start(std::move(request), std::move(handlers));
    }

    static http::Headers check_headers() {
        return {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    }

    void read_check_answer(std::shared_ptr<Check> check,
                           std::expected<transfer::Response, transfer::Failure> result) {
        // An oversized document ends the check at once instead of trying another endpoint. The
        // message names the limit through size_text.
        if (!result && result.error().kind == transfer::Failure::Kind::BodyTooLarge)
            return emit_error(std::string(kApiError) + std::string(kDocumentTooLarge) +
                              size_text(options.limits.document));
        // No answer, or no usable status: this endpoint says nothing.
        if (!result || !result->body_read) return try_next_endpoint(std::move(check));
        // 204 No Content is taken as up to date, without a document.
        if (result->head.status == 204) return emit_status(kStatusUpToDate);
        json document;
        // Malformed JSON ends the check. Only a well-formed document that read_latest_release
        // rejects moves on to the next endpoint.
        try {
            document = json::parse(result->body);
        } catch (const json::exception& e) {
            return emit_error(std::string(kApiError) + e.what());
        }
        // The raw body is dropped once it has been parsed.
        result->body = {};
        auto read = read_latest_release(document);
        if (!read) {
            check->last_error = read.error();
            return try_next_endpoint(std::move(check));
        }
        report(check->running, std::move(*read));
    }

    void report(const Version& running, LatestRelease release) {
        bool newer = release.version > running;
        http::Headers headers = check_headers();
        // The install later sends these headers with its own Accept.
        std::erase_if(headers, [](const auto& h) { return h.first == "Accept"; });
        // The platform package is picked before the version is compared, so a release without a
        // package for this platform is an error even when it is not newer.
        auto package = pick_package(release, options.platform.key());
        if (!package) return emit_error(package.error());
        if (!newer) return emit_status(kStatusUpToDate);
        json offer = offer_payload(release.version, release.pub_date, release.notes);
        {
            // Armed before the page can see the offer, so an immediate answer finds it.
            std::lock_guard lock(mutex);
            armed.push_back(PendingUpdate{std::move(release.version), release.pub_date,
                                          std::move(release.notes), std::move(*package),
                                          std::move(headers)});
        }
        // Only the offer's fields go to the page; the package and headers stay armed here.
        emit(kUpdateAvailableEvent, std::move(offer));
    }

    // The package is received on the transfer thread, which only appends and reports progress.
    struct Download {
        PendingUpdate update{};
        std::optional<std::uint64_t> announced{};
        std::string package{};
    };

    void start_install(PendingUpdate update) {
        emit_status(kStatusPending);
        http::Headers headers = update.headers;
        // The User-Agent goes last, after the Accept that replaces the check's.
        std::erase_if(headers, [](const auto& h) { return h.first == "User-Agent"; });
        headers.emplace_back("Accept", "application/octet-stream");
        headers.emplace_back("User-Agent", kUserAgent);
        auto download = std::make_shared<Download>(Download{.update = std::move(update)});
        // The low-speed rule and the body limit come from the options. A package over the limit
        // fails with BodyTooLarge.
        transfer::Request request{.url = download->update.package.url,
                                  .headers = std::move(headers),
                                  .low_speed = transfer::LowSpeed{1, options.stall_period},
                                  .max_body = options.limits.package};
        transfer::Handlers handlers;
        handlers.on_head = [download](const transfer::Head& head) {
            // Content-Length may be absent, in which case progress reports it as null.
            download->announced = head.content_length;
            return success(head.status);
        };
        handlers.on_chunk = [self = shared_from_this(), download](std::string_view chunk) {
            download->package.append(chunk);
            self->emit(kUpdateDownloadProgressEvent,
                       {{"chunkLength", chunk.size()},
                        {"contentLength",
                         download->announced ? json(*download->announced) : json(nullptr)}});
            // Returning true lets the transfer continue.
            return true;
        };
        handlers.on_done = [self = shared_from_this(),
                            download](std::expected<transfer::Response, transfer::Failure> result) {
            self->post([download, result = std::move(result)](State& state) {
                state.finish_install(*download, result);
            });
        };
        transfers.start(std::move(request), std::move(handlers));
    }

    void finish_install(Download& download,
                        const std::expected<transfer::Response, transfer::Failure>& result) {
        auto installed = install_downloaded(download, result);
        // Only what started an installer succeeds.
        if (!installed) return emit_error(installed.error());
        // std::_Exit ends the process at once, without destructors or atexit handlers.
        // options.end_process can replace it.
        if (options.end_process)
            options.end_process();
        else
            std::_Exit(0);
    }

    std::expected<void, std::string> install_downloaded(
        Download& download, const std::expected<transfer::Response, transfer::Failure>& result) {
        if (!result) {
            if (result.error().kind == transfer::Failure::Kind::BodyTooLarge)
                return std::unexpected(std::string(kApiError) + std::string(kPackageTooLarge) +
                                       size_text(options.limits.package));
            return std::unexpected(std::string(kApiError) + result.error().text);
        }
        // A non-2xx answer had its body skipped, so only its status is reported.
        if (!result->body_read)
            return std::unexpected(std::string(kNetworkError) + std::string(kDownloadStatusError) +
                                   http::status_text(result->head.status));
        // "Downloaded" is announced before verification, so a bad signature follows it as an
        // error.
        emit_status(kStatusDownloaded);

        // Moved out so the download's buffer is released when this install ends, whichever way it
        // ends.
        const std::string package = std::move(download.package);
        if (auto verified = verify_package(package, download.update.package.signature,
                                           options.settings.public_key);
            !verified)
            return verified;
        return start_installer(package, download.update.package);
    }

    std::expected<void, std::string> start_installer(std::string_view package,
                                                     const PlatformPackage& info) const {
        PackageKind kind = detect_package_kind(package);
        // The kind is judged from the package's bytes, not from its URL or name.
        if (kind == PackageKind::Invalid)
            return std::unexpected(std::string(kInvalidUpdaterFormat));
        std::filesystem::path root = options.temp_root;
        // With no temp_root configured, the system temporary directory is used.
        if (root.empty()) {
            std::error_code ec;
            root = std::filesystem::temp_directory_path(ec);
            if (ec) return std::unexpected(ec.message());
        }
        auto folder = TempFolder::create(root);
        if (!folder) return std::unexpected(folder.error());

        std::filesystem::path installer;
        if (kind == PackageKind::Zip) {
            if (auto unpacked = unpack_zip(package, folder->path(), options.limits.unpack);
                !unpacked)
                return std::unexpected(std::string(kApiError) + unpacked.error());
            auto found = find_installer(folder->path());
            // A zip with no top-level .exe or .msi is treated as an invalid package.
            if (!found) return std::unexpected(std::string(kInvalidUpdaterFormat));
            installer = *found;
        } else {
            installer = folder->path() /
                        (kind == PackageKind::Executable ? "installer.exe" : "installer.msi");
            // write_new_file errors are returned as they are, without the API prefix that unpack
            // errors get.
            if (auto written = write_new_file(installer, package); !written) return written;
        }

        // The installer's extension decides which starter is used, so a zip with an .msi inside
        // goes through msiexec.
        auto started = installer.extension() == ".exe"
                           ? start_nsis(installer)
                           : start_msi(installer, info.with_elevated_task, folder->path());
        if (!started) return started;
        // keep() is reached only once an installer has started; every earlier return leaves the
        // folder without it.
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
            // The elevated task is used only when schtasks finds it (exit 0). Otherwise, or when
            // the query itself fails, msiexec runs directly.
            if (query && *query == 0) {
                // The package moves next to the temporary folder, under the name
                // elevated_package_name gives for this executable, before the task is run.
                std::filesystem::path moved = folder.parent_path() / elevated_package_name(exe);
                std::error_code ec;
                std::filesystem::rename(package, moved, ec);
                if (ec) return std::unexpected(ec.message());
                package = std::move(moved);
                auto run = run_and_wait("schtasks", schtasks_run_arguments(task));
                if (!run) return std::unexpected(run.error());
                // A non-zero exit from the task falls through to msiexec with the moved package.
                if (*run == 0) return {};
            }
        }
        // SYSTEMROOT may be unset, in which case msiexec_path gets nullopt.
        const char* systemroot = std::getenv("SYSTEMROOT");
        return shell_open(
            msiexec_path(systemroot ? std::optional<std::string_view>(systemroot) : std::nullopt),
            join_arguments(msi_arguments(package.string(), options.install_mode,
                                         options.installer_args, options.program_args)));
    }

    std::string executable_file_name() const {
        // An executable given in the options wins. Otherwise the running one is used, or an empty
        // name when it cannot be found.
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

// Stops transfers in flight; tasks already posted still hold the State.
Updater::~Updater() { state_->transfers.stop(); }

void Updater::check() {
    // Posted so the check runs on the executor, whatever thread calls check().
    state_->post([](State& state) { state.start_check(); });
}

void Updater::install() {
    std::vector<PendingUpdate> fired;
    {
        std::lock_guard lock(state_->mutex);
        // Swapping empties the armed list under the lock, so each offer installs at most once and
        // a second install() with nothing armed does nothing.
        fired.swap(state_->armed);
    }
    for (auto& update : fired)
        state_->post([update = std::move(update)](State& state) mutable {
            state.start_install(std::move(update));
        });
}

}  // namespace mz::update
