/*
 * Drives an Updater end to end against a local TestServer, with its events collected in an
 * EventLog. Each test routes replies for the check path and often a package path, builds an
 * Updater on the shared thread pool, calls check() and then install(), and compares the logged
 * events with the status payloads it expects. install() acts only on offers that check() has
 * already answered, so tests wait for answers before installing and then wait for install ends.
 * Packages are zips built in memory and signed with a freshly generated key. After a failure,
 * temp_root must be left empty. The last test checks http::status_text on its own.
 */
#include "update/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <numeric>
#include <random>
#include <sstream>

#include "support.hpp"
#include "update/http.hpp"
#include "update/url.hpp"

namespace mz::update {
namespace {

using nlohmann::json;
using testing::EventLog;
using testing::status_of;
using testing::TestServer;
using Reply = TestServer::Reply;

using testing::error_status;
using testing::installer_script;
using testing::status;

// An inheritable pipe, as a library in the shell might open one without O_CLOEXEC.
class LeakedDescriptor {
  public:
    // If pipe fails, both ends are set to -1, and the destructor then skips them.
    LeakedDescriptor() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~LeakedDescriptor() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // Copying is deleted so that only one object ever closes the two descriptors.
    LeakedDescriptor(const LeakedDescriptor&) = delete;
    LeakedDescriptor& operator=(const LeakedDescriptor&) = delete;
    // What /proc shows a descriptor of it pointing at: "pipe:[inode]".
    std::string target() const {
        // Only the read end's inode is used; it is the number that a /proc link to either end of
        // the pipe shows.
        struct stat info {};
        ::fstat(fds_[0], &info);
        return "pipe:[" + std::to_string(info.st_ino) + "]";
    }

  private:
    int fds_[2];
};

// The fixed seed gives the same bytes on every run, each char taking the low byte of one mt19937
// output. Random content keeps the zipped package large enough to arrive in several chunks.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

class UpdaterTest : public ::testing::Test {
  protected:
    // The server sees the endpoint with {{target}}-{{arch}} filled in as platform.key() and
    // {{current_version}} as the version given, which defaults to the running_version that
    // options() sets.
    std::string check_path(std::string_view version = "0.2.7") const {
        return "/update/zedazu/" + platform.key() + "/" + std::string(version);
    }

    Options options() {
        Options o;
        // The template goes through parse_url so that the endpoint is held in its serialised,
        // percent-encoded form, as a build stores it.
        o.settings.endpoint =
            parse_url(server.url("/update/zedazu/{{target}}-{{arch}}/{{current_version}}"))->href;
        // This matches the key that offering() signs with, so offered packages verify unless a
        // test changes the signature.
        o.settings.public_key = key.public_key_base64();
        o.running_version = "0.2.7";
        o.temp_root = temp_root;
        // The argument with a space checks that it reaches the installer as a single argument, as
        // the expected "ran" record shows.
        o.program_args = {"--flag", "a b"};
        // Ending the process is handed to the log, so it shows up there as a process-ended event.
        o.end_process = log.process_end();
        return o;
    }

    std::unique_ptr<Updater> make(Options o) {
        // The log's sink receives every event; the Updater does its work on the fixture's
        // two-thread pool.
        return std::make_unique<Updater>(pool.get_executor(), log.sink(), std::move(o));
    }
    std::unique_ptr<Updater> make() { return make(options()); }

    // An update document offering `version` with the package at `package_path`, signed.
    json offering(std::string_view version, std::string_view package_path,
                  std::string_view package) {
        // The signature covers exactly `package`, so tests that want a bad one overwrite the field
        // afterward.
        return {{"version", version},
                {"url", server.url(package_path)},
                {"signature", key.signature_base64(package)}};
    }

    // Serves a newer version with `package` and runs check and install to their end.
    std::vector<EventLog::Event> install(std::string package, bool content_length = true,
                                         std::optional<json> document = std::nullopt) {
        // With content_length false the package is served without a length, and progress events
        // then carry a null contentLength.
        server.route("/pkg", {200, package, content_length});
        server.route(check_path(),
                     {200, document.value_or(offering("0.3.0", "/pkg", package)).dump()});
        auto updater = make();
        // The answer must be in before install() is called; an install with no offer yet does
        // nothing, as EachOfferArmsOneInstall shows.
        updater->check();
        EXPECT_TRUE(log.wait_for_answers(1));
        updater->install();
        EXPECT_TRUE(log.wait_for_install_ends(1));
        // All events are returned, progress included, and callers filter them.
        return log.events();
    }

    // The events from PENDING on, progress reports left out.
    static std::vector<json> install_statuses(const std::vector<EventLog::Event>& events) {
        // update-status payloads are kept in order, and process-ended becomes the plain string so
        // it can sit in the same vector. update-available and download progress events are
        // dropped.
        std::vector<json> out;
        for (const auto& e : events)
            if (e.name == "update-status" || e.name == "process-ended")
                out.push_back(e.name == "process-ended" ? json("process-ended") : e.payload);
        return out;
    }

    // A failed install must remove the folder it unpacked into; only a started installer keeps its
    // folder.
    bool nothing_left_in_temp_root() const { return std::filesystem::is_empty(temp_root); }

    testing::TestKey key = testing::TestKey::generate();
    Platform platform = current_platform();
    testing::TempDir temp;
    // This is declared after temp, whose path it needs. It sits two levels down so that the escape
    // test's targets land where they can be checked: temp_root itself, outer, or the temp
    // directory.
    std::filesystem::path temp_root = [this] {
        auto p = temp.path() / "outer" / "tmp";
        std::filesystem::create_directories(p);
        return p;
    }();
    TestServer server;
    EventLog log;
    asio::thread_pool pool{2};  // last: its threads stop before what they use goes away
};

TEST_F(UpdaterTest, EachCheckGetsExactlyOneAnswer) {
    // Built by a constructor: GCC 12 at -O3 reports the replies of a brace-initialised table of
    // aggregates as read uninitialised.
    struct Case {
        Case(std::string name, Reply reply, json answer)
            : name(std::move(name)), reply(std::move(reply)), answer(std::move(answer)) {}
        std::string name;
        Reply reply;
        json answer;
    };
    // Every generated document carries url and signature, so those cases differ only in version or
    // date. Missing fields are tested with documents written out in full.
    const json top_level{{"url", "https://h/p"}, {"signature", "s"}};
    auto doc = [&](json fields) {
        json d = top_level;
        d.update(fields);
        return d.dump();
    };
    // A check answers UPTODATE for no content, an equal version, a lower one, or a pre-release of
    // the running one; leading v's are ignored. The platform case shows that a missing platforms
    // entry is an error even when the version is not newer.
    const Case cases[] = {
        {"no update", {204, ""}, status("UPTODATE")},
        {"same version", {200, doc({{"version", "0.2.7"}})}, status("UPTODATE")},
        {"same version with v", {200, doc({{"version", "vvv0.2.7"}})}, status("UPTODATE")},
        {"lower version", {200, doc({{"version", "0.2.6"}})}, status("UPTODATE")},
        {"pre-release of the running version",
         {200, doc({{"version", "0.2.7-rc.9"}})},
         status("UPTODATE")},
        {"not found",
         {404, "no"},
         error_status("Could not fetch a valid release JSON from the remote")},
        {"server error",
         {500, "{}"},
         error_status("Could not fetch a valid release JSON from the remote")},
        {"redirect without target",
         {302, ""},
         error_status("Could not fetch a valid release JSON from the remote")},
        {"platform missing, not newer",
         {200, json{{"version", "0.1.0"}, {"platforms", {{"other-arch", top_level}}}}.dump()},
         error_status("the platform `" + platform.key() +
                      "` was not found on the response `platforms` object")},
        {"no signature",
         {200, json{{"version", "0.3.0"}, {"url", "https://h/p"}}.dump()},
         error_status("the `signature` field was not set on the updater response")},
        {"no url",
         {200, json{{"version", "0.3.0"}, {"signature", "s"}}.dump()},
         error_status("the `url` field was not set on the updater response")},
        {"bad date",
         {200, doc({{"version", "0.3.0"}, {"pub_date", "2025-03-01"}})},
         error_status("invalid value for `pub_date`: unexpected end of input")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route(check_path(), c.reply);
        // A fresh log per case keeps the count exact. It is declared before the Updater, so it
        // outlives the sink lambda that refers to it.
        EventLog answers;
        Updater updater(
            pool.get_executor(), [&](std::string_view e, json p) { answers.add(e, std::move(p)); },
            options());
        updater.check();
        ASSERT_TRUE(answers.wait_for_answers(1));
        auto events = answers.events();
        // A check gives one answer and nothing else: no second status and no progress.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "update-status");
        EXPECT_EQ(events[0].payload, c.answer);
    }
}

// A body that is not JSON is reported with the "Updater API error: " prefix, not with the fetch
// error that bad statuses get.
TEST_F(UpdaterTest, ABodyThatIsNoJsonNamesTheApiLayer) {
    server.route(check_path(), {200, "<html>maintenance</html>"});
    auto updater = make();
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(status_of(events[0]), "ERROR");
    EXPECT_TRUE(events[0].payload["error"].get<std::string>().starts_with("Updater API error: "))
        << events[0].payload;
}

TEST_F(UpdaterTest, NoServiceListeningIsNoValidRelease) {
    Options o = options();
    // The endpoint is written in its stored, encoded form. With no listener on the port, the check
    // gives the same error as a bad HTTP status.
    o.settings.endpoint =
        fmt::format("http://127.0.0.1:{}/update/%7B%7Btarget%7D%7D", testing::closed_port());
    auto updater = make(std::move(o));
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    EXPECT_EQ(log.events()[0].payload,
              error_status("Could not fetch a valid release JSON from the remote"));
}

TEST_F(UpdaterTest, OffersANewerVersionWithoutItsLeadingVs) {
    server.route(
        check_path(),
        {200,
         json{{"version", "vv0.3.0-beta.2"}, {"url", "https://h/p"}, {"signature", "s"}}.dump()});
    auto updater = make();
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    // A newer version is offered with its leading v's stripped and its pre-release kept. date is
    // null without pub_date, and body is empty without notes.
    EXPECT_EQ(events[0].name, "update-available");
    EXPECT_EQ(events[0].payload,
              (json{{"version", "0.3.0-beta.2"}, {"date", nullptr}, {"body", ""}}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, check_path());
    // The check sends exactly these three headers, in this order.
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"host", fmt::format("127.0.0.1:{}", server.port())},
                                       {"accept", "application/json"},
                                       {"user-agent", std::string(kUserAgent)}}));
}

TEST_F(UpdaterTest, OffersThePlatformsEntryWithDateAndNotes) {
    server.route(
        check_path(),
        {200, json{{"version", "1.0.0"},
                   {"notes", "Neue Funktionen"},
                   {"pub_date", "2025-03-01T09:30:00.250+01:00"},
                   {"platforms", {{platform.key(), {{"url", "https://h/p"}, {"signature", "s"}}}}}}
                  .dump()});
    auto updater = make();
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    // url and signature come from the platforms entry, and body comes from the top-level notes.
    // The date is re-rendered: "09:30:00.250+01:00" becomes "9:30:00.25 +01:00:00", with no
    // leading zero on the hour, the fraction trimmed and seconds added to the offset.
    EXPECT_EQ(log.events()[0].payload, (json{{"version", "1.0.0"},
                                             {"date", "2025-03-01 9:30:00.25 +01:00:00"},
                                             {"body", "Neue Funktionen"}}));
}

TEST_F(UpdaterTest, BuildMetadataReachesTheServiceAsPercent2B) {
    // The '+' before build metadata is sent as %2B, so the route has to use the encoded form.
    server.route(check_path("0.2.7%2Bbuild.5"), {204, ""});
    Options o = options();
    o.running_version = "0.2.7+build.5";
    auto updater = make(std::move(o));
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    EXPECT_EQ(log.events()[0].payload, status("UPTODATE"));
    EXPECT_EQ(server.requests().at(0).target, check_path("0.2.7%2Bbuild.5"));
}

TEST_F(UpdaterTest, AGoodPackageStartsItsInstallerAndEndsTheProcess) {
    // A descriptor that any thread of the shell might leave inheritable.
    LeakedDescriptor leaked;
    // Both framings must give the same statuses and the same byte total.
    for (bool content_length : {true, false}) {
        SCOPED_TRACE(content_length ? "with Content-Length" : "without Content-Length");
        log.clear();
        std::string package = testing::make_zip(
            {{"payload.bin", random_bytes(300'000)}, {"setup.exe", installer_script()}});
        auto events = install(package, content_length);

        EXPECT_EQ(install_statuses(events),
                  (std::vector<json>{status("PENDING"), status("DOWNLOADED"), "process-ended"}));
        // The chunkLength values must add up to the package size, arrive in more than one chunk,
        // and all come before DOWNLOADED.
        std::uint64_t received = 0;
        std::size_t chunks = 0;
        bool progress_before_downloaded = true;
        bool downloaded = false;
        for (const auto& e : events) {
            if (status_of(e) == "DOWNLOADED") downloaded = true;
            if (e.name != "update-download-progress") continue;
            ++chunks;
            // Once DOWNLOADED has been seen, any later progress event turns the flag false for
            // good.
            progress_before_downloaded = progress_before_downloaded && !downloaded;
            received += e.payload.at("chunkLength").get<std::uint64_t>();
            EXPECT_EQ(e.payload.at("contentLength"),
                      content_length ? json(package.size()) : json(nullptr));
            // A progress payload holds only chunkLength and contentLength.
            EXPECT_EQ(e.payload.size(), 2u);
        }
        EXPECT_GT(chunks, 1u);
        EXPECT_TRUE(progress_before_downloaded);
        EXPECT_EQ(received, package.size());

        auto package_request = server.requests().back();
        EXPECT_EQ(package_request.target, "/pkg");
        EXPECT_EQ(package_request.header("accept"), "application/octet-stream");
        EXPECT_EQ(package_request.header("user-agent"), std::string(kUserAgent));
        // Only host, accept and user-agent are sent for the package.
        EXPECT_EQ(package_request.headers.size(), 3u);

        // The installer runs on its own and leaves its record in the kept folder.
        std::filesystem::path folder = std::filesystem::directory_iterator(temp_root)->path();
        ASSERT_TRUE(testing::wait_for_file(folder / "ran"));
        // The record lists the installer's path and then one argument per line: the flags the
        // updater adds, then program_args with "a b" kept whole.
        EXPECT_EQ(testing::read_file(folder / "ran"),
                  (folder / "setup.exe").string() + "\n/P\n/R\n/NS\n/UPDATE\n/ARGS\n--flag\na b\n");
        // It inherited none of this process's descriptors beyond the standard three.
        EXPECT_EQ(testing::read_file(folder / "fds").find(leaked.target()), std::string::npos)
            << testing::read_file(folder / "fds");
        // This confirms that target() has the form searched for in the "fds" record.
        EXPECT_EQ(leaked.target().find("pipe:["), 0u);
        // Removing the folder lets the next iteration's directory_iterator find only its own.
        std::filesystem::remove_all(folder);
    }
}

// Verification happens after the download, so DOWNLOADED comes before each error, and the failed
// install leaves temp_root empty.
TEST_F(UpdaterTest, SignatureFailuresComeAfterDownloaded) {
    std::string package = testing::make_zip({{"setup.exe", installer_script()}});
    testing::TestKey other = testing::TestKey::generate();
    struct Case {
        std::string name;
        std::string signature;
        std::string error;
    };
    const Case cases[] = {
        {"tampered package", key.signature_base64(package + "x"),
         "Verify signature error: The signature verification failed"},
        {"wrong key", other.signature_base64(package),
         "Verify signature error: The signature was created with a different key than the one "
         "provided"},
        {"signature not base64", "%%%", "Signature decoding error: invalid symbol 37, offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        json document = offering("0.3.0", "/pkg", package);
        document["signature"] = c.signature;
        EXPECT_EQ(
            install_statuses(install(package, true, document)),
            (std::vector<json>{status("PENDING"), status("DOWNLOADED"), error_status(c.error)}));
        EXPECT_TRUE(nothing_left_in_temp_root());
    }
}

// With an empty key the check still offers the update. The failure comes only at verification, as
// a minisign decoding error.
TEST_F(UpdaterTest, WithoutAKeyEveryPackageIsRefused) {
    std::string package = testing::make_zip({{"setup.exe", installer_script()}});
    Options o = options();
    o.settings.public_key = "";
    server.route("/pkg", {200, package});
    server.route(check_path(), {200, offering("0.3.0", "/pkg", package).dump()});
    auto updater = make(std::move(o));
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(1));
    updater->install();
    ASSERT_TRUE(log.wait_for_install_ends(1));
    EXPECT_EQ(log.events().back().payload,
              error_status("Verify signature error: Invalid encoding in minisign data"));
}

// The file name match is case-sensitive and looks only at the archive root, and a bare script is
// refused outright. The last case gets past that format check and fails only when started, with
// the system's exec error text.
TEST_F(UpdaterTest, PackagesWithoutAStartableInstallerFail) {
    struct Case {
        std::string name;
        std::string package;
        std::string error;
    };
    const Case cases[] = {
        {"upper-case extension",
         testing::make_zip({{"SETUP.EXE", installer_script()}, {"Setup.Msi", "x"}}),
         "invalid updater binary format"},
        {"installer only in a subfolder",
         testing::make_zip({{"bin/setup.exe", installer_script()}}),
         "invalid updater binary format"},
        {"a script", installer_script(), "invalid updater binary format"},
        {"an executable this system cannot run", "MZ\x90\x00\x03 not a program here",
         "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(
            install_statuses(install(c.package)),
            (std::vector<json>{status("PENDING"), status("DOWNLOADED"), error_status(c.error)}));
        EXPECT_TRUE(nothing_left_in_temp_root());
    }
}

TEST_F(UpdaterTest, AZipThatEscapesItsFolderWritesNothingOutside) {
    // One-level and two-level relative escapes and an absolute path are each refused with the
    // entry's name in the error. None of the three places they aim at is written.
    for (std::string name : {std::string("../evil.exe"), std::string("../../evil.exe"),
                             (temp.path() / "evil.exe").string()}) {
        SCOPED_TRACE(name);
        log.clear();
        std::string package =
            testing::make_zip({{"setup.exe", installer_script()}, {name, "evil"}});
        EXPECT_EQ(install_statuses(install(package)),
                  (std::vector<json>{status("PENDING"), status("DOWNLOADED"),
                                     error_status("Updater API error: the archive entry `" + name +
                                                  "` would be written outside the folder it is "
                                                  "unpacked into")}));
        EXPECT_TRUE(nothing_left_in_temp_root());
        EXPECT_FALSE(std::filesystem::exists(temp.path() / "outer" / "evil.exe"));
        EXPECT_FALSE(std::filesystem::exists(temp.path() / "evil.exe"));
    }
}

// A download failure ends the install before DOWNLOADED, so only PENDING and the error appear. For
// a refused connection only the error's prefix is fixed.
TEST_F(UpdaterTest, DownloadFailuresEndTheInstallBeforeDownloaded) {
    struct Case {
        std::string name;
        std::string url;
        std::string error_start;
    };
    const Case cases[] = {
        {"not found", server.url("/missing"),
         "Network error: Download request failed with status: 404 Not Found"},
        {"no server", fmt::format("http://127.0.0.1:{}/pkg", testing::closed_port()),
         "Updater API error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The package URL is replaced, so the signed "x" served at /pkg is never fetched.
        json document = offering("0.3.0", "/pkg", "x");
        document["url"] = c.url;
        auto statuses = install_statuses(install("x", true, document));
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0], status("PENDING"));
        EXPECT_EQ(statuses[1]["status"], "ERROR");
        EXPECT_TRUE(statuses[1]["error"].get<std::string>().starts_with(c.error_start))
            << statuses[1];
    }
}

// Each check answer that offers a version arms one install. A single install() call uses up every
// armed offer, whether or not the install succeeds.
TEST_F(UpdaterTest, EachOfferArmsOneInstall) {
    std::string package = "not signed right";
    server.route("/pkg", {200, package});
    json document = offering("0.3.0", "/pkg", package);
    // The signature is over other bytes, so every install fails at verification and no process end
    // is requested.
    document["signature"] = key.signature_base64("something else");
    server.route(check_path(), {200, document.dump()});
    auto pendings = [&] {
        auto events = log.events();
        return std::ranges::count_if(events,
                                     [](const auto& e) { return status_of(e) == "PENDING"; });
    };
    auto updater = make();

    updater->install();  // no offer yet: nothing happens
    updater->check();
    updater->check();
    ASSERT_TRUE(log.wait_for_answers(2));
    EXPECT_EQ(pendings(), 0);

    updater->install();  // one event, two offers: two installs
    ASSERT_TRUE(log.wait_for_install_ends(2));
    EXPECT_EQ(pendings(), 2);

    updater->install();  // the listeners are used up, also by failed installs
    updater->check();
    // Five answers in total: the two offers, the two install errors, and the offer from the last
    // check.
    ASSERT_TRUE(log.wait_for_answers(5));  // two offers, two install errors, one offer
    EXPECT_EQ(pendings(), 2);
    EXPECT_EQ(log.events().back().name, "update-available");
}

// Known codes get their current reason phrase, for example 413 as "Payload Too Large". Codes
// without one, including out-of-range and negative values, give just the number.
TEST(StatusText, TheCodeWithItsCurrentReasonPhraseOrAlone) {
    struct Case {
        long status;
        std::string_view text;
    };
    const Case cases[] = {
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {413, "413 Payload Too Large"},
        {416, "416 Range Not Satisfiable"},
        {429, "429 Too Many Requests"},
        {511, "511 Network Authentication Required"},
        {299, "299"},
        {799, "799"},
        {-1, "-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace mz::update
