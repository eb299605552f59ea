#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "platform/gobject.hpp"

// The web view's renderer (WebKit's web process) can end under the shell: it crashes, the kernel's
// memory killer takes it, it exceeds its memory limit. WebKit starts no new one by itself, so the
// window would keep its last frame and answer nothing. The shell loads the interface again in a
// new renderer; one that keeps ending is given up, with a message in the window.
namespace mz::app {

// Shown in the window instead of the interface once its renderer has been given up.
inline constexpr std::string_view kRendererGivenUpMessage =
    "Die Oberfl\u00e4che von Medlune Zadovi ist wiederholt abgest\u00fcrzt und wurde nicht "
    "erneut gestartet.\n\nBitte schlie\u00dfen Sie das Fenster und starten Sie Medlune Zadovi "
    "neu.";

// What the log says of the renderer's end, by WebKit's reason.
std::string_view renderer_end_reason(WebKitWebProcessTerminationReason reason) noexcept;

// Decides whether an ended renderer is started again: not when it is the `limit`-th end within
// `window`, counting this one. A plain value; its owner's thread.
class RestartBudget {
  public:
    using Clock = std::chrono::steady_clock;
    RestartBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // Counts an end at `now`; answers whether a new renderer may be started for it.
    bool allow(Clock::time_point now);

  private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> ends_;  // those within `window_` of the last one
};

// Watches the view's renderer and what it loads. Main thread only; attach it before the first
// load. `page` is the interface's address, loaded again in a new renderer.
class RendererWatch {
  public:
    RendererWatch(WebKitWebView* view, GtkWindow* window, std::string page);
    RendererWatch(const RendererWatch&) = delete;
    RendererWatch& operator=(const RendererWatch&) = delete;

  private:
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                              gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    void give_up();

    WebKitWebView* view_;  // owned by the window, or by `removed_view_` once given up
    GtkWindow* window_;
    std::string page_;
    RestartBudget budget_;
    bool given_up_ = false;
    platform::GRef<WebKitWebView> removed_view_;
    platform::SignalConnection terminated_;
    platform::SignalConnection load_failed_;
};

}  // namespace mz::app
