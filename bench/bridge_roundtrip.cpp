// One round trip page → shell → page through the bridge, in a real web view: the page asks for
// the application version 10,000 times, each call after the previous answer. The time between
// two consecutive messages arriving in the shell is one round trip (answer script, page function,
// next message), taken on the native side because the page's clock is clamped to 1 ms on a
// custom scheme. Prints the median and the 99th percentile and their ratio to the yardstick of a
// minimal WebKitGTK program of our own on this machine (median 221 µs, p99 1.1 ms).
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

constexpr int kCalls = 10'000;
constexpr double kYardstickMedianUs = 221.0;
constexpr double kYardstickP99Us = 1100.0;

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

struct Arrivals {
    std::vector<Clock::time_point> times;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    static_cast<Arrivals*>(data)->times.push_back(Clock::now());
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
        "(async () => { for (let i = 0; i < " +
        std::to_string(kCalls + 1) +
        "; ++i) await sb.appVersion(); document.title = 'done'; })();</script>";

    WebKitWebContext* context = webkit_web_context_new();
    const std::string scheme(mz::app::kScheme);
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

    asio::thread_pool pool(2);
    auto key = mz::bridge::make_bridge_key();
    if (!key) return 1;
    auto bridge = std::make_unique<mz::bridge::Bridge>(
        view, GTK_WINDOW(window), *key, pool.get_executor(),
        mz::bridge::platform_operations(pool.get_executor(),
                                        std::filesystem::read_symlink("/proc/self/exe")));
    Arrivals arrivals;
    arrivals.times.reserve(kCalls + 8);
    const std::string signal = "script-message-received::" + std::string(mz::bridge::kHandlerName);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &arrivals);

    webkit_web_view_load_uri(view, (std::string(mz::app::kOrigin) + "/index.html").c_str());
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        const char* title = webkit_web_view_get_title(view);
        if (title != nullptr && std::string_view(title) == "done") break;
    }

    // The first message is the page script's notification query; the loop's calls follow.
    std::vector<double> trips;
    for (std::size_t i = arrivals.times.size() - kCalls; i < arrivals.times.size(); ++i) {
        trips.push_back(
            std::chrono::duration<double, std::micro>(arrivals.times[i] - arrivals.times[i - 1])
                .count());
    }
    bridge.reset();
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    pool.join();
    if (trips.size() != kCalls) {
        std::fprintf(stderr, "only %zu round trips were seen\n", trips.size());
        return 1;
    }
    std::ranges::sort(trips);
    const double median = trips[trips.size() / 2];
    const double p99 = trips[trips.size() * 99 / 100];
    std::printf(
        "bridge round trip (app version), %d calls: median %.0f us (%.2f x yardstick), "
        "p99 %.0f us (%.2f x yardstick), first-to-last %.0f ms\n",
        kCalls, median, median / kYardstickMedianUs, p99, p99 / kYardstickP99Us,
        std::chrono::duration<double, std::milli>(arrivals.times.back() - arrivals.times.front())
            .count());
    return 0;
}
