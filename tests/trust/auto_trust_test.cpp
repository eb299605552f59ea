/*
 * Runs the certificate auto-trust task on an asio thread pool and checks what it leaves behind:
 * whether the import program ran (it leaves a record file), what the marker beside the certificate
 * holds, and the exact log records. The task waits for the certificate through repeated presence
 * tests and compares the certificate's write time with the marker's. When an import is needed, it
 * runs the import runner on a pool thread, and on success writes ok into the marker and logs; a
 * failure is logged at warn and leaves no marker. Parameterised suites vary the marker's age, the
 * length of the wait, the kind of failure and the log filter.
 */
#include "trust/auto_trust.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "support.hpp"
#include "support/log_capture.hpp"

namespace mz::trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mz::testing::LogCapture;
using testing::read_file;
using testing::read_record;
using testing::single_quoted;
using testing::TempDir;
using testing::use_standin;
using testing::write_file;
using Records = std::vector<std::string>;

// Expected records as the capture renders them: the level, the target name, then the message, all
// of which must match exactly.
const std::string kImporting =
    "INFO  medlune_zedazu] Trage lokales TLS-Zertifikat in den Windows-Zertifikatspeicher ein "
    "(einmalige Administrator-Best\u00e4tigung n\u00f6tig)...";
const std::string kImported =
    "INFO  medlune_zedazu] TLS-Zertifikat erfolgreich in den Windows-Zertifikatspeicher "
    "eingetragen.";
const std::string kDeclined =
    "Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code 1) \u2014 der "
    "Administrator-Dialog wurde vermutlich nicht best\u00e4tigt.";
const std::string kNoPowerShell =
    "Zertifikat-Eintragung konnte nicht gestartet werden: program not found";

// Short enough that a test waits for the whole of it in a fraction of a second.
constexpr CertificateWait kShortWait{.attempts = 4, .interval = 25ms};

// A whole-second time an hour back, so that every file system keeps it exactly.
fs::file_time_type base_time() {
    return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - 1h);
}

// SetUp arranges for the import program to leave its record in record_file and exit with 0, so a
// run succeeds unless a test calls use_standin again.
class AutoTrust : public ::testing::Test {
  protected:
    void SetUp() override { use_standin(record_file(), 0); }

    fs::path certificate() const { return data / "tls_cert.pem"; }
    fs::path marker() const { return data / ".cert_trusted"; }
    fs::path record_file() const { return scratch / "record"; }
    bool powershell_ran() const { return read_record(record_file()).has_value(); }

    // Runs the task to its end on the real runtime.
    void run(ImportRunner runner = install_root_certificate, PresenceTest present = entry_exists) {
        auto done = asio::co_spawn(
            pool,
            auto_trust_certificate(data.path(), kShortWait, std::move(runner), std::move(present)),
            asio::use_future);
        ASSERT_EQ(done.wait_for(90s), std::future_status::ready);
        done.get();
    }

    TempDir scratch;
    TempDir data;
    // Optional, so that a test can replace the capture with one at another level.
    std::optional<LogCapture> log{std::in_place, "info"};
    // Declared last, so the pool is destroyed first and its threads are joined before the log
    // capture and the folders they use go away.
    asio::thread_pool pool{2};
};

TEST_F(AutoTrust, PresentCertificateWithoutMarkerIsImportedOnAWorkerThread) {
    write_file(certificate(), "-----BEGIN CERTIFICATE-----\n");
    bool on_worker = false;
    Records before_runner;
    int calls = 0;
    // The wrapping runner notes which thread it ran on and which log records came before it, then
    // does the real import.
    run([&](const fs::path& path) {
        ++calls;
        on_worker = pool.get_executor().running_in_this_thread();
        before_runner = log->records();
        return install_root_certificate(path);
    });

    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_worker);
    EXPECT_EQ(before_runner, Records{kImporting});
    EXPECT_EQ(read_file(marker()), "ok");
    EXPECT_EQ(log->records(), (Records{kImporting, kImported}));
    const auto record = read_record(record_file());
    ASSERT_TRUE(record);
    // The third argument of the import command must contain the certificate path in single quotes.
    EXPECT_NE(record->arguments.at(2).find(single_quoted(certificate().string())),
              std::string::npos)
        << record->arguments.at(2);
}

// DanglingLink is a marker whose time cannot be read; it is instantiated under the name
// Unreadable.
enum class Marker { Missing, Older, Equal, Newer, DanglingLink };

struct MarkerCase {
    const char* name;
    Marker marker;
    bool imports;

    friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
};

class AutoTrustMarker : public AutoTrust, public ::testing::WithParamInterface<MarkerCase> {};

// The import happens unless the marker exists and its write time is at least the certificate's.
// With the certificate at t, a marker at t or at t + 1 s skips the import, while one at t - 1 s or
// none at all imports. A skip leaves the old marker in place and logs nothing.
TEST_P(AutoTrustMarker, ImportsUnlessTheMarkerIsAtLeastAsNew) {
    const MarkerCase& c = GetParam();
    const auto t = base_time();
    write_file(certificate(), "cert");
    fs::last_write_time(certificate(), t);
    switch (c.marker) {
        case Marker::Missing:
            break;
        case Marker::DanglingLink:
            // A link to a missing target: the marker path exists as a link, but there is no time
            // of its own to read.
            fs::create_symlink("gone", marker());
            break;
        case Marker::Older:
        case Marker::Equal:
        case Marker::Newer:
            write_file(marker(), "stale marker");
            fs::last_write_time(marker(), c.marker == Marker::Older   ? t - 1s
                                          : c.marker == Marker::Equal ? t
                                                                      : t + 1s);
            break;
    }
    run();

    if (c.imports) {
        EXPECT_TRUE(powershell_ran());
        EXPECT_EQ(read_file(marker()), "ok");
        EXPECT_EQ(log->records(), (Records{kImporting, kImported}));
    } else {
        EXPECT_FALSE(powershell_ran());
        EXPECT_EQ(read_file(marker()), "stale marker");
        EXPECT_EQ(log->records(), Records{});
    }
}

INSTANTIATE_TEST_SUITE_P(Markers, AutoTrustMarker,
                         ::testing::Values(MarkerCase{"Missing", Marker::Missing, true},
                                           MarkerCase{"Older", Marker::Older, true},
                                           MarkerCase{"Equal", Marker::Equal, false},
                                           MarkerCase{"Newer", Marker::Newer, false},
                                           MarkerCase{"Unreadable", Marker::DanglingLink, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first argument is the marker's time and the second the certificate's. An unknown time always
// imports, and a marker older by just 1 ns is enough to import.
TEST(NeedsImport, OnlyBothTimesKnownAndMarkerNotOlderSkips) {
    const auto t = base_time();
    EXPECT_TRUE(needs_import(std::nullopt, t));
    EXPECT_TRUE(needs_import(t, std::nullopt));
    EXPECT_TRUE(needs_import(std::nullopt, std::nullopt));
    EXPECT_TRUE(needs_import(t - 1ns, t));
    EXPECT_FALSE(needs_import(t, t));
    EXPECT_FALSE(needs_import(t + 1ns, t));
}

// When the companion writes its certificate, counted in tests of its presence: after test
// `written_after` (0: before the task starts; -1: never).
struct WaitCase {
    const char* name;
    int written_after;
    int tests;   // tests the task makes in all
    int delays;  // delays of the interval between them
    bool imports;

    friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class AutoTrustWait : public AutoTrust, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(AutoTrustWait, TestsAsOftenAsTheWaitAllowsAndNoMore) {
    const WaitCase& c = GetParam();
    const int n = kShortWait.attempts;
    if (c.written_after == 0) write_file(certificate(), "cert");
    int tests = 0;
    const auto start = std::chrono::steady_clock::now();
    run(install_root_certificate, [&](const fs::path& path) {
        EXPECT_EQ(path, certificate());
        const bool present = entry_exists(path);
        // The write comes after this test has returned its old answer, so the file is first seen
        // by the next test.
        if (++tests == c.written_after) write_file(certificate(), "cert");
        return present;
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // With n = 4, AfterTheLastAttempt writes after test 4, test 5 finds the file and the import
    // runs. AfterTheLastTest writes after test 5, which no other test follows, so no import runs.
    EXPECT_EQ(tests, c.tests == -1 ? n + 1 : c.tests);
    // A lower bound only: the task sleeps at least delays × interval, for example 4 × 25 ms = 100
    // ms at the limit.
    EXPECT_GE(elapsed, (c.delays == -1 ? n : c.delays) * kShortWait.interval);
    EXPECT_EQ(powershell_ran(), c.imports);
    EXPECT_EQ(fs::exists(marker()), c.imports);
    EXPECT_EQ(log->records(), (c.imports ? Records{kImporting, kImported} : Records{}));
}

// -1 in `tests` and `delays` stands for the wait's limit: its attempts, and one test after them.
// Written after the last test, the certificate is left for the next launch.
INSTANTIATE_TEST_SUITE_P(
    Waits, AutoTrustWait,
    ::testing::Values(WaitCase{"PresentAtStart", 0, 2, 0, true},
                      WaitCase{"AfterTheFirstTest", 1, 3, 1, true},
                      WaitCase{"AfterTheLastAttempt", kShortWait.attempts, -1, -1, true},
                      WaitCase{"AfterTheLastTest", kShortWait.attempts + 1, -1, -1, false},
                      WaitCase{"Never", -1, -1, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 40 × 25 ms is 1 s and the file appears after about 100 ms, so an elapsed time under 1 s shows a
// test found it during the wait, not after it.
TEST_F(AutoTrust, CertificateWrittenByAnotherThreadIsFoundDuringTheWait) {
    // Long enough that only a test during the wait can find the file before the wait is over.
    const CertificateWait wait{.attempts = 40, .interval = 25ms};
    // The jthread joins when the test ends, after the writer has finished.
    std::jthread companion([&] {
        std::this_thread::sleep_for(100ms);
        write_file(certificate(), "cert");
    });
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(pool, auto_trust_certificate(data.path(), wait), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(powershell_ran());
    EXPECT_EQ(read_file(marker()), "ok");
    EXPECT_EQ(log->records(), (Records{kImporting, kImported}));
    EXPECT_LT(elapsed, wait.attempts * wait.interval);
}

struct FailureCase {
    const char* name;
    int exit_code;
    bool powershell_missing;
    std::string text;

    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class AutoTrustFailure : public AutoTrust, public ::testing::WithParamInterface<FailureCase> {};

// A failing import logs the importing record, then the runner's text alone at warn, and writes no
// marker.
TEST_P(AutoTrustFailure, RunnerTextAloneAtWarnAndNoMarker) {
    const FailureCase& c = GetParam();
    use_standin(record_file(), c.exit_code);
    // With PATH pointing at the scratch folder the import program cannot be found, which gives the
    // not-found text.
    if (c.powershell_missing) ::setenv("PATH", scratch.path().c_str(), 1);
    write_file(certificate(), "cert");
    run();

    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(log->records(), (Records{kImporting, "WARN  medlune_zedazu] " + c.text}));
}

INSTANTIATE_TEST_SUITE_P(Failures, AutoTrustFailure,
                         ::testing::Values(FailureCase{"Declined", 1, false, kDeclined},
                                           FailureCase{"NoPowerShell", 0, true, kNoPowerShell}),
                         [](const auto& info) { return std::string(info.param.name); });

// An older directory at the marker path forces an import whose marker write then fails; success is
// still logged and the directory stays.
TEST_F(AutoTrust, MarkerThatCannotBeWrittenStillLogsSuccess) {
    // Tests run as root, for whom permissions do not block a write; a folder in the marker's
    // place does.
    fs::create_directory(marker());
    fs::last_write_time(marker(), base_time() - 1s);
    write_file(certificate(), "cert");
    fs::last_write_time(certificate(), base_time());
    run();

    EXPECT_TRUE(powershell_ran());
    EXPECT_TRUE(fs::is_directory(marker()));
    EXPECT_EQ(log->records(), (Records{kImporting, kImported}));
}

struct FilterCase {
    const char* name;
    const char* filter;
    int exit_code;
    Records expected;

    friend void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
};

class AutoTrustFilter : public AutoTrust, public ::testing::WithParamInterface<FilterCase> {};

// At warn only the failure record of a declined import gets through, and at error nothing does; in
// every case the import still runs.
TEST_P(AutoTrustFilter, OnlyTheFailureRecordPassesAtWarn) {
    const FilterCase& c = GetParam();
    log.reset();
    log.emplace(c.filter);
    use_standin(record_file(), c.exit_code);
    write_file(certificate(), "cert");
    run();

    EXPECT_TRUE(powershell_ran());
    EXPECT_EQ(log->records(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, AutoTrustFilter,
    ::testing::Values(FilterCase{"WarnSuccess", "warn", 0, {}},
                      FilterCase{"WarnFailure", "warn", 1, {"WARN  medlune_zedazu] " + kDeclined}},
                      FilterCase{"ErrorSuccess", "error", 0, {}},
                      FilterCase{"ErrorFailure", "error", 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// start_auto_trust_certificate hands back no future, so the test polls for up to 60 s until both
// records arrive.
TEST_F(AutoTrust, StartedDetachedItRunsToTheEnd) {
    write_file(certificate(), "cert");
    start_auto_trust_certificate(pool.get_executor(), data.path(), kShortWait);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log->records().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(log->records(), (Records{kImporting, kImported}));
    EXPECT_EQ(read_file(marker()), "ok");
}

// A task discarded during its 1 h sleep must not resume: the certificate written after the first
// test is never tested, imported or logged.
TEST_F(AutoTrust, DiscardedWhileWaitingLeavesNothing) {
    {
        asio::thread_pool runtime(1);
        std::promise<void> first_test;
        int tests = 0;
        // The next test would come long after the runtime is gone.
        asio::co_spawn(runtime,
                       auto_trust_certificate(data.path(), {.attempts = 2, .interval = 1h},
                                              install_root_certificate,
                                              [&](const fs::path& path) {
                                                  const bool present = entry_exists(path);
                                                  if (++tests == 1) first_test.set_value();
                                                  return present;
                                              }),
                       asio::detached);
        ASSERT_EQ(first_test.get_future().wait_for(10s), std::future_status::ready);
        // A task that went on at its discard would find the certificate and import it.
        write_file(certificate(), "cert");
        // Stopping and joining the one-thread runtime drops the task in the middle of its wait;
        // tests staying at 1 shows that no further test ran.
        runtime.stop();
        runtime.join();
        EXPECT_EQ(tests, 1);
    }

    EXPECT_FALSE(powershell_ran());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(log->records(), Records{});
}

}  // namespace
}  // namespace mz::trust
