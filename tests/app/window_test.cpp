// The real window and web view, built in this process from the shell's own context (without the
// set-up step, so no companion starts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shell.hpp"
#include "icon/window_icon.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/page.hpp"

namespace mz::app {
namespace {

// A loopback port that nobody listens on: taken from the system, then given back.
int closed_port() {
    // Binding to port 0 (the value-initialised address leaves sin_port zero) makes the kernel pick
    // a free loopback port, getsockname reads back which one, and closing the socket gives the
    // port up again, so a connection to it right after is refused because nothing listens there.
    // The port comes back in network byte order, hence ntohs.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each test builds a complete App in this process from generate_context, with its data folder
// redirected into a fresh temporary directory, and drives the page through the web view the app
// exposes.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
        auto built = Builder{}.manage<DarevidarProzess>().build(generate_context());
        // A failed ASSERT in SetUp ends the test before its body, so no test ever runs with a null
        // app_.
        ASSERT_TRUE(built) << built.error().description;
        app_ = std::move(*built);
    }
    void TearDown() override { app_.reset(); }

    // The value of a page expression as text.
    std::string evaluate(const std::string& expression) {
        // Wrapping in String(( )) turns any value into text, and the inner parentheses keep a
        // comma expression whole: "a(), 'stored'" answers 'stored' once a() has run without
        // throwing.
        return mz::testing::run_in_page(app_->web_view(), "return String((" + expression + "));");
    }

    // Evaluates until the answer is `expected` (the page may still be loading).
    std::string wait_for(const std::string& script, const std::string& expected) {
        // The page is asked again until the answer matches or 30 seconds pass; the last answer is
        // returned, so a failing EXPECT shows what the page last said.
        return mz::testing::run_in_page_until(
            app_->web_view(), "return String((" + script + "));", std::chrono::seconds(30),
            [&](const std::string& got) { return got == expected; });
    }

    // Declaration order matters here: home_ is initialised from temp_, so temp_ must come first.
    mz::testing::TempDir temp_{"mz-window"};
    const std::filesystem::path home_ = temp_.path();
    std::unique_ptr<App> app_;
};

TEST_F(WindowTest, WindowFollowsTheConfiguration) {
    GtkWindow* window = app_->main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Medlune Zadovi");
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 900);
    EXPECT_TRUE(gtk_window_get_resizable(window));
    EXPECT_TRUE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    // The window icon must match kWindowIcon byte for byte, read from the start of the pixbuf's
    // pixel data.
    EXPECT_TRUE(std::equal(icon::kWindowIcon.begin(), icon::kWindowIcon.end(), pixels));
}

TEST_F(WindowTest, ShowsTheEmbeddedInterface) {
    EXPECT_EQ(wait_for("document.title", "Medlune Zadovi"), "Medlune Zadovi");
    EXPECT_EQ(evaluate("location.origin"), std::string(config::kOrigin));
    EXPECT_EQ(evaluate("String(window.isSecureContext)"), "true");
    // Dumping the version as JSON makes it a quoted, escaped JavaScript string literal that can be
    // pasted into the script below.
    const std::string version = nlohmann::json(std::string(config::kVersion)).dump();
    const std::string root = wait_for(
        "String(/Medlune Zadovi/.test(document.getElementById('root').textContent) && "
        "document.getElementById('root').textContent.includes(" +
            version + "))",
        "true");
    EXPECT_EQ(root, "true");
}

TEST_F(WindowTest, WebViewProfileLivesInTheDataFolder) {
    wait_for("document.title", "Medlune Zadovi");
    EXPECT_EQ(evaluate("localStorage.setItem('serverUrl', 'https://praxis:8090/api'), 'stored'"),
              "stored");
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(app_->web_view()));
    const gchar* dir = webkit_website_data_manager_get_base_data_directory(manager);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(std::string(dir).starts_with((home_ / "de.quillat.medlune.zadovi").string()))
        << dir;
}

// The renderer is ended three times. Each round first waits for the interface in the current
// renderer, then waits until exactly `end` records of an ended renderer exist, so every ending is
// logged before the next one starts.
TEST_F(WindowTest, RendererThatKeepsEndingIsGivenUpForAMessageOfItsOwn) {
    mz::testing::LogCapture log;
    constexpr std::string_view kEnded = "ERROR medlune_zedazu] the web view's renderer ended";
    const auto ends = [&] {
        std::size_t n = 0;
        // The bool adds 1 for each record with the prefix and 0 for the rest.
        for (const std::string& record : log.records()) n += record.starts_with(kEnded);
        return n;
    };
    for (std::size_t end = 1; end <= 3; ++end) {
        SCOPED_TRACE(end);
        // The interface is up in the renderer of the moment, the first one or a new one.
        ASSERT_EQ(wait_for("document.title", "Medlune Zadovi"), "Medlune Zadovi");
        webkit_web_view_terminate_web_process(app_->web_view());
        ASSERT_TRUE(mz::testing::run_until([&] { return ends() == end; }));
    }
    std::vector<std::string> records;
    for (std::string& record : log.records())
        if (record.starts_with(kEnded)) records.push_back(std::move(record));
    ASSERT_EQ(records.size(), 3u);
    // The first two endings reload the interface; the third, within a minute, makes the app give
    // up and show a message instead.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i],
                  "ERROR medlune_zedazu] the web view's renderer ended (it was ended on request); "
                  "loading the interface again in a new one");
    }
    EXPECT_EQ(records[2],
              "ERROR medlune_zedazu] the web view's renderer ended (it was ended on request), 3 "
              "times within a minute; it is not started again, the window shows a message instead");
    // After giving up, the window's only child is a label holding kRendererGivenUpMessage in place
    // of the web view.
    GtkWidget* shown = gtk_bin_get_child(GTK_BIN(app_->main_window()));
    ASSERT_TRUE(GTK_IS_LABEL(shown));
    EXPECT_EQ(std::string_view(gtk_label_get_text(GTK_LABEL(shown))), kRendererGivenUpMessage);
    EXPECT_TRUE(gtk_widget_get_visible(shown));
}

TEST_F(WindowTest, FailedLoadOfTheViewIsLoggedWithWebKitsError) {
    wait_for("document.title", "Medlune Zadovi");
    mz::testing::LogCapture log;
    // Capturing starts only after the interface has loaded, so the only failed load recorded is
    // this one, to a port where nobody listens.
    const std::string address = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    webkit_web_view_load_uri(app_->web_view(), address.c_str());
    const std::string failed =
        "ERROR medlune_zedazu] the web view could not load \"" + address + "\": \"";
    std::string record;
    ASSERT_TRUE(mz::testing::run_until([&] {
        // The last matching record wins; the test checks just its quoting, not WebKit's own
        // wording of the error.
        for (const std::string& r : log.records())
            if (r.starts_with(failed)) record = r;
        return !record.empty();
    })) << log.text();
    EXPECT_TRUE(record.ends_with("\"")) << record;
}

}  // namespace
}  // namespace mz::app
