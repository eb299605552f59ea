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
// and no drop ever makes the view open or run an address. The page's own drag-and-drop events
// and the default action of its upload fields are left to the web view.
namespace mz::app {

// Payload {"paths": [...], "position": {"x", "y"}}, position in logical pixels of the web view.
inline constexpr std::string_view kFilesHoveringEvent = "files-hovering";
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";
// Payload null: the drag left the window or was given up.
inline constexpr std::string_view kFilesDropCancelledEvent = "files-drop-cancelled";

// The URIs of a text/uri-list, in order; comment lines and blank lines are skipped.
std::vector<std::string> uris_of(std::string_view uri_list);

// The local files among the URIs, as file names of this system: file URIs without a host or
// naming this host (in any case), percent-decoded. Other schemes, files of other hosts, and URIs
// with a character that URL parsers read differently from URI parsers (a control character, a
// backslash, an unescaped "?") are left out.
std::vector<std::string> local_files(const std::vector<std::string>& uris);

// The local file paths among the URIs (those of local_files) as text: a path that is not valid
// UTF-8 has each invalid sequence replaced by U+FFFD, since the page only takes text.
std::vector<std::string> local_paths(const std::vector<std::string>& uris);

// The text/uri-list that the web view is given for the files: each path in its one canonical
// spelling, whatever spelling the drag source used.
std::string uri_list_of_files(const std::vector<std::string>& files);

// The canonical file name that a file: address of the web view names, with "." and ".." resolved;
// empty for any other address.
std::string file_of_address(const std::string& uri);

// Main thread only. Watches the drag signals of the view, and rewrites what a drag from outside
// the page hands to the view: the view gets the dragged local files and plain text, and nothing
// else, so it never holds an address of its own to open or run. The view still opens a dropped
// file that the page does not take; that navigation is refused.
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
    static void on_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* selection, guint info, guint time,
                                 gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    void motion(GdkDragContext* context, int x, int y);
    void data(GdkDragContext* context, GtkSelectionData* selection);
    void hand_over(GtkSelectionData* selection);
    void leave(GdkDragContext* context);
    void drop(GdkDragContext* context, int x, int y);
    void left();
    void emit_with_paths(std::string_view event);
    bool current(GdkDragContext* context) const;

    platform::GRef<WebKitWebView> view_;
    bridge::PageEmitter page_;
    std::vector<std::pair<guint, gulong>> hooks_;  // signal id, emission hook id
    std::vector<gulong> view_data_handlers_;       // the view's own, held back
    platform::SignalConnection data_received_;
    platform::SignalConnection decide_policy_;
    platform::GRef<WebKitUserContentManager> content_;
    platform::GRef<WebKitUserScript, &webkit_user_script_unref> guard_script_;
    std::optional<Drag> drag_;
    guint leave_check_ = 0;
    // The canonical names of the files that the view was given during the last drag: the view
    // opens one of them when the page leaves the drop unhandled.
    std::vector<std::string> handed_files_;
};

}  // namespace mz::app
