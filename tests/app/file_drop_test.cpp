// File drop: the URI-list reading, and real XDND drags onto the real window from an X client
// acting as a file manager would (tests/app/window_tool.py).
#include "app/file_drop.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/main_loop.hpp"
#include "support/page.hpp"

namespace mz::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(UriList, LocalPathsAreDecodedAndOtherSchemesLeftOut) {
    const std::string host = g_get_host_name();
    const struct Case {
        std::string list;
        Strings uris;
        Strings paths;
    } cases[] = {
        {"file:///tmp/a.txt\r\n", {"file:///tmp/a.txt"}, {"/tmp/a.txt"}},
        {"# a comment\r\nfile:///tmp/drop%20me%20%C3%A4.txt\r\n\r\nfile:///tmp/b\n",
         {"file:///tmp/drop%20me%20%C3%A4.txt", "file:///tmp/b"},
         {"/tmp/drop me \xC3\xA4.txt", "/tmp/b"}},
        {"https://example.invalid/x\r\nfile:///tmp/c\r\nsmb://server/share/d\r\n",
         {"https://example.invalid/x", "file:///tmp/c", "smb://server/share/d"},
         {"/tmp/c"}},
        {"file://localhost/tmp/e\r\nfile://" + host +
             "/tmp/f\r\nfile://elsewhere.invalid/tmp/g\r\n",
         {"file://localhost/tmp/e", "file://" + host + "/tmp/f", "file://elsewhere.invalid/tmp/g"},
         {"/tmp/e", "/tmp/f"}},
        // A Latin-1 file name is not text; the page gets a replacement character for the byte.
        {"file:///tmp/caf%E9\r\n", {"file:///tmp/caf%E9"}, {"/tmp/caf\xEF\xBF\xBD"}},
        {"", {}, {}},
        {"not a uri\r\n", {"not a uri"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const Strings uris = uris_of(c.list);
        EXPECT_EQ(uris, c.uris);
        EXPECT_EQ(local_paths(uris), c.paths);
    }
}

TEST(UriList, FileSpellingsReadAsOneCanonicalFileOrNone) {
    const struct Case {
        std::string uri;
        Strings files;       // what the drop announces
        std::string handed;  // the uri-list the view is given
    } cases[] = {
        {"file:///tmp/a.txt", {"/tmp/a.txt"}, "file:///tmp/a.txt\r\n"},
        {"file://LOCALHOST/tmp/a.txt", {"/tmp/a.txt"}, "file:///tmp/a.txt\r\n"},
        {"FILE://LocalHost/tmp/a.txt", {"/tmp/a.txt"}, "file:///tmp/a.txt\r\n"},
        {"file:///tmp/drop%20me%20%c3%a4.txt",
         {"/tmp/drop me \xC3\xA4.txt"},
         "file:///tmp/drop%20me%20%C3%A4.txt\r\n"},
        {"file:///tmp/a%2Db", {"/tmp/a-b"}, "file:///tmp/a-b\r\n"},
        {"file:///tmp/x/../a%3Fb", {"/tmp/x/../a?b"}, "file:///tmp/a%3Fb\r\n"},
        {"file:///tmp/a%09b", {"/tmp/a\tb"}, "file:///tmp/a%09b\r\n"},
        // Texts that a URL parser reads as another file than GLib does name none.
        {"file:///tmp/a\tb.html", {}, ""},
        {"file:///tmp/a\nb.html", {}, ""},
        {"file:///tmp\\a.html", {}, ""},
        {"file:///tmp/a.html?b", {}, ""},
        {"file:///tmp/a.html#b", {}, ""},
        {"file://elsewhere.invalid/tmp/a", {}, ""},
        {"javascript:alert(1)", {}, ""},
        {"data:text/html,<b>x</b>", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Strings files = local_files({c.uri});
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(uri_list_of_files(files), c.handed);
    }
}

TEST(UriList, AddressesNameTheFileTheyOpen) {
    EXPECT_EQ(file_of_address("file:///tmp/drop%20me%20%C3%A4.txt"), "/tmp/drop me \xC3\xA4.txt");
    EXPECT_EQ(file_of_address("file:///tmp/x/../a.html"), "/tmp/a.html");
    EXPECT_EQ(file_of_address("file:///tmp//a.html"), "/tmp/a.html");
    EXPECT_EQ(file_of_address("file:///tmp/a%2Db"), "/tmp/a-b");
    EXPECT_EQ(file_of_address("http://127.0.0.1/tmp/a.html"), "");
    EXPECT_EQ(file_of_address("medlune://zadovi.localhost/index.html"), "");
    EXPECT_EQ(file_of_address("javascript:fetch('file:///tmp/a')"), "");
}

const fs::path kWindowTool = fs::path(MZ_TEST_SOURCE_DIR) / "tests/app/window_tool.py";

// Where the drags go, relative to the window, and where they end.
constexpr const char* kPoints = "300,300;420,380;500,450";
const json kLastPoint = {{"x", 500}, {"y", 450}};

class FileDropWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        file_ = dir_ / "drop me \xC3\xA4.txt";
        std::ofstream(file_) << "not the interface\n";
        GFile* file = g_file_new_for_path(file_.c_str());
        gchar* uri = g_file_get_uri(file);
        file_uri_ = uri;
        g_free(uri);
        g_object_unref(file);

        auto built = Builder{}.manage<DarevidarProzess>().build(generate_context());
        ASSERT_TRUE(built) << built.error().description;
        app_ = std::move(*built);
        ASSERT_EQ(listen_in_page(), "listening");
    }
    void TearDown() override { app_.reset(); }

    std::string run(const std::string& body) {
        return mz::testing::run_in_page(app_->web_view(), body);
    }

    // Once the interface and its bridge are up: the page records the shell's three file-drop
    // events, and its own drop event, in window.__dropRecords. How the page's own listeners treat
    // the drag is set by window.__dropMode: "take" cancels dragover and drop as an upload area
    // does, "watch" cancels only dragover (the drop event fires, its default stays), "none"
    // leaves the drag alone.
    std::string listen_in_page() {
        const std::string script = R"(
                if (!window.__MEDLUNE__ || document.readyState !== 'complete') return 'not yet';
                window.__dropRecords = [];
                window.__dropMode = 'take';
                document.addEventListener('dragover', (e) => {
                    if (window.__dropMode !== 'none') e.preventDefault();
                });
                document.addEventListener('drop', (e) => {
                    window.__dropRecords.push({ event: 'page drop', x: e.clientX, y: e.clientY });
                    if (window.__dropMode === 'take') e.preventDefault();
                });)" + std::string(mz::testing::kBridgeCall) +
                                   R"(
                for (const event of ['files-hovering', 'files-dropped', 'files-drop-cancelled']) {
                    const handler = id();
                    window['_' + handler] = (m) => window.__dropRecords.push({ event: m.event, payload: m.payload });
                    await call('event', 'listen', { event, handler });
                }
                return 'listening';)";
        return mz::testing::run_in_page_until(
            app_->web_view(), script, std::chrono::seconds(30),
            [](const std::string& answer) { return answer == "listening"; });
    }

    // Runs the drag source to its end while this process's main loop keeps running; answers what
    // it printed. The source offers each (type, bytes) pair.
    std::string offer(const std::string& how,
                      const std::vector<std::pair<std::string, std::string>>& offers) {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         kWindowTool.string(),
                                         "offer",
                                         std::to_string(::getpid()),
                                         how,
                                         kPoints};
        for (std::size_t i = 0; i < offers.size(); ++i) {
            const fs::path bytes = dir_ / ("offered-" + std::to_string(i));
            mz::testing::write_file(bytes, offers[i].second);
            args.push_back(offers[i].first);
            args.push_back(bytes.string());
        }
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        GSubprocess* tool = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
        if (!tool) {
            const std::string message = error->message;
            g_error_free(error);
            return "not started: " + message;
        }
        struct Outcome {
            bool done = false;
            std::string out;
        } outcome;
        g_subprocess_communicate_utf8_async(
            tool, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Outcome*>(data);
                gchar* out = nullptr;
                g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                                     nullptr);
                o->out = out ? out : "";
                g_free(out);
                o->done = true;
            },
            &outcome);
        while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
        g_subprocess_wait(tool, nullptr, nullptr);
        g_object_unref(tool);
        return outcome.out;
    }

    // A file manager's drag: the URIs as a text/uri-list.
    std::string drag(const std::string& how, const Strings& uris) {
        std::string list;
        for (const auto& uri : uris) list += uri + "\r\n";
        return offer(how, {{"text/uri-list", list}});
    }

    // The page's records once each of `events` is among them (or after 10 s); not an array when
    // the page that recorded them is no longer there.
    json records(const Strings& events) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        json got;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text =
                run("return window.__dropRecords ? JSON.stringify(window.__dropRecords) : 'gone';");
            got = json::parse(text, nullptr, false);
            if (!got.is_array()) break;
            bool all = true;
            for (const auto& e : events) all = all && !of(got, e).empty();
            if (all) break;
            mz::testing::settle(std::chrono::milliseconds(20));
        }
        return got;
    }

    // Keeps only the records of one event.
    static json of(const json& records, const std::string& event) {
        json out = json::array();
        for (const auto& r : records)
            if (r["event"] == event) out.push_back(r);
        return out;
    }

    mz::testing::LogCapture log_{"warn"};
    mz::testing::TempDir temp_{"mz-drop"};
    const fs::path dir_ = temp_.path();
    fs::path file_;
    std::string file_uri_;
    std::unique_ptr<App> app_;
};

TEST_F(FileDropWindowTest, DropRaisesTheEventsAndNeverLeavesTheInterface) {
    const std::string interface = run("return location.href;");
    ASSERT_EQ(interface, std::string(config::kOrigin) + "/index.html");
    const std::string web_link = "https://example.invalid/page";
    const struct Case {
        const char* mode;
        Strings uris;
        bool page_drop;  // the page's own drop event fires
    } cases[] = {
        {"take", {file_uri_}, true},
        // The page sees the drop and leaves its default: the view would open the file.
        {"watch", {file_uri_}, true},
        // The first address is a web page, which the view would open; it is no file.
        {"watch", {web_link, file_uri_}, true},
        // The page leaves the drag alone: the shell's guard takes it, so the drop still reaches
        // the page's listeners, and the view has nothing to open.
        {"none", {file_uri_}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.uris[0]);
        ASSERT_EQ(run(std::string("window.__dropRecords = []; window.__dropMode = '") + c.mode +
                      "'; return 'ok';"),
                  "ok");
        EXPECT_EQ(drag("drop", c.uris), "accepted\nfinished\n");
        // What the view would do after a drop (open the dropped address) happens within
        // milliseconds.
        mz::testing::settle(std::chrono::milliseconds(300));

        Strings awaited = {"files-hovering", "files-dropped"};
        if (c.page_drop) awaited.push_back("page drop");
        const json got = records(awaited);
        ASSERT_TRUE(got.is_array()) << "the interface was replaced";
        const json expected_payload = {{"paths", {file_.string()}}, {"position", kLastPoint}};
        const json hovering = of(got, "files-hovering");
        ASSERT_FALSE(hovering.empty()) << got.dump();
        EXPECT_EQ(hovering.back()["payload"], expected_payload);
        const json dropped = of(got, "files-dropped");
        ASSERT_EQ(dropped.size(), 1u) << got.dump();
        EXPECT_EQ(dropped[0]["payload"], expected_payload);
        EXPECT_TRUE(of(got, "files-drop-cancelled").empty()) << got.dump();
        const json page_drops = of(got, "page drop");
        EXPECT_EQ(page_drops.size(), c.page_drop ? 1u : 0u) << got.dump();
        if (c.page_drop && !page_drops.empty()) {
            EXPECT_EQ(page_drops[0]["x"], 500);
            EXPECT_EQ(page_drops[0]["y"], 450);
        }
        EXPECT_EQ(run("return location.href;"), interface);
        // The drop never became a load that the view had to be stopped from making.
        for (const std::string& record : log_.records()) {
            EXPECT_EQ(record.find("was not opened"), std::string::npos) << record;
        }
    }
}

TEST_F(FileDropWindowTest, UploadFieldTakesTheDroppedFile) {
    // The field lies under the drag's last point; the page's listeners leave the drag alone, so
    // the view's own handling of the field decides.
    ASSERT_EQ(run(R"(
        window.__dropRecords = []; window.__dropMode = 'none';
        const field = document.createElement('input');
        field.type = 'file';
        field.id = 'upload';
        field.style = 'position: fixed; left: 440px; top: 400px; width: 150px; height: 100px; z-index: 99999';
        document.body.append(field);
        return 'ok';)"),
              "ok");
    EXPECT_EQ(drag("drop", {file_uri_}), "accepted\nfinished\n");
    const json got = records({"files-dropped"});
    ASSERT_TRUE(got.is_array()) << "the interface was replaced";
    EXPECT_EQ(of(got, "files-dropped").size(), 1u) << got.dump();
    EXPECT_EQ(
        mz::testing::run_in_page_until(app_->web_view(),
                                       "const f = document.getElementById('upload').files;"
                                       "return f.length ? f[0].name : 'empty';",
                                       std::chrono::seconds(10),
                                       [](const std::string& answer) { return answer != "empty"; }),
        file_.filename().string());
    EXPECT_EQ(run("return location.href;"), std::string(config::kOrigin) + "/index.html");
}

TEST_F(FileDropWindowTest, DragThatLeavesIsCancelled) {
    for (const char* mode : {"take", "none"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(run(std::string("window.__dropRecords = []; window.__dropMode = '") + mode +
                      "'; return 'ok';"),
                  "ok");
        EXPECT_EQ(drag("leave", {file_uri_}), "accepted\n");
        const json got = records({"files-hovering", "files-drop-cancelled"});
        ASSERT_TRUE(got.is_array()) << "the interface was replaced";
        ASSERT_GE(got.size(), 2u) << got.dump();
        EXPECT_EQ(got.front()["event"], "files-hovering");
        EXPECT_EQ(got.front()["payload"]["paths"], json::array({file_.string()}));
        EXPECT_EQ(got.back(), (json{{"event", "files-drop-cancelled"}, {"payload", nullptr}}));
        EXPECT_TRUE(of(got, "files-dropped").empty()) << got.dump();
        EXPECT_TRUE(of(got, "page drop").empty()) << got.dump();
        EXPECT_EQ(run("return location.href;"), std::string(config::kOrigin) + "/index.html");
    }
}

}  // namespace
}  // namespace mz::app

namespace mz::app {
namespace {

using Offers = std::vector<std::pair<std::string, std::string>>;

// Drops of what is not the page's own: addresses in the spellings that a URL parser reads alike,
// each drag type a source may offer. A dropped script or page would report to the loopback
// server; a dropped local file is announced and nothing more.
class ForeignDropTest : public FileDropWindowTest {
  protected:
    void SetUp() override {
        FileDropWindowTest::SetUp();
        const std::string reporter =
            "<!doctype html><script>fetch('" + server_.url("/report?by=page") + "')</script>";
        page_file_ = dir_ / "ab.html";
        mz::testing::write_file(page_file_, reporter);
        spaced_file_ = dir_ / "drop me \xC3\xA4.html";
        mz::testing::write_file(spaced_file_, reporter);
        ASSERT_EQ(run("window.__dropMode = 'watch'; return 'ok';"), "ok");
    }

    static std::string uri_of(const fs::path& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string out = uri;
        g_free(uri);
        return out;
    }

    std::string script(const std::string& by) const {
        return "javascript:fetch('" + server_.url("/report?by=" + by) + "');void 0";
    }

    struct Case {
        std::string what;
        Offers offers;
        Strings paths;  // the local files announced; none for anything else
    };

    // Drops each case in turn onto the page, which lets the drop's default happen, and looks at
    // what followed; puts the interface back after a case that replaced it, so that every case
    // is judged on its own.
    void drop_each(const std::vector<Case>& cases) {
        const std::string interface = std::string(config::kOrigin) + "/index.html";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(run("window.__dropRecords = []; return 'ok';"), "ok");
            const int requests = server_.requests();
            const std::string said = offer("drop", c.offers);
            // A dropped address is opened or run within milliseconds. A script sent into a page
            // that is being left gets no answer: the page is asked only once no load is going on.
            mz::testing::settle(std::chrono::milliseconds(500));
            mz::testing::run_until([&] { return !webkit_web_view_is_loading(app_->web_view()); },
                                   std::chrono::seconds(10));

            Strings awaited;
            if (!c.paths.empty()) awaited = {"files-hovering", "files-dropped", "page drop"};
            const json got = records(awaited);
            const std::string location = run("return location.href;");
            EXPECT_EQ(location, interface);
            EXPECT_TRUE(got.is_array()) << "the interface was replaced";
            EXPECT_EQ(server_.requests(), requests) << "the dropped address was loaded or run";
            if (got.is_array()) {
                if (c.paths.empty()) {
                    EXPECT_TRUE(of(got, "files-hovering").empty()) << got.dump();
                    EXPECT_TRUE(of(got, "files-dropped").empty()) << got.dump();
                } else {
                    EXPECT_EQ(said, "accepted\nfinished\n");
                    const json dropped = of(got, "files-dropped");
                    ASSERT_EQ(dropped.size(), 1u) << got.dump();
                    EXPECT_EQ(dropped[0]["payload"],
                              (json{{"paths", c.paths}, {"position", kLastPoint}}));
                    EXPECT_EQ(of(got, "page drop").size(), 1u) << got.dump();
                }
                EXPECT_TRUE(of(got, "files-drop-cancelled").empty()) << got.dump();
            }
            if (location != interface || !got.is_array()) {
                webkit_web_view_load_uri(app_->web_view(), interface.c_str());
                mz::testing::run_until(
                    [&] {
                        return !webkit_web_view_is_loading(app_->web_view()) &&
                               webkit_web_view_get_uri(app_->web_view()) == interface;
                    },
                    std::chrono::seconds(30));
                // Only once the interface is in place: a call into the page that is being left
                // never settles.
                ASSERT_EQ(mz::testing::run_in_page_until(
                              app_->web_view(),
                              "return location.href === '" + interface +
                                  "' && document.readyState === 'complete' && "
                                  "window.__MEDLUNE__ ? 'up' : 'not yet';",
                              std::chrono::seconds(30),
                              [](const std::string& answer) { return answer == "up"; }),
                          "up");
                ASSERT_EQ(listen_in_page(), "listening");
                ASSERT_EQ(run("window.__dropMode = 'watch'; return 'ok';"), "ok");
            }
        }
    }

    mz::testing::LoopbackHttp server_{[](const mz::testing::SeenRequest& request) {
        mz::testing::Reply reply;
        reply.headers = {{"Content-Type", "text/html"}};
        reply.body = request.target.starts_with("/report")
                         ? "seen"
                         : "<!doctype html><script>fetch('/report?by=probe')</script>probe";
        return reply;
    }};
    fs::path page_file_;
    fs::path spaced_file_;
};

TEST_F(ForeignDropTest, NoDroppedAddressIsOpenedOrRunInAnySpelling) {
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    const std::string page = page_file_.string();
    const struct Address {
        std::string address;
        Strings paths;
    } addresses[] = {
        {script("script"), {}},
        {"java\tscript:fetch('" + server_.url("/report?by=tab") + "');void 0", {}},
        {"JavaScript:fetch('" + server_.url("/report?by=case") + "');void 0", {}},
        {"http://" + host + "/probe.html", {}},
        {"http://" + host + "/probe.html?tag=t1\tx", {}},
        {"http://LOCALHOST:" + std::to_string(server_.port()) + "/probe.html", {}},
        {"http://" + host + "\\probe.html", {}},
        {"http://2130706433:" + std::to_string(server_.port()) + "/probe.html", {}},
        {"data:text/html,<script>fetch('" + server_.url("/report?by=data") + "')</script>", {}},
        {"blob:" + std::string(config::kOrigin) + "/7c1f0e3a-0000-4000-8000-000000000000", {}},
        {uri_of(page_file_), {page}},
        {"file://localhost" + uri_of(page_file_).substr(7), {page}},
        {"file://LOCALHOST" + uri_of(page_file_).substr(7), {page}},
        {uri_of(spaced_file_), {spaced_file_.string()}},
        // Read by a URL parser as ab.html; as a URI it names no file.
        {"file://" + (dir_ / "a\tb.html").string(), {}},
    };
    std::vector<Case> cases;
    for (const Address& a : addresses) {
        cases.push_back(
            {"text/uri-list " + a.address, {{"text/uri-list", a.address + "\r\n"}}, a.paths});
        cases.push_back(
            {"_NETSCAPE_URL " + a.address, {{"_NETSCAPE_URL", a.address + "\ntitle"}}, a.paths});
    }
    drop_each(cases);
}

// The UTF-16 of `text`, little-endian, as text/x-moz-url carries it.
std::string utf16(const std::string& text) {
    std::string out;
    for (const char c : text) out += {c, '\0'};
    return out;
}

TEST_F(ForeignDropTest, NoDragTypeCarriesAnAddressIntoTheView) {
    const std::string addresses[] = {script("text"), uri_of(page_file_)};
    std::vector<Case> cases;
    for (const std::string& a : addresses) {
        const std::string link = "<a href=\"" + a + "\">" + a + "</a>";
        cases.push_back({"text/x-moz-url " + a, {{"text/x-moz-url", utf16(a + "\ntitle")}}, {}});
        cases.push_back({"text/plain " + a, {{"text/plain", a}}, {}});
        cases.push_back({"text/html " + a, {{"text/html", link}}, {}});
        cases.push_back({"STRING " + a, {{"STRING", a}}, {}});
        cases.push_back({"UTF8_STRING " + a, {{"UTF8_STRING", a}}, {}});
    }
    // One source offering everything at once, the script first in each.
    const std::string all = script("all");
    cases.push_back({"every type",
                     {{"text/uri-list", all + "\r\n"},
                      {"_NETSCAPE_URL", all + "\ntitle"},
                      {"text/x-moz-url", utf16(all + "\ntitle")},
                      {"text/plain", all},
                      {"text/html", "<a href=\"" + all + "\">x</a>"},
                      {"STRING", all},
                      {"UTF8_STRING", all}},
                     {}});
    drop_each(cases);
}

}  // namespace
}  // namespace mz::app
