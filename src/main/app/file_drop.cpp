#include "app/file_drop.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "platform/gobject.hpp"
#include "text/utf8.hpp"

namespace mz::app {

namespace {

constexpr std::string_view kUriListTarget = "text/uri-list";
// A single address with a title on the next line; the web view opens it as it opens a URI list.
constexpr std::string_view kNetscapeUrlTarget = "_NETSCAPE_URL";

// Plain text carries no address the view would open: dropped on the page it is only text. Every
// other type the view asks a foreign source for (an address, a link list, markup, an image, the
// view's own serialised drag data) reaches it empty.
constexpr std::string_view kPlainTextTargets[] = {
    "text/plain", "text/plain;charset=utf-8", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT"};

// The script world of the drop guard: the page's scripts cannot reach its listeners.
constexpr const char* kGuardWorld = "medlune-drop-guard";

// What the view does with a drop that no listener of the page cancels is to open the dropped
// address in place of the interface. Cancelling "dragenter", "dragover" and "drop" before any
// listener of the page runs leaves the page every event and the view nothing to open. Upload
// fields and text fields keep their own default, which takes the file or inserts the text and
// opens nothing; a page that wants them to refuse a drop cancels it itself.
constexpr const char* kGuardScript = R"js((function () {
  "use strict";
  const texts = new Set(["text", "search", "url", "tel", "email", "password"]);
  const takesDrop = (target) => {
    if (target instanceof HTMLInputElement) {
      if (target.disabled) return false;
      return target.type === "file" || (texts.has(target.type) && !target.readOnly);
    }
    if (target instanceof HTMLTextAreaElement) return !target.disabled && !target.readOnly;
    return target instanceof HTMLElement && target.isContentEditable;
  };
  const guard = (event) => {
    if (!takesDrop(event.target)) event.preventDefault();
  };
  for (const name of ["dragenter", "dragover", "drop"]) window.addEventListener(name, guard, true);
})();
)js";

constexpr std::string_view kRefusedOpenMessage =
    "a dropped file reached the web view as an address to open; it was not opened";

bool names_this_host(const gchar* host) {
    if (!host || !*host) return true;
    return g_ascii_strcasecmp(host, "localhost") == 0 ||
           g_ascii_strcasecmp(host, g_get_host_name()) == 0;
}

// A URL parser drops tabs and line breaks, reads "\" as "/" and "?" as the start of a query,
// where GLib's URI reading keeps them in the file name: such a text names no one file.
bool reads_alike(std::string_view uri) {
    return std::ranges::none_of(uri, [](const char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '\\' || c == '?';
    });
}

std::string canonical(const std::string& path) {
    const auto name = platform::GCharsRef::adopt(g_canonicalize_filename(path.c_str(), "/"));
    return name.get();
}

std::string target_of(GtkSelectionData* selection) {
    const auto name =
        platform::GCharsRef::adopt(gdk_atom_name(gtk_selection_data_get_target(selection)));
    return name ? std::string(name.get()) : std::string();
}

}  // namespace

std::vector<std::string> uris_of(std::string_view uri_list) {
    const std::string text(uri_list);
    const auto uris =
        platform::GRef<gchar*, &g_strfreev>::adopt(g_uri_list_extract_uris(text.c_str()));
    std::vector<std::string> out;
    for (gchar** uri = uris.get(); uri && *uri; ++uri) out.emplace_back(*uri);
    return out;
}

std::vector<std::string> local_files(const std::vector<std::string>& uris) {
    std::vector<std::string> files;
    for (const std::string& uri : uris) {
        if (!reads_alike(uri)) continue;
        gchar* host = nullptr;
        const auto path =
            platform::GCharsRef::adopt(g_filename_from_uri(uri.c_str(), &host, nullptr));
        const auto owned_host = platform::GCharsRef::adopt(host);
        if (path && names_this_host(host)) files.emplace_back(path.get());
    }
    return files;
}

std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& file : local_files(uris)) paths.push_back(text::to_utf8_lossy(file));
    return paths;
}

std::string uri_list_of_files(const std::vector<std::string>& files) {
    std::string list;
    for (const std::string& file : files) {
        const auto uri = platform::GCharsRef::adopt(
            g_filename_to_uri(canonical(file).c_str(), nullptr, nullptr));
        if (uri) list += std::string(uri.get()) + "\r\n";
    }
    return list;
}

std::string file_of_address(const std::string& uri) {
    if (!g_str_has_prefix(uri.c_str(), "file:")) return {};
    const auto path =
        platform::GCharsRef::adopt(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    return path ? canonical(path.get()) : std::string();
}

FileDrop::FileDrop(WebKitWebView* view, bridge::PageEmitter page)
    : view_(platform::GRef<WebKitWebView>::share(view)), page_(std::move(page)) {
    // The web view connected its own handlers to these signals when it was made, and its
    // handlers of "drag-motion" and "drag-drop" end the emission: a handler connected now would
    // never run. Emission hooks run before every handler, and only watch.
    for (const char* name : {"drag-motion", "drag-leave", "drag-drop"}) {
        const guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
        hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, on_signal, this, nullptr));
    }
    // What the view receives of a drag is rewritten before the view reads it: its own handler
    // of "drag-data-received" is held back, and run from the shell's handler with the data the
    // view may have.
    const guint received = g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET);
    while (const gulong handler = g_signal_handler_find(
               view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), received, 0,
               nullptr, nullptr, nullptr)) {
        g_signal_handler_block(view, handler);
        view_data_handlers_.push_back(handler);
    }
    data_received_ = platform::SignalConnection(
        view, g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), this));
    decide_policy_ = platform::SignalConnection(
        view, g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this));
    content_ = platform::GRef<WebKitUserContentManager>::share(
        webkit_web_view_get_user_content_manager(view));
    guard_script_.reset(webkit_user_script_new_for_world(
        kGuardScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGuardWorld, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), guard_script_.get());
}

FileDrop::~FileDrop() {
    webkit_user_content_manager_remove_script(content_.get(), guard_script_.get());
    for (const auto& [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
    if (leave_check_) g_source_remove(leave_check_);
    data_received_ = {};
    for (const gulong handler : view_data_handlers_) g_signal_handler_unblock(view_.get(), handler);
}

void FileDrop::on_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                GtkSelectionData* selection, guint info, guint time,
                                gpointer self) {
    auto* drop = static_cast<FileDrop*>(self);
    GtkSelectionData* given = selection;
    platform::GRef<GtkSelectionData, &gtk_selection_data_free> rewritten;
    // A drag that starts inside the page (a link, a selection) is the page's own business.
    if (!gtk_drag_get_source_widget(context)) {
        drop->data(context, selection);
        rewritten = platform::GRef<GtkSelectionData, &gtk_selection_data_free>::adopt(
            gtk_selection_data_copy(selection));
        drop->hand_over(rewritten.get());
        given = rewritten.get();
    }
    // The view's own handler, in a nested emission that this handler sits out.
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_data_received), self);
    for (const gulong handler : drop->view_data_handlers_)
        g_signal_handler_unblock(widget, handler);
    g_signal_emit_by_name(widget, "drag-data-received", context, x, y, given, info, time);
    for (const gulong handler : drop->view_data_handlers_) g_signal_handler_block(widget, handler);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_data_received), self);
}

gboolean FileDrop::on_signal(GSignalInvocationHint* hint, guint count, const GValue* params,
                             gpointer self) {
    auto* drop = static_cast<FileDrop*>(self);
    // Hooks see the signal on every widget; only the view's own emissions count.
    if (count < 2 || g_value_get_object(&params[0]) != drop->view_.get()) return TRUE;
    auto* context = GDK_DRAG_CONTEXT(g_value_get_object(&params[1]));
    // A drag that starts inside the page (a link, a selection) is the page's own business.
    if (gtk_drag_get_source_widget(context)) return TRUE;
    const std::string_view name = g_signal_name(hint->signal_id);
    if (name == "drag-motion" && count >= 4) {
        drop->motion(context, g_value_get_int(&params[2]), g_value_get_int(&params[3]));
    } else if (name == "drag-leave") {
        drop->leave(context);
    } else if (name == "drag-drop" && count >= 4) {
        drop->drop(context, g_value_get_int(&params[2]), g_value_get_int(&params[3]));
    }
    return TRUE;  // keep the hook
}

bool FileDrop::current(GdkDragContext* context) const {
    return drag_ && drag_->context.get() == context;
}

void FileDrop::motion(GdkDragContext* context, int x, int y) {
    if (!current(context)) {
        // A new drag; whatever the last one left undecided is over, and the last drop has long
        // had its answer from the page.
        handed_files_.clear();
        drag_.emplace();
        drag_->context = platform::GRef<GdkDragContext>::share(context);
    }
    drag_->x = x;
    drag_->y = y;
    if (drag_->uris) emit_with_paths(kFilesHoveringEvent);
}

void FileDrop::data(GdkDragContext* context, GtkSelectionData* selection) {
    if (!current(context) || drag_->uris) return;
    const std::string target = target_of(selection);
    if (target != kUriListTarget && target != kNetscapeUrlTarget) return;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    if (!bytes || length <= 0) return;
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    if (target == kNetscapeUrlTarget) text = text.substr(0, text.find('\n'));
    drag_->uris = uris_of(text);
    if (drag_->dropped) {
        emit_with_paths(kFilesDroppedEvent);
        drag_.reset();
    } else {
        emit_with_paths(kFilesHoveringEvent);
    }
}

void FileDrop::hand_over(GtkSelectionData* selection) {
    const std::string target = target_of(selection);
    if (std::ranges::find(kPlainTextTargets, target) != std::end(kPlainTextTargets)) return;
    std::string list;
    if (target == kUriListTarget) {
        const guchar* bytes = gtk_selection_data_get_data(selection);
        const gint length = gtk_selection_data_get_length(selection);
        std::vector<std::string> files;
        if (bytes && length > 0) {
            files = local_files(uris_of(std::string_view(reinterpret_cast<const char*>(bytes),
                                                         static_cast<std::size_t>(length))));
        }
        handed_files_.clear();
        for (const std::string& file : files) handed_files_.push_back(canonical(file));
        list = uri_list_of_files(files);
    }
    const GdkAtom type = gtk_selection_data_get_data_type(selection);
    if (list.empty()) {
        // No data, as a source that could not give this type answers.
        gtk_selection_data_set(selection, type, 8, nullptr, -1);
    } else {
        gtk_selection_data_set(selection, type, 8, reinterpret_cast<const guchar*>(list.data()),
                               static_cast<gint>(list.size()));
    }
}

void FileDrop::leave(GdkDragContext* context) {
    if (!current(context) || leave_check_) return;
    // GTK also sends "drag-leave" right before "drag-drop", in the same turn of the main loop:
    // only a leave that no drop follows ends the drag.
    leave_check_ = g_idle_add(
        [](gpointer self) -> gboolean {
            auto* drop = static_cast<FileDrop*>(self);
            drop->leave_check_ = 0;
            drop->left();
            return G_SOURCE_REMOVE;
        },
        this);
}

void FileDrop::left() {
    if (!drag_ || drag_->dropped) return;
    if (drag_->announced) page_.emit(std::string(kFilesDropCancelledEvent), nullptr);
    drag_.reset();
}

void FileDrop::drop(GdkDragContext* context, int x, int y) {
    if (!current(context)) {
        drag_.emplace();
        drag_->context = platform::GRef<GdkDragContext>::share(context);
    }
    drag_->x = x;
    drag_->y = y;
    drag_->dropped = true;
    if (!drag_->uris) return;  // raised once the view has the data
    emit_with_paths(kFilesDroppedEvent);
    drag_.reset();
}

void FileDrop::emit_with_paths(std::string_view event) {
    std::vector<std::string> paths = local_paths(*drag_->uris);
    // Announced only for drags that carry files; a dragged web address is no file drop.
    if (paths.empty()) return;
    if (event == kFilesHoveringEvent) drag_->announced = true;
    page_.emit(std::string(event),
               nlohmann::json{{"paths", std::move(paths)},
                              {"position", {{"x", drag_->x}, {"y", drag_->y}}}});
}

gboolean FileDrop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
    auto* drop = static_cast<FileDrop*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || drop->handed_files_.empty()) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) return FALSE;
    // The guard script cancels every drop the view would answer by opening the file in place of
    // the interface; should a drop still get through (a document the guard did not reach), this
    // refuses it. The files the view was given are spelled canonically, so their names compare
    // exactly; every other navigation is decided as before.
    const std::string file = file_of_address(uri);
    if (file.empty() || std::ranges::find(drop->handed_files_, file) == drop->handed_files_.end()) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    log::warn(kRefusedOpenMessage);
    return TRUE;
}

}  // namespace mz::app
