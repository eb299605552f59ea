#include "app/file_drop.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/gobject.hpp"
#include "text/utf8.hpp"

namespace mz::app {

namespace {

constexpr std::string_view kUriListTarget = "text/uri-list";
// A single address with a title on the next line; the web view opens it as it opens a URI list.
constexpr std::string_view kNetscapeUrlTarget = "_NETSCAPE_URL";

bool names_this_host(const gchar* host) {
    if (!host || !*host) return true;
    const std::string_view name(host);
    return name == "localhost" || name == g_get_host_name();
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

std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
        gchar* host = nullptr;
        const auto path =
            platform::GCharsRef::adopt(g_filename_from_uri(uri.c_str(), &host, nullptr));
        const auto owned_host = platform::GCharsRef::adopt(host);
        if (path && names_this_host(host)) paths.push_back(text::to_utf8_lossy(path.get()));
    }
    return paths;
}

std::string comparable_uri(const std::string& uri) {
    gchar* host = nullptr;
    const auto path = platform::GCharsRef::adopt(g_filename_from_uri(uri.c_str(), &host, nullptr));
    const auto owned_host = platform::GCharsRef::adopt(host);
    if (path) return "file://" + std::string(host ? host : "") + path.get();
    const auto parsed = platform::GRef<GUri, &g_uri_unref>::adopt(g_uri_parse(
        uri.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr));
    if (!parsed) return uri;
    const auto normal = platform::GCharsRef::adopt(g_uri_to_string(parsed.get()));
    return normal.get();
}

FileDrop::FileDrop(WebKitWebView* view, bridge::PageEmitter page)
    : view_(platform::GRef<WebKitWebView>::share(view)), page_(std::move(page)) {
    // The web view connected its own handlers to these signals when it was made, and its
    // handlers of "drag-motion" and "drag-drop" end the emission: a handler connected now would
    // never run. Emission hooks run before every handler, and only watch.
    for (const char* name : {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"}) {
        const guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
        hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, on_signal, this, nullptr));
    }
    decide_policy_ = platform::SignalConnection(
        view, g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this));
}

FileDrop::~FileDrop() {
    for (const auto& [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
    if (leave_check_) g_source_remove(leave_check_);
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
    } else if (name == "drag-data-received" && count >= 5) {
        drop->data(context, static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4])));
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
        dropped_uris_.clear();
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
        guard_uris(*drag_->uris);
        emit_with_paths(kFilesDroppedEvent);
        drag_.reset();
    } else {
        emit_with_paths(kFilesHoveringEvent);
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
    guard_uris(*drag_->uris);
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

void FileDrop::guard_uris(const std::vector<std::string>& uris) {
    dropped_uris_.clear();
    for (const std::string& uri : uris) dropped_uris_.push_back(comparable_uri(uri));
}

gboolean FileDrop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
    auto* drop = static_cast<FileDrop*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || drop->dropped_uris_.empty()) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) return FALSE;
    // The view's answer to a drop that the page did not take is to open the dropped address in
    // place of the interface. Every other navigation is decided as before.
    const std::string wanted = comparable_uri(uri);
    if (std::ranges::find(drop->dropped_uris_, wanted) == drop->dropped_uris_.end()) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace mz::app
