#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Desktop notifications for the page. Main thread.
namespace mz::ops {

// The name under which the desktop shows the shell's notifications, and the desktop entry
// (application) that they belong to.
struct NotificationIdentity {
    std::string app_name{};
    std::optional<std::string> desktop_entry{};
};

// True when `executable` was built in place: its folder or one above holds a CMakeCache.txt.
bool runs_from_build_folder(const std::filesystem::path& executable);

// The bundle identifier for the installed program. A program run from its build folder keeps its
// own name and claims no desktop entry, so that a developer's build is never taken for the
// installed application.
NotificationIdentity notification_identity(const std::filesystem::path& executable,
                                           std::string_view program_name);

// How long the desktop's notification service may take to answer.
inline constexpr int kNotifyTimeoutMs = 10'000;

// Asks the desktop's notification service to show a notification and returns at once: the
// window goes on while the service answers. `done` runs on the main thread when the service has
// taken the notification, or with the failure text "desktop notification not shown: {reason}",
// which also goes to the log as a warn record (no service, no message bus, no answer in time).
void notify(std::string_view title, std::string_view body, std::optional<std::string_view> icon,
            std::function<void(std::expected<void, std::string>)> done);

}  // namespace mz::ops
