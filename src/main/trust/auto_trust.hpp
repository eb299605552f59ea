#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "trust/file_meta.hpp"
#include "trust/root_store.hpp"

// Has Windows trust the companion's TLS certificate once per certificate file: waits for
// `tls_cert.pem` in the data folder, imports it unless the marker `.cert_trusted` is at least as
// new, and records a successful import in the marker.
namespace mz::trust {

// How long the task waits for the companion's first certificate: up to `attempts` tests, each
// absent one followed by a delay of `interval`, then one last test.
struct CertificateWait {
    int attempts;
    std::chrono::milliseconds interval;
};

// Whether the certificate is there yet; `entry_exists` in the program.
using PresenceTest = std::function<bool(const std::filesystem::path&)>;

// The body of the trust task. Waits for the certificate as `wait` says without holding a thread,
// then runs `runner` directly on the worker thread that resumes it; that call blocks the thread
// for as long as the elevation prompt is open. Its outcomes are log records, the marker and the
// store entry; it never throws on their account. Discarding the task while it waits leaves no
// record, no marker and no import.
asio::awaitable<void> auto_trust_certificate(std::filesystem::path data_dir, CertificateWait wait,
                                             ImportRunner runner = install_root_certificate,
                                             PresenceTest present = entry_exists);

// Starts `auto_trust_certificate(data_dir, wait)` detached on `executor`; nobody waits for it.
void start_auto_trust_certificate(const asio::any_io_executor& executor,
                                  std::filesystem::path data_dir, CertificateWait wait);

// Whether the import runs: not when both times are known and the marker is not older than the
// certificate; in every other case it does.
bool needs_import(std::optional<std::filesystem::file_time_type> marker,
                  std::optional<std::filesystem::file_time_type> certificate) noexcept;

}  // namespace mz::trust
