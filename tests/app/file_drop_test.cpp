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
#include <vector>

#include "app/shell.hpp"
#include "support/files.hpp"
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

TEST(UriList, SpellingsOfOneAddressCompareEqual) {
    EXPECT_EQ(comparable_uri("file:///tmp/drop%20me%20%C3%A4.txt"),
              comparable_uri("file:///tmp/drop%20me%20%c3%a4.txt"));
    EXPECT_EQ(comparable_uri("file:///tmp/a%2Db"), comparable_uri("file:///tmp/a-b"));
    EXPECT_EQ(comparable_uri("HTTPS://example.invalid/x"),
              comparable_uri("https://example.invalid/x"));
    EXPECT_NE(comparable_uri("file:///tmp/a"), comparable_uri("file:///tmp/b"));
    EXPECT_NE(comparable_uri("https://example.invalid/x"),
              comparable_uri("https://example.invalid/y"));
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
    // it printed.
    std::string drag(const std::string& how, const Strings& uris) {
        std::vector<const char*> argv = {"/usr/bin/python3", kWindowTool.c_str(), "drag"};
        const std::string pid = std::to_string(::getpid());
        argv.insert(argv.end(), {pid.c_str(), how.c_str(), kPoints});
        for (const auto& uri : uris) argv.push_back(uri.c_str());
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
        {"none", {file_uri_}, false},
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
    }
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
