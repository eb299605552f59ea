/*
 * Answers the path module's calls by working on path text with std::filesystem and reading folder
 * locations from GLib. run_path_call switches on the operation, takes its inputs from call.paths
 * and call.extra, and returns either a JSON value or an error text. Most results pass through
 * tidy, so that they share one normal form without a trailing slash. Base folder names map to the
 * XDG user folders. The app's own folders add the bundle identifier, and "resource" maps to the
 * executable's folder.
 */
#include "bridge/path_calls.hpp"

#include <glib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "platform/executable.hpp"

namespace mz::bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownBase = "unknown base folder: ";
constexpr std::string_view kNoParent = "the path has no parent folder: ";
constexpr std::string_view kNoExtension = "the path has no extension: ";

// The config, data and cache folders of the app are the user's folders plus the bundle identifier.
fs::path app_folder(const char* base) { return fs::path(base) / config::kConfig.bundle.identifier; }

std::optional<fs::path> special(GUserDirectory which) {
    const char* folder = g_get_user_special_dir(which);
    // GLib returns null when the user has no such folder set; the call then fails as an unknown
    // base.
    if (folder == nullptr) return std::nullopt;
    return fs::path(folder);
}

std::optional<fs::path> base_folder(std::string_view name) {
    if (name == "appConfig") return app_folder(g_get_user_config_dir());
    // appData and appLocalData name the same folder, as data and localData do below.
    if (name == "appData" || name == "appLocalData") return app_folder(g_get_user_data_dir());
    if (name == "appCache") return app_folder(g_get_user_cache_dir());
    if (name == "appLog") return app_folder(g_get_user_data_dir()) / "logs";
    if (name == "home") return fs::path(g_get_home_dir());
    if (name == "temp") return fs::path(g_get_tmp_dir());
    if (name == "config") return fs::path(g_get_user_config_dir());
    if (name == "data" || name == "localData") return fs::path(g_get_user_data_dir());
    if (name == "cache") return fs::path(g_get_user_cache_dir());
    if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
    if (name == "resource") {
        // When the executable's path cannot be found, "resource" falls through and counts as
        // unknown.
        if (const auto self = platform::current_exe()) return self->parent_path();
    }
    return std::nullopt;
}

// Normal form without a trailing "/" (except for the root), "." for nothing.
std::string tidy(const fs::path& path) {
    // For example, "a/./b/../c/" normalizes to "a/c/" and the loop trims it to "a/c"; "/" stays,
    // and an empty path becomes ".".
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text.empty() ? "." : text;
}

}  // namespace

std::expected<nlohmann::json, std::string> run_path_call(const PathCall& call) {
    // With no paths, `first` is empty, so Normalize gives "." and Dirname fails.
    const std::string first = call.paths.empty() ? std::string() : call.paths.front();
    switch (call.operation) {
        case PathOperation::PathResolveDirectory: {
            const std::string name = call.extra.value_or("");
            const auto base = base_folder(name);
            if (!base) return std::unexpected(std::string(kUnknownBase) + name);
            // An absolute `first` replaces the base entirely: /home/u joined with "/etc" gives
            // "/etc".
            return tidy(call.paths.empty() ? *base : *base / first);
        }
        case PathOperation::PathResolve: {
            std::error_code error;
            fs::path resolved = fs::current_path(error);
            // The parts are joined onto the working folder, and an absolute part discards
            // everything before it.
            for (const std::string& part : call.paths) resolved /= part;
            return tidy(resolved);
        }
        case PathOperation::PathNormalize:
            return tidy(first);
        case PathOperation::PathJoin: {
            fs::path joined;
            for (const std::string& part : call.paths) joined /= part;
            return tidy(joined);
        }
        case PathOperation::PathDirname: {
            // Tidying first makes "a/b/" give "a" rather than "a/b"; a bare "file" has an empty
            // parent and fails.
            const fs::path parent = fs::path(tidy(first)).parent_path();
            if (parent.empty()) return std::unexpected(std::string(kNoParent) + first);
            return parent.string();
        }
        case PathOperation::PathExtname: {
            // "a.tar.gz" gives ".gz", returned as "gz"; a name such as ".bashrc" has no extension
            // and fails.
            const std::string extension = fs::path(first).extension().string();
            if (extension.empty()) return std::unexpected(std::string(kNoExtension) + first);
            return extension.substr(1);
        }
        case PathOperation::PathBasename: {
            std::string name = fs::path(tidy(first)).filename().string();
            // The suffix is removed only when something is left: "x.txt" minus ".txt" gives "x",
            // while ".txt" stays as it is.
            if (call.extra && name.ends_with(*call.extra) && name.size() > call.extra->size()) {
                name.resize(name.size() - call.extra->size());
            }
            return name;
        }
        case PathOperation::PathIsAbsolute:
            return fs::path(first).is_absolute();
        default:
            std::unreachable();
    }
}

}  // namespace mz::bridge
