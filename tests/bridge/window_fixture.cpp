/*
 * Test fixture that runs a real GTK window with a WebKit view, serves the shell's scheme from an
 * in-memory page table, and attaches a Bridge. Tests use it through a synchronous JavaScript
 * interface that spins the main loop. SetUp builds the context, view and window. open or
 * open_shell builds the operation rows and hands them to open_with, which creates the Bridge and
 * loads index.html until `window.sb` exists. eval and await then drive the page, and TearDown
 * releases the bridge, window and context in that order before joining the pool.
 */
#include "window_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/page_operations.hpp"
#include "bridge/key.hpp"
#include "config/config.hpp"
#include "support/files.hpp"

namespace mz::bridge::testing {

using ::mz::testing::read_file;

// The lambda owns the moved HTML and returns it with a text/html header whatever the request is.
LoopbackPage::LoopbackPage(std::string html)
    : server_([html = std::move(html)](const ::mz::testing::SeenRequest&) {
          return ::mz::testing::Reply{.headers = {{"Content-Type", "text/html"}}, .body = html};
      }) {}

namespace {

// Imports shellBridge.js as a module and exposes it as `window.sb`, which open_with polls for to
// know the page has started.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head>
<body><script type="module">
import * as sb from "/shellBridge.js";
window.sb = sb;
</script></body></html>)";

// `data` is the fixture's pages_ map, so the map must outlive the context. Paths match exactly,
// e.g. "/index.html", and an unknown path fails the request with G_IO_ERROR_NOT_FOUND.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* pages = static_cast<std::map<std::string, std::string>*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const auto page = pages->find(path);
    if (page == pages->end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the page text. The MIME type is text/javascript only for paths ending in
    // ".js", and the local stream and bytes references are dropped once the request is finished.
    GBytes* bytes = g_bytes_new(page->second.data(), page->second.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->second.size()),
                                     path.ends_with(".js") ? "text/javascript" : "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void BridgeWindow::SetUp() {
    // Fails the test at once when no display can be opened.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto key = make_bridge_key();
    ASSERT_TRUE(key.has_value());
    key_ = *key;
    pages_["/index.html"] = kIndex;
    pages_["/shellBridge.js"] =
        read_file(std::string(MZ_TEST_SOURCE_DIR) + "/web/src/shellBridge.js");
    // An empty read means the script could not be read from the source folder.
    ASSERT_FALSE(pages_["/shellBridge.js"].empty());

    // A context of its own keeps the scheme handler and its security settings limited to this
    // view.
    context_ = webkit_web_context_new();
    const std::string scheme(config::kScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_scheme, &pages_,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, nullptr));
    // The view holds the content manager, so the local reference can be dropped here.
    g_object_unref(content);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
}

// The bridge goes first while the view still exists. Destroying the window also destroys the view,
// and pending events are drained before the context is released; the pool is joined last.
void BridgeWindow::TearDown() {
    bridge_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    drain_events();
    if (context_ != nullptr) g_object_unref(context_);
    pool_.join();
}

void BridgeWindow::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

void BridgeWindow::open(std::vector<OperationRow> stand_ins) {
    std::vector<OperationRow> rows = app::platform_operations(pool_.get_executor(), "");
    for (OperationRow& row : rows) row.handle = nullptr;
    for (OperationRow& stand_in : stand_ins) {
        const auto row = std::ranges::find_if(rows, [&](const OperationRow& r) {
            return r.module == stand_in.module && r.operation == stand_in.operation;
        });
        ASSERT_NE(row, rows.end())
            << "no row for " << stand_in.module << " > " << stand_in.operation;
        *row = std::move(stand_in);
    }
    open_with(std::move(rows));
}

void BridgeWindow::open_shell() {
    // The shell's operations get the companion program from the build folder instead of an empty
    // path.
    open_with(app::platform_operations(pool_.get_executor(),
                                       std::string(MZ_TEST_BINARY_DIR) + "/medlune-zadovi"));
}

void BridgeWindow::open_with(std::vector<OperationRow> operations) {
    bridge_ = std::make_unique<Bridge>(view_, GTK_WINDOW(window_), key_, pool_.get_executor(),
                                       std::move(operations));
    load(std::string(config::kOrigin) + "/index.html");
    // The page is ready once `typeof window.sb` evaluates to "object".
    ASSERT_TRUE(run_until([this] { return eval("typeof window.sb") == "object"; }))
        << "the test page did not start";
}

nlohmann::json BridgeWindow::eval(const std::string& expression, const char* world) {
    struct Result {
        bool done = false;
        nlohmann::json value;
    } result;
    const std::string script = "JSON.stringify((() => (" + expression + "))()) ?? 'null'";
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, &error);
            if (value != nullptr && jsc_value_is_string(value)) {
                char* text = jsc_value_to_string(value);
                // Parsing without exceptions yields a discarded value instead of throwing on
                // malformed text.
                out->value = nlohmann::json::parse(text, nullptr, false);
                g_free(text);
            }
            if (value != nullptr) g_object_unref(value);
            if (error != nullptr) g_error_free(error);
            out->done = true;
        },
        &result);
    EXPECT_TRUE(run_until([&] { return result.done; })) << "no result for " << expression;
    return result.value;
}

nlohmann::json BridgeWindow::await(const std::string& promise_expression) {
    // Each call takes a fresh slot, e.g. `window.__awaited[1]`. Wrapping the expression in `.then`
    // turns a synchronous throw into a rejection. The trailing `0` keeps eval from serializing the
    // promise itself, and undefined results are stored as null so the `ok` key survives JSON.
    const std::string slot = "window.__awaited[" + std::to_string(++awaited_) + "]";
    eval("(window.__awaited = window.__awaited || {}, Promise.resolve().then(() => (" +
         promise_expression + ")).then((v) => { " + slot +
         " = { ok: v === undefined ? null : v }; }, (e) => { " + slot +
         " = { err: typeof e === 'string' ? e : String(e) }; }), 0)");
    nlohmann::json answer;
    // The slot reads null until the promise settles, so polling stops at the first non-null
    // answer.
    EXPECT_TRUE(run_until([&] {
        answer = eval(slot + " ?? null");
        return !answer.is_null();
    })) << "no answer for "
        << promise_expression;
    return answer;
}

}  // namespace mz::bridge::testing
