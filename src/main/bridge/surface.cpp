#include "bridge/surface.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "fields/fields.hpp"

namespace mz::bridge {
namespace {

struct Row {
    std::string_view module;
    std::string_view operation;
    ReadFields read;  // null for an operation that the build names but refuses
};

constexpr Row offer(std::string_view module, std::string_view operation, ReadFields read) {
    return {module, operation, read};
}
constexpr Row refuse(std::string_view module, std::string_view operation) {
    return {module, operation, nullptr};
}

std::vector<FileFilter> read_filters(FieldReader& reader) {
    return reader.objects<FileFilter>("filters", [](FieldReader& one) {
        return FileFilter{.name = one.string("name"), .extensions = one.strings("extensions")};
    });
}

Request read_write_file(FieldReader& r) {
    return WriteFile{.path = r.string("path"),
                     .contents = r.bytes("contents"),
                     .append = r.boolean("append", false)};
}
Request read_open_dialog(FieldReader& r) {
    return OpenDialog{.title = r.optional_string("title"),
                      .filters = read_filters(r),
                      .directory = r.boolean("directory", false),
                      .multiple = r.boolean("multiple", false),
                      .default_path = r.optional_string("defaultPath")};
}
Request read_save_dialog(FieldReader& r) {
    return SaveDialog{.title = r.optional_string("title"),
                      .filters = read_filters(r),
                      .default_path = r.optional_string("defaultPath")};
}
template <bool Confirm>
Request read_question(FieldReader& r) {
    return Question{
        .message = r.string("message"), .title = r.optional_string("title"), .confirm = Confirm};
}
// The window queries by the platform's name of each.
template <std::size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }
};
template <Name Query>
Request read_window_query(FieldReader&) {
    return WindowQuery{std::string(Query.text)};
}
template <typename T>
Request read_nothing(FieldReader&) {
    return T{};
}
Request read_open_link(FieldReader& r) { return OpenLink{r.string("path")}; }
template <bool Wait>
Request read_start(FieldReader& r) {
    StartProgram start{.program = r.string("program"),
                       .args = r.optional_strings("args"),
                       .sidecar = r.boolean("sidecar", false),
                       .wait = Wait};
    if (!Wait) start.on_event = r.u32("onEvent");
    return start;
}
Request read_write_stdin(FieldReader& r) {
    return WriteStdin{.pid = r.u32("pid"), .bytes = r.bytes("buffer")};
}
Request read_kill(FieldReader& r) { return KillProgram{r.u32("pid")}; }
Request read_http_drop_client(FieldReader& r) { return HttpDropClient{r.u64("rid")}; }
Request read_http_send(FieldReader& r) {
    return HttpSend{.rid = r.u64("rid"),
                    .method = r.string("method"),
                    .url = r.string("url"),
                    .headers = r.string_map("headers"),
                    .body = r.optional_string("body"),
                    .timeout_ms = r.optional_u64("timeout"),
                    .max_redirections = r.optional_u64("maxRedirections")};
}
Request read_notify(FieldReader& r) {
    return Notify{.title = r.string("title"),
                  .body = r.optional_string("body"),
                  .icon = r.optional_string("icon")};
}
Request read_path_resolve_directory(FieldReader& r) {
    PathCall call{
        .operation = Operation::PathResolveDirectory, .paths = {}, .extra = r.string("directory")};
    if (auto path = r.optional_string("path")) call.paths.push_back(std::move(*path));
    return call;
}
template <Operation Op>
Request read_paths(FieldReader& r) {
    return PathCall{.operation = Op, .paths = r.strings("paths"), .extra = {}};
}
template <Operation Op>
Request read_path(FieldReader& r) {
    return PathCall{.operation = Op, .paths = {r.string("path")}, .extra = {}};
}
Request read_path_basename(FieldReader& r) {
    return PathCall{.operation = Operation::PathBasename,
                    .paths = {r.string("path")},
                    .extra = r.optional_string("ext")};
}
Request read_listen(FieldReader& r) {
    return Listen{.event = r.string("event"), .handler = r.u32("handler")};
}
Request read_unlisten(FieldReader& r) {
    return Unlisten{.event = r.string("event"), .event_id = r.u64("eventId")};
}
Request read_emit(FieldReader& r) {
    return Emit{.event = r.string("event"), .payload = r.any("payload")};
}
template <Operation Op>
Request read_app_query(FieldReader&) {
    return AppQuery{Op};
}

constexpr std::array kRows{
    offer("fs", "writeFile", read_write_file),
    refuse("fs", "readFile"),
    refuse("fs", "readTextFile"),
    refuse("fs", "readDir"),
    refuse("fs", "copyFile"),
    refuse("fs", "createDir"),
    refuse("fs", "removeDir"),
    refuse("fs", "removeFile"),
    refuse("fs", "renameFile"),
    refuse("fs", "exists"),

    offer("dialog", "open", read_open_dialog),
    offer("dialog", "save", read_save_dialog),
    offer("dialog", "ask", read_question<false>),
    offer("dialog", "confirm", read_question<true>),
    refuse("dialog", "message"),

    offer("window", "scaleFactor", read_window_query<"scale_factor">),
    offer("window", "innerPosition", read_window_query<"inner_position">),
    offer("window", "outerPosition", read_window_query<"outer_position">),
    offer("window", "innerSize", read_window_query<"inner_size">),
    offer("window", "outerSize", read_window_query<"outer_size">),
    offer("window", "isFullscreen", read_window_query<"is_fullscreen">),
    offer("window", "isMinimized", read_window_query<"is_minimized">),
    offer("window", "isMaximized", read_window_query<"is_maximized">),
    offer("window", "isFocused", read_window_query<"is_focused">),
    offer("window", "isDecorated", read_window_query<"is_decorated">),
    offer("window", "isResizable", read_window_query<"is_resizable">),
    offer("window", "isMaximizable", read_window_query<"is_maximizable">),
    offer("window", "isMinimizable", read_window_query<"is_minimizable">),
    offer("window", "isClosable", read_window_query<"is_closable">),
    offer("window", "isVisible", read_window_query<"is_visible">),
    offer("window", "title", read_window_query<"title">),
    offer("window", "currentMonitor", read_window_query<"current_monitor">),
    offer("window", "primaryMonitor", read_window_query<"primary_monitor">),
    offer("window", "availableMonitors", read_window_query<"available_monitors">),
    offer("window", "theme", read_window_query<"theme">),
    offer("window", "toggleDevtools", read_nothing<ToggleDevtools>),
    refuse("window", "create"),
    refuse("window", "setTitle"),
    refuse("window", "setSize"),
    refuse("window", "setMinSize"),
    refuse("window", "setMaxSize"),
    refuse("window", "setPosition"),
    refuse("window", "center"),
    refuse("window", "setFocus"),
    refuse("window", "maximize"),
    refuse("window", "unmaximize"),
    refuse("window", "toggleMaximize"),
    refuse("window", "minimize"),
    refuse("window", "unminimize"),
    refuse("window", "setFullscreen"),
    refuse("window", "setAlwaysOnTop"),
    refuse("window", "setResizable"),
    refuse("window", "setMaximizable"),
    refuse("window", "setMinimizable"),
    refuse("window", "setClosable"),
    refuse("window", "setDecorations"),
    refuse("window", "setContentProtected"),
    refuse("window", "setSkipTaskbar"),
    refuse("window", "setIcon"),
    refuse("window", "setCursorGrab"),
    refuse("window", "setCursorVisible"),
    refuse("window", "setCursorIcon"),
    refuse("window", "setCursorPosition"),
    refuse("window", "setIgnoreCursorEvents"),
    refuse("window", "show"),
    refuse("window", "hide"),
    refuse("window", "close"),
    refuse("window", "requestUserAttention"),
    refuse("window", "startDragging"),
    refuse("window", "print"),

    offer("shell", "open", read_open_link),
    offer("shell", "spawn", read_start<false>),
    offer("shell", "execute", read_start<true>),
    offer("shell", "stdinWrite", read_write_stdin),
    offer("shell", "kill", read_kill),

    offer("http", "createClient", read_nothing<HttpCreateClient>),
    offer("http", "dropClient", read_http_drop_client),
    offer("http", "send", read_http_send),

    offer("notification", "isPermissionGranted", read_nothing<NotificationPermissionQuery>),
    offer("notification", "requestPermission", read_nothing<NotificationPermissionRequest>),
    offer("notification", "notify", read_notify),

    offer("path", "resolveDirectory", read_path_resolve_directory),
    offer("path", "resolve", read_paths<Operation::PathResolve>),
    offer("path", "normalize", read_path<Operation::PathNormalize>),
    offer("path", "join", read_paths<Operation::PathJoin>),
    offer("path", "dirname", read_path<Operation::PathDirname>),
    offer("path", "extname", read_path<Operation::PathExtname>),
    offer("path", "basename", read_path_basename),
    offer("path", "isAbsolute", read_path<Operation::PathIsAbsolute>),

    offer("event", "listen", read_listen),
    offer("event", "unlisten", read_unlisten),
    offer("event", "emit", read_emit),

    offer("app", "version", read_app_query<Operation::AppVersion>),
    offer("app", "name", read_app_query<Operation::AppName>),
    offer("app", "frameworkVersion", read_app_query<Operation::FrameworkVersion>),
    refuse("app", "show"),
    refuse("app", "hide"),

    offer("process", "relaunch", read_nothing<Relaunch>),
    refuse("process", "exit"),
};

}  // namespace

Lookup look_up(std::string_view module, std::string_view operation) {
    const bool present =
        std::ranges::any_of(kRows, [module](const Row& row) { return row.module == module; });
    if (!present) return ModuleAbsent{};
    const auto row = std::ranges::find_if(
        kRows, [&](const Row& r) { return r.module == module && r.operation == operation; });
    if (row == kRows.end() || row->read == nullptr) return NotAllowed{};
    return Offered{row->read};
}

std::span<const SurfaceEntry> surface() {
    // Made at the first call: a sanitizer build does not take the readers' addresses for
    // constants, so the list cannot be made at compile time there.
    static const auto entries = [] {
        std::array<SurfaceEntry, kRows.size()> made{};
        for (std::size_t i = 0; i < kRows.size(); ++i) {
            made[i] = {kRows[i].module, kRows[i].operation, kRows[i].read != nullptr};
        }
        return made;
    }();
    return entries;
}

}  // namespace mz::bridge
