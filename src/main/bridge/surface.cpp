#include "bridge/surface.hpp"

#include <algorithm>
#include <array>

namespace mz::bridge {
namespace {

struct Row {
    std::string_view module;
    std::string_view operation;
    bool offered;
    Operation op;
    std::string_view detail;
};

constexpr Row offer(std::string_view module, std::string_view operation, Operation op,
                    std::string_view detail = {}) {
    return {module, operation, true, op, detail};
}
constexpr Row refuse(std::string_view module, std::string_view operation) {
    return {module, operation, false, Operation::WriteFile, {}};
}

constexpr std::array kRows{
    offer("fs", "writeFile", Operation::WriteFile),
    refuse("fs", "readFile"),
    refuse("fs", "readTextFile"),
    refuse("fs", "readDir"),
    refuse("fs", "copyFile"),
    refuse("fs", "createDir"),
    refuse("fs", "removeDir"),
    refuse("fs", "removeFile"),
    refuse("fs", "renameFile"),
    refuse("fs", "exists"),

    offer("dialog", "open", Operation::OpenDialog),
    offer("dialog", "save", Operation::SaveDialog),
    offer("dialog", "ask", Operation::Ask),
    offer("dialog", "confirm", Operation::Confirm),
    refuse("dialog", "message"),

    offer("window", "scaleFactor", Operation::WindowQuery, "scale_factor"),
    offer("window", "innerPosition", Operation::WindowQuery, "inner_position"),
    offer("window", "outerPosition", Operation::WindowQuery, "outer_position"),
    offer("window", "innerSize", Operation::WindowQuery, "inner_size"),
    offer("window", "outerSize", Operation::WindowQuery, "outer_size"),
    offer("window", "isFullscreen", Operation::WindowQuery, "is_fullscreen"),
    offer("window", "isMinimized", Operation::WindowQuery, "is_minimized"),
    offer("window", "isMaximized", Operation::WindowQuery, "is_maximized"),
    offer("window", "isFocused", Operation::WindowQuery, "is_focused"),
    offer("window", "isDecorated", Operation::WindowQuery, "is_decorated"),
    offer("window", "isResizable", Operation::WindowQuery, "is_resizable"),
    offer("window", "isMaximizable", Operation::WindowQuery, "is_maximizable"),
    offer("window", "isMinimizable", Operation::WindowQuery, "is_minimizable"),
    offer("window", "isClosable", Operation::WindowQuery, "is_closable"),
    offer("window", "isVisible", Operation::WindowQuery, "is_visible"),
    offer("window", "title", Operation::WindowQuery, "title"),
    offer("window", "currentMonitor", Operation::WindowQuery, "current_monitor"),
    offer("window", "primaryMonitor", Operation::WindowQuery, "primary_monitor"),
    offer("window", "availableMonitors", Operation::WindowQuery, "available_monitors"),
    offer("window", "theme", Operation::WindowQuery, "theme"),
    offer("window", "toggleDevtools", Operation::ToggleDevtools),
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

    offer("shell", "open", Operation::OpenLink),
    offer("shell", "spawn", Operation::Spawn),
    offer("shell", "execute", Operation::Execute),
    offer("shell", "stdinWrite", Operation::WriteStdin),
    offer("shell", "kill", Operation::Kill),

    offer("http", "createClient", Operation::HttpCreateClient),
    offer("http", "dropClient", Operation::HttpDropClient),
    offer("http", "send", Operation::HttpSend),

    offer("notification", "isPermissionGranted", Operation::NotificationPermissionQuery),
    offer("notification", "requestPermission", Operation::NotificationPermissionRequest),
    offer("notification", "notify", Operation::Notify),

    offer("path", "resolveDirectory", Operation::PathResolveDirectory),
    offer("path", "resolve", Operation::PathResolve),
    offer("path", "normalize", Operation::PathNormalize),
    offer("path", "join", Operation::PathJoin),
    offer("path", "dirname", Operation::PathDirname),
    offer("path", "extname", Operation::PathExtname),
    offer("path", "basename", Operation::PathBasename),
    offer("path", "isAbsolute", Operation::PathIsAbsolute),

    offer("event", "listen", Operation::Listen),
    offer("event", "unlisten", Operation::Unlisten),
    offer("event", "emit", Operation::Emit),

    offer("app", "version", Operation::AppVersion),
    offer("app", "name", Operation::AppName),
    offer("app", "frameworkVersion", Operation::FrameworkVersion),
    refuse("app", "show"),
    refuse("app", "hide"),

    offer("process", "relaunch", Operation::Relaunch),
    refuse("process", "exit"),
};

constexpr auto kSurface = [] {
    std::array<SurfaceEntry, kRows.size()> entries{};
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        entries[i] = {kRows[i].module, kRows[i].operation, kRows[i].offered};
    }
    return entries;
}();

}  // namespace

Lookup look_up(std::string_view module, std::string_view operation) {
    const bool present =
        std::ranges::any_of(kRows, [module](const Row& row) { return row.module == module; });
    if (!present) return ModuleAbsent{};
    const auto row = std::ranges::find_if(
        kRows, [&](const Row& r) { return r.module == module && r.operation == operation; });
    if (row == kRows.end() || !row->offered) return NotAllowed{};
    return Offered{row->op, row->detail};
}

std::span<const SurfaceEntry> surface() { return kSurface; }

}  // namespace mz::bridge
