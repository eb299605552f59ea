// The page bridge's round trip page → shell → page in a real web view, side by side with a
// reference of the same window set-up: a minimal page posting straight to a with-reply message
// handler that answers the version. Both run interleaved in one page, in rounds of 1,000
// sequential calls each (10,000 of each kind in all); a trip is the time between two consecutive
// messages of the same kind arriving in the shell (answer, page function, next message), taken
// on the native side because the page's clock is clamped to 1 ms on a custom scheme. The shell's
// side is its real bridge: shellBridge.js, the page script's two halves, the key and the origin
// check. Prints both medians and p99s, then their ratios.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_operations.hpp"
#include "bridge/bridge.hpp"
#include "bridge/key.hpp"
#include "bridge/page_script.hpp"
#include "config/config.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr int kCallsPerRound = 1'000;
constexpr const char* kReference = "reference";

struct Pages {
    std::string index;
    std::string module;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* pages = static_cast<const Pages*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const std::string& body = path == "/shellBridge.js" ? pages->module : pages->index;
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                     path.ends_with(".js") ? "text/javascript" : "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

enum class Kind { Reference, Shell };

struct Arrivals {
    std::vector<std::pair<Kind, Clock::time_point>> seen;
};

gboolean on_reference(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) {
    static_cast<Arrivals*>(data)->seen.emplace_back(Kind::Reference, Clock::now());
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                            mz::config::kConfig.package.version.data());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Connected before the bridge's own handler; lets the message go on to it.
gboolean on_shell(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer data) {
    static_cast<Arrivals*>(data)->seen.emplace_back(Kind::Shell, Clock::now());
    return FALSE;
}

struct Figures {
    double median;
    double p99;
};

Figures figures(std::vector<double> trips) {
    std::ranges::sort(trips);
    return {trips[trips.size() / 2], trips[trips.size() * 99 / 100]};
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    Pages pages;
    std::ifstream module(std::string(MZ_SOURCE_DIR) + "/web/src/shellBridge.js");
    std::stringstream text;
    text << module.rdbuf();
    pages.module = text.str();
    pages.index =
        "<!doctype html><script type=module>import * as sb from '/shellBridge.js';"
        "const reference = window.webkit.messageHandlers." +
        std::string(kReference) +
        ";(async () => { await sb.appVersion();"
        "for (let r = 0; r < " +
        std::to_string(kRounds) +
        "; ++r) {"
        "for (let i = 0; i <= " +
        std::to_string(kCallsPerRound) +
        "; ++i) await reference.postMessage('version');"
        "for (let i = 0; i <= " +
        std::to_string(kCallsPerRound) +
        "; ++i) await sb.appVersion(); }"
        "document.title = 'done'; })();</script>";

    WebKitWebContext* context = webkit_web_context_new();
    const std::string scheme(mz::config::kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &pages, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    Arrivals arrivals;
    arrivals.seen.reserve(2 * kRounds * (kCallsPerRound + 1) + 8);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kReference,
                                                                           nullptr);
    g_signal_connect(content,
                     ("script-message-with-reply-received::" + std::string(kReference)).c_str(),
                     G_CALLBACK(on_reference), &arrivals);
    g_signal_connect(
        content,
        ("script-message-with-reply-received::" + std::string(mz::bridge::kHandlerName)).c_str(),
        G_CALLBACK(on_shell), &arrivals);

    asio::thread_pool pool(2);
    auto key = mz::bridge::make_bridge_key();
    if (!key) return 1;
    auto bridge = std::make_unique<mz::bridge::Bridge>(
        view, GTK_WINDOW(window), *key, pool.get_executor(),
        mz::bridge::platform_operations(pool.get_executor(),
                                        std::filesystem::read_symlink("/proc/self/exe")));

    webkit_web_view_load_uri(view, (std::string(mz::config::kOrigin) + "/index.html").c_str());
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        const char* title = webkit_web_view_get_title(view);
        if (title != nullptr && std::string_view(title) == "done") break;
    }

    // A trip ends with a message that follows one of its own kind; the first of each block
    // follows the other kind's last and is left out.
    std::vector<double> reference_trips;
    std::vector<double> shell_trips;
    for (std::size_t i = 1; i < arrivals.seen.size(); ++i) {
        const auto& [kind, time] = arrivals.seen[i];
        if (arrivals.seen[i - 1].first != kind) continue;
        const double us =
            std::chrono::duration<double, std::micro>(time - arrivals.seen[i - 1].second).count();
        (kind == Kind::Reference ? reference_trips : shell_trips).push_back(us);
    }
    bridge.reset();
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    pool.join();
    const std::size_t expected = static_cast<std::size_t>(kRounds) * kCallsPerRound;
    // The shell's first block also holds the page script's permission query and the warm-up.
    if (reference_trips.size() != expected || shell_trips.size() < expected) {
        std::fprintf(stderr, "only %zu reference and %zu shell round trips were seen\n",
                     reference_trips.size(), shell_trips.size());
        return 1;
    }
    const Figures reference = figures(std::move(reference_trips));
    const Figures shell = figures(std::move(shell_trips));
    std::printf("bridge round trip (app version), %d rounds of %d calls each, interleaved\n",
                kRounds, kCallsPerRound);
    std::printf("  reference (with-reply handler): median %.0f us, p99 %.0f us\n", reference.median,
                reference.p99);
    std::printf("  shell bridge:                   median %.0f us, p99 %.0f us\n", shell.median,
                shell.p99);
    std::printf(
        "ratio shell/reference: median %.2f x (target <= 1.10), p99 %.2f x (target <= 1.50)\n",
        shell.median / reference.median, shell.p99 / reference.p99);
    return 0;
}
