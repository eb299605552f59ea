#include "ops/notify.hpp"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <system_error>

#include "config/config.hpp"
#include "log/log.hpp"
#include "ops/glib_holders.hpp"

namespace mz::ops {

namespace {

constexpr std::string_view kNotShown = "desktop notification not shown: {}";
constexpr std::string_view kInitFailed = "desktop notifications could not be set up";
constexpr std::string_view kNoReason = "the notification service gave no reason";
constexpr const char* kBuildMarker = "CMakeCache.txt";
constexpr const char* kDesktopEntryHint = "desktop-entry";

const NotificationIdentity& identity() {
    static const NotificationIdentity value = [] {
        std::error_code ignored;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
        const char* program = g_get_prgname();
        return notification_identity(executable,
                                     program ? program : executable.filename().string());
    }();
    return value;
}

bool ready() {
    static const bool initialised = notify_init(identity().app_name.c_str()) != FALSE;
    return initialised;
}

}  // namespace

bool runs_from_build_folder(const std::filesystem::path& executable) {
    std::error_code ignored;
    for (auto folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / kBuildMarker, ignored)) return true;
        if (folder == folder.root_path()) break;
    }
    return false;
}

NotificationIdentity notification_identity(const std::filesystem::path& executable,
                                           std::string_view program_name) {
    if (runs_from_build_folder(executable))
        return {.app_name = std::string(program_name), .desktop_entry = std::nullopt};
    const std::string identifier(app::kConfig.bundle.identifier);
    return {.app_name = identifier, .desktop_entry = identifier};
}

void notify(std::string_view title, std::string_view body, std::optional<std::string_view> icon) {
    if (!ready()) {
        log::warn(fmt::format(fmt::runtime(kNotShown), kInitFailed));
        return;
    }
    const std::string summary(title);
    const std::string text(body);
    const std::optional<std::string> icon_name =
        icon ? std::optional<std::string>(*icon) : std::nullopt;
    ObjectRef<NotifyNotification> notification(notify_notification_new(
        summary.c_str(), text.c_str(), icon_name ? icon_name->c_str() : nullptr));
    if (const auto& entry = identity().desktop_entry)
        notify_notification_set_hint_string(notification.get(), kDesktopEntryHint, entry->c_str());
    ErrorPtr error;
    if (!notify_notification_show(notification.get(), ErrorOut(error)))
        log::warn(fmt::format(fmt::runtime(kNotShown),
                              error ? std::string_view(error->message) : kNoReason));
}

}  // namespace mz::ops
