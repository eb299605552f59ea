#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "platform/gobject.hpp"

// The window's file drop: files dragged onto the web view are announced to the page as events,
// and no drop ever navigates the view away from the interface. The page's own drag-and-drop
// events and the default action of its upload fields are left to the web view.
namespace mz::app {

// Payload {"paths": [...], "position": {"x", "y"}}, position in logical pixels of the web view.
inline constexpr std::string_view kFilesHoveringEvent = "files-hovering";
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";
// Payload null: the drag left the window or was given up.
inline constexpr std::string_view kFilesDropCancelledEvent = "files-drop-cancelled";

// The URIs of a text/uri-list, in order; comment lines and blank lines are skipped.
std::vector<std::string> uris_of(std::string_view uri_list);

// The local file paths among the URIs: file URIs without a host or naming this host,
// percent-decoded. Other schemes and files of other hosts are left out. A path that is not valid
// UTF-8 has each invalid sequence replaced by U+FFFD, since the page only takes text.
std::vector<std::string> local_paths(const std::vector<std::string>& uris);

// The form in which two spellings of one address compare equal: a file URI as its decoded path,
// any other URI in GLib's normalised encoding.
std::string comparable_uri(const std::string& uri);

// Main thread only. Watches the drag signals of the view without taking part in them (the web
// view handles the drag itself), and refuses the navigation with which the web view would open a
// dropped address that the page did not take.
class FileDrop {
  public:
    FileDrop(WebKitWebView* view, bridge::PageEmitter page);
    ~FileDrop();
    FileDrop(const FileDrop&) = delete;
    FileDrop& operator=(const FileDrop&) = delete;

  private:
    struct Drag {
        platform::GRef<GdkDragContext> context;
        int x = 0;
        int y = 0;
        std::optional<std::vector<std::string>> uris;  // once the view has received the data
        bool announced = false;                        // files-hovering was raised
        bool dropped = false;  // waiting for the data to raise files-dropped
    };

    static gboolean on_signal(GSignalInvocationHint* hint, guint count, const GValue* params,
                              gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    void motion(GdkDragContext* context, int x, int y);
    void data(GdkDragContext* context, GtkSelectionData* selection);
    void leave(GdkDragContext* context);
    void drop(GdkDragContext* context, int x, int y);
    void left();
    void emit_with_paths(std::string_view event);
    void guard_uris(const std::vector<std::string>& uris);
    bool current(GdkDragContext* context) const;

    platform::GRef<WebKitWebView> view_;
    bridge::PageEmitter page_;
    std::vector<std::pair<guint, gulong>> hooks_;  // signal id, emission hook id
    platform::SignalConnection decide_policy_;
    std::optional<Drag> drag_;
    guint leave_check_ = 0;
    // The addresses of the last drop, in comparable form: the view opens one of them when the
    // page leaves the drop unhandled.
    std::vector<std::string> dropped_uris_;
};

}  // namespace mz::app
