/*
 * Finds the per-user data folder and places each application's folder below it. It uses
 * XDG_DATA_HOME when that is absolute, otherwise HOME or the password entry with .local/share
 * appended. Local and roaming folders are the same here.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace mz::platform {

namespace {

std::optional<std::filesystem::path> xdg_data_home() {
    // XDG asks for an absolute path; a relative one is to be ignored.
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && v[0] == '/')
        return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, like a missing one.
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    auto base = xdg_data_home();
    if (!base) return std::nullopt;
    return *base / identifier;
}

std::optional<std::filesystem::path> app_local_data_dir(std::string_view identifier) {
    return app_data_dir(identifier);
}

// The path's native bytes are passed on unchanged.
std::string path_for_environment(const std::filesystem::path& path) { return path.native(); }

}  // namespace mz::platform
