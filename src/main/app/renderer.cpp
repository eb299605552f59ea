#include "app/renderer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "text/utf8.hpp"

namespace mz::app {

namespace {

// Three ends within a minute: the renderer ends because of something that a new one meets again
// (the page, the disk, the memory), so starting it for ever only burns the machine.
constexpr std::size_t kEndsBeforeGivingUp = 3;
constexpr auto kEndsWindow = std::chrono::minutes(1);

// Outside text (an address, WebKit's message) quoted, its control characters escaped, so that it
// stays inside its record.
std::string quoted(std::string_view text) {
    return nlohmann::json(text::to_utf8_lossy(text)).dump();
}

}  // namespace

std::string_view renderer_end_reason(WebKitWebProcessTerminationReason reason) noexcept {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended on request";
    }
    return "for a reason WebKit did not name";
}

bool RestartBudget::allow(Clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
    ends_.push_back(now);
    return ends_.size() < limit_;
}

RendererWatch::RendererWatch(WebKitWebView* view, GtkWindow* window, std::string page)
    : view_(view),
      window_(window),
      page_(std::move(page)),
      budget_(kEndsBeforeGivingUp, kEndsWindow),
      terminated_(view, g_signal_connect(view, "web-process-terminated",
                                         G_CALLBACK(&RendererWatch::on_terminated), this)),
      load_failed_(view, g_signal_connect(view, "load-failed",
                                          G_CALLBACK(&RendererWatch::on_load_failed), this)) {}

void RendererWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self) {
    auto* watch = static_cast<RendererWatch*>(self);
    if (watch->given_up_) return;
    const std::string_view why = renderer_end_reason(reason);
    if (!watch->budget_.allow(RestartBudget::Clock::now())) {
        log::error(fmt::format(
            "the web view's renderer ended ({}), {} times within a minute; it is not started "
            "again, the window shows a message instead",
            why, kEndsBeforeGivingUp));
        watch->give_up();
        return;
    }
    log::error(fmt::format(
        "the web view's renderer ended ({}); loading the interface again in a new one", why));
    // The new document gets the bridge's scripts and key as the first one did; the companion and
    // the shell's state are not touched.
    webkit_web_view_load_uri(watch->view_, watch->page_.c_str());
}

gboolean RendererWatch::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer) {
    // A load given up for another one is no failure.
    const bool replaced =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (!replaced) {
        log::error(fmt::format("the web view could not load {}: {}", quoted(uri ? uri : ""),
                               quoted(error && error->message ? error->message : "")));
    }
    return FALSE;
}

void RendererWatch::give_up() {
    given_up_ = true;
    // The view leaves the window but stays alive: the bridge and the file drop still hold it.
    removed_view_ = platform::GRef<WebKitWebView>::share(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    GtkWidget* message = gtk_label_new(std::string(kRendererGivenUpMessage).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_widget_set_margin_start(message, 48);
    gtk_widget_set_margin_end(message, 48);
    gtk_container_add(GTK_CONTAINER(window_), message);
    gtk_widget_show(message);
}

}  // namespace mz::app
