// The page bridge's round trip page → shell → page in a real web view, side by side with a
// reference of the same window set-up: a minimal page posting straight to a with-reply message
// handler that answers the version. Both run interleaved in one page (page.js), in rounds of
// 1,000 sequential calls each (10,000 of each kind in all); a trip is the time between two
// consecutive messages of the same kind arriving in the shell (answer, page function, next
// message), taken on the native side because the page's clock is clamped to 1 ms on a custom
// scheme. The shell's side is its real bridge: shellBridge.js, the page script's two halves, the
// key and the origin check.
//
// Two more kinds, interleaved with those, show what the bridge's fixed shape costs on its own on
// this engine: the reference with the page's two one-shot global functions added and removed per
// call, and the reference carried through a second script world and back, as the bridge's
// messages travel to keep the key out of the page's reach. Prints every median and p99, then the
// ratios to the reference, the shell's last.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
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
    std::string page;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* pages = static_cast<const Pages*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const std::string& body = path == "/shellBridge.js" ? pages->module
                              : path == "/page.js"      ? pages->page
                                                        : pages->index;
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                     path.ends_with(".js") ? "text/javascript" : "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// In the order the page interleaves them.
enum class Kind { Reference, PageFunctions, WorldHop, Shell };
constexpr std::size_t kKinds = 4;

std::vector<std::pair<Kind, Clock::time_point>> arrivals;

// The benchmark's own handlers: the reference and the world hop answer the version, the page
// functions' kind echoes the identifier it was sent.
struct Handler {
    Kind kind;
    const char* name;
    const char* world;
    bool echo;
};
constexpr Handler kHandlers[] = {
    {Kind::Reference, "reference", nullptr, false},
    {Kind::PageFunctions, "functions", nullptr, true},
    {Kind::WorldHop, "hop", "bench-hop", false},
};

gboolean on_handler(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    const auto* handler = static_cast<const Handler*>(data);
    arrivals.emplace_back(handler->kind, Clock::now());
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* answer = nullptr;
    if (handler->echo) {
        char* text = jsc_value_to_string(value);
        answer = jsc_value_new_string(context, text);
        g_free(text);
    } else {
        answer = jsc_value_new_string(context, mz::config::kConfig.package.version.data());
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Connected before the bridge's own handler; lets the message go on to it.
gboolean on_shell(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer) {
    arrivals.emplace_back(Kind::Shell, Clock::now());
    return FALSE;
}

std::string read_source(const std::string& relative) {
    std::ifstream file(std::string(MZ_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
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
    pages.module = read_source("web/src/shellBridge.js");
    pages.page = read_source("bench/bridge_roundtrip/page.js");
    pages.index = "<!doctype html><script type=module src=/page.js></script>";
    const std::string world_script = read_source("bench/bridge_roundtrip/world.js");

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

    arrivals.reserve(kKinds * kRounds * (kCallsPerRound + 1) + 8);
    for (const Handler& handler : kHandlers) {
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler.name, handler.world);
        g_signal_connect(
            content, ("script-message-with-reply-received::" + std::string(handler.name)).c_str(),
            G_CALLBACK(on_handler), const_cast<Handler*>(&handler));
    }
    g_signal_connect(
        content,
        ("script-message-with-reply-received::" + std::string(mz::bridge::kHandlerName)).c_str(),
        G_CALLBACK(on_shell), nullptr);
    WebKitUserScript* hop_script = webkit_user_script_new_for_world(
        world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "bench-hop", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, hop_script);
    webkit_user_script_unref(hop_script);

    asio::thread_pool pool(2);
    auto key = mz::bridge::make_bridge_key();
    if (!key) return 1;
    auto bridge = std::make_unique<mz::bridge::Bridge>(
        view, GTK_WINDOW(window), *key, pool.get_executor(),
        mz::app::platform_operations(pool.get_executor(),
                                     std::filesystem::read_symlink("/proc/self/exe")));

    webkit_web_view_load_uri(view, fmt::format("{}/index.html?rounds={}&calls={}",
                                               mz::config::kOrigin, kRounds, kCallsPerRound)
                                       .c_str());
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        const char* title = webkit_web_view_get_title(view);
        if (title != nullptr &&
            (std::string_view(title) == "done" || std::string_view(title) == "failed"))
            break;
    }

    // A trip ends with a message that follows one of its own kind; the first of each block
    // follows the other kind's last and is left out.
    std::array<std::vector<double>, kKinds> trips;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const auto& [kind, time] = arrivals[i];
        if (arrivals[i - 1].first != kind) continue;
        trips[static_cast<std::size_t>(kind)].push_back(
            std::chrono::duration<double, std::micro>(time - arrivals[i - 1].second).count());
    }
    bridge.reset();
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    pool.join();
    const std::size_t expected = static_cast<std::size_t>(kRounds) * kCallsPerRound;
    // The shell's first block also holds the page script's permission query and the warm-up.
    for (std::size_t k = 0; k < kKinds; ++k) {
        if (trips[k].size() < expected || (k != kKinds - 1 && trips[k].size() != expected)) {
            std::fprintf(stderr, "only %zu round trips of kind %zu were seen, not %zu\n",
                         trips[k].size(), k, expected);
            return 1;
        }
    }
    std::array<Figures, kKinds> seen;
    for (std::size_t k = 0; k < kKinds; ++k) seen[k] = figures(std::move(trips[k]));
    const auto& [reference, functions, hop, shell] = seen;
    std::printf(
        "bridge round trip (app version), %d rounds of %d calls of each kind, interleaved\n",
        kRounds, kCallsPerRound);
    std::printf("  reference (with-reply handler):     median %4.0f us, p99 %5.0f us\n",
                reference.median, reference.p99);
    std::printf("  reference + two page functions:     median %4.0f us, p99 %5.0f us\n",
                functions.median, functions.p99);
    std::printf("  reference through a second world:   median %4.0f us, p99 %5.0f us\n", hop.median,
                hop.p99);
    std::printf("  shell bridge:                       median %4.0f us, p99 %5.0f us\n",
                shell.median, shell.p99);
    std::printf("ratio page functions/reference: median %.2f x, p99 %.2f x\n",
                functions.median / reference.median, functions.p99 / reference.p99);
    std::printf("ratio second world/reference: median %.2f x, p99 %.2f x\n",
                hop.median / reference.median, hop.p99 / reference.p99);
    std::printf(
        "ratio shell/reference: median %.2f x (target <= 1.10), p99 %.2f x (target <= 1.50)\n",
        shell.median / reference.median, shell.p99 / reference.p99);
    return 0;
}
