#include "trust/auto_trust.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <string_view>

#include "log/log.hpp"
#include "trust/file_meta.hpp"

namespace mz::trust {

namespace {

constexpr std::string_view kCertificateFile = "tls_cert.pem";
constexpr std::string_view kMarkerFile = ".cert_trusted";
constexpr std::string_view kMarkerContent = "ok";

constexpr std::string_view kImporting =
    "Trage lokales TLS-Zertifikat in den Windows-Zertifikatspeicher ein (einmalige "
    "Administrator-Best\u00e4tigung n\u00f6tig)...";
constexpr std::string_view kImported =
    "TLS-Zertifikat erfolgreich in den Windows-Zertifikatspeicher eingetragen.";

// A marker that cannot be written only means the next launch asks again.
void write_marker(const std::filesystem::path& marker) noexcept {
    try {
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out.write(kMarkerContent.data(), static_cast<std::streamsize>(kMarkerContent.size()));
    } catch (...) {
    }
}

}  // namespace

bool needs_import(std::optional<std::filesystem::file_time_type> marker,
                  std::optional<std::filesystem::file_time_type> certificate) noexcept {
    return !marker || !certificate || *marker < *certificate;
}

asio::awaitable<void> auto_trust_certificate(std::filesystem::path data_dir, CertificateWait wait,
                                             ImportRunner runner, PresenceTest present) {
    const std::filesystem::path certificate = data_dir / kCertificateFile;
    const std::filesystem::path marker = data_dir / kMarkerFile;

    // The companion writes the certificate on its first start, which can take a while. Each delay
    // starts after its test, so the attempts keep no fixed schedule.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < wait.attempts && !present(certificate); ++attempt) {
        timer.expires_after(wait.interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (!present(certificate)) co_return;

    // The marker is read first: a certificate rewritten between the two reads then still counts
    // as newer.
    const auto marker_time = entry_write_time(marker);
    if (!needs_import(marker_time, entry_write_time(certificate))) co_return;

    mz::log::info(kImporting);
    if (const ImportResult result = runner(certificate); !result) {
        mz::log::warn(result.error());
        co_return;
    }
    write_marker(marker);
    mz::log::info(kImported);
}

void start_auto_trust_certificate(const asio::any_io_executor& executor,
                                  std::filesystem::path data_dir, CertificateWait wait) {
    asio::co_spawn(executor, auto_trust_certificate(std::move(data_dir), wait), asio::detached);
}

}  // namespace mz::trust
