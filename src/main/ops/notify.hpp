#pragma once

#include <filesystem>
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

// Shows a notification. A desktop without a notification service must not break the page: such
// a failure becomes a warn record and the call still succeeds, so there is no error to answer.
void notify(std::string_view title, std::string_view body, std::optional<std::string_view> icon);

}  // namespace mz::ops
