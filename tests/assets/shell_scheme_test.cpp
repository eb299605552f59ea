/*
 * Loads the embedded interface in a real GTK window whose WebKit context has the shell scheme
 * registered, then inspects it from inside the page. SetUp needs a display; without one every test
 * stops there. load, evaluate and call_async each spin the main loop through run_until until a
 * callback sets a flag, so every step is synchronous for the test body. The probe script waits for
 * the interface to render, fetches three paths and returns what the page saw as JSON. The test
 * checks that JSON against the configured origin and version.
 */
#include "assets/shell_scheme.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"
#include "platform/gobject.hpp"
#include "support/main_loop.hpp"
#include "support/page.hpp"

namespace mz::assets {
namespace {

using mz::testing::run_until;

// Filled by the evaluation callback; finished is the flag that ends the run_until wait in
// evaluate.
struct JsResult {
    bool finished = false;
    std::string text;
    std::string error;
};

std::string result_text(JSCValue* value) {
    const auto text = platform::GCharsRef::adopt(jsc_value_to_string(value));
    // A null string from the conversion reads as empty text.
    return text ? text.get() : "";
}

class ShellSchemeWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a display gtk_init_check fails, and the fatal assertion skips the test body
        // instead of letting widget calls run without one.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        context_.reset(webkit_web_context_new());
        // The scheme is registered on the context before any view is made from it, so the first
        // load already resolves through it.
        register_shell_scheme(context_.get());
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
    }

    void TearDown() override {
        // Destroying the window also destroys the view it contains; the context is released
        // afterwards by its own member.
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    void load(const std::string& uri) {
        struct Load {
            bool finished = false;
            std::string failure;
        } state;
        // Both handlers write into the local state, so they are disconnected before load returns
        // and state leaves scope.
        const gulong changed = g_signal_connect(
            view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Load* s) {
                if (event == WEBKIT_LOAD_FINISHED) s->finished = true;
            }),
            &state);
        const gulong failed = g_signal_connect(
            view_, "load-failed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* failing, GError* error, Load* s) {
                // Only the failure text is recorded here; the wait still ends on
                // WEBKIT_LOAD_FINISHED, and returning FALSE keeps WebKit's default handling of the
                // failure.
                s->failure = std::string(failing) + ": " + error->message;
                return FALSE;
            }),
            &state);
        webkit_web_view_load_uri(view_, uri.c_str());
        // run_until reports false when the condition never held; the assertion waits until the
        // handlers are disconnected.
        const bool done = run_until([&] { return state.finished; });
        g_signal_handler_disconnect(view_, changed);
        g_signal_handler_disconnect(view_, failed);
        ASSERT_TRUE(done) << "the page did not load";
        ASSERT_EQ(state.failure, "");
    }

    std::string evaluate(const std::string& expression) {
        JsResult result;
        webkit_web_view_evaluate_javascript(
            view_, expression.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                finish(static_cast<JsResult*>(data), webkit_web_view_evaluate_javascript_finish(
                                                         WEBKIT_WEB_VIEW(view), async, nullptr));
            },
            &result);
        EXPECT_TRUE(run_until([&] { return result.finished; }));
        EXPECT_EQ(result.error, "");
        return result.text;
    }

    // The body of an async function; its returned promise is awaited.
    std::string call_async(const std::string& body) {
        // A failing body comes back as text beginning `error: `, which this expectation turns into
        // a test failure showing that text.
        const std::string text = mz::testing::run_in_page(view_, body);
        EXPECT_FALSE(text.starts_with("error: ")) << text;
        return text;
    }

    static void finish(JsResult* result, JSCValue* value) {
        // A null value, as when evaluation fails, leaves text empty but still sets finished, so
        // the wait ends either way.
        const auto owned = platform::GRef<JSCValue>::adopt(value);
        if (owned) result->text = result_text(owned.get());
        result->finished = true;
    }

    platform::GRef<WebKitWebContext> context_;
    WebKitWebView* view_ = nullptr;  // owned by the window
    GtkWidget* window_ = nullptr;
};

// What the page sees of each response, fetched from the page itself.
constexpr std::string_view kProbe = R"js(
    const root = document.getElementById('root');
    while (root.textContent === '') await new Promise((done) => setTimeout(done, 20));
    const seen = async (path) => {
      const r = await fetch(path);
      return {
        status: r.status,
        type: r.headers.get('content-type'),
        allowOrigin: r.headers.get('access-control-allow-origin'),
        policy: r.headers.get('content-security-policy'),
        body: await r.text(),
      };
    };
    const bundle = new URL(document.querySelector('script[type="module"]').src).pathname;
    return JSON.stringify({
      origin: location.origin,
      secure: window.isSecureContext,
      root: root.textContent,
      rules: document.styleSheets.length === 1 ? document.styleSheets[0].cssRules.length : -1,
      bundlePath: bundle,
      entry: await seen('/index.html'),
      missing: await seen('/anfragen'),
      bundle: await seen(bundle + '?v=0.2.7'),
    });
)js";

TEST_F(ShellSchemeWindow, ServesTheEmbeddedInterface) {
    load(std::string(config::kOrigin) + "/index.html");
    EXPECT_EQ(evaluate("document.title"), "Medlune Zadovi");

    // The probe polls #root every 20 ms until the interface has written text into it, so
    // everything below sees the rendered page; parsing without exceptions turns bad output into a
    // non-object.
    const auto seen = nlohmann::json::parse(call_async(std::string(kProbe)), nullptr, false);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["origin"], config::kOrigin);
    // The registered scheme counts as a secure context, and the page's origin is exactly kOrigin.
    EXPECT_EQ(seen["secure"], true);
    const std::string root = seen["root"].get<std::string>();
    EXPECT_NE(root.find("Medlune Zadovi"), std::string::npos) << root;
    EXPECT_NE(root.find(config::kVersion), std::string::npos) << root;
    EXPECT_GT(seen["rules"].get<int>(), 0);
    // The bundle path comes from the page's own module script tag and is then fetched with a query
    // appended, which must not change the answer.
    EXPECT_TRUE(seen["bundlePath"].get<std::string>().starts_with("/assets/index-"));

    // All three answers, the missing route included, carry status 200, the origin header and no
    // content-security-policy header.
    for (const char* name : {"entry", "missing", "bundle"}) {
        const auto& response = seen[name];
        EXPECT_EQ(response["status"], 200) << name;
        EXPECT_EQ(response["allowOrigin"], config::kOrigin) << name;
        EXPECT_TRUE(response["policy"].is_null()) << name;
    }
    EXPECT_EQ(seen["entry"]["type"], "text/html");
    EXPECT_EQ(seen["missing"]["type"], "text/html");
    // `/anfragen` is no file, so its body must equal the entry page's.
    EXPECT_EQ(seen["missing"]["body"], seen["entry"]["body"]);
    EXPECT_EQ(seen["bundle"]["type"], "text/javascript");
    // The bundle's text must contain the title, tying the served script to the interface that
    // rendered into #root.
    EXPECT_NE(seen["bundle"]["body"].get<std::string>().find("Medlune Zadovi"), std::string::npos);
}

}  // namespace
}  // namespace mz::assets
