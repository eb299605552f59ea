/*
 * Turns dialog options into file chooser settings: each filter extension becomes a glob that
 * ignores letter case, and a default path splits into a start folder and a file name.
 */
#include "ops/dialog_forms.hpp"

#include <cctype>

namespace mz::ops {

std::string extension_pattern(std::string_view extension) {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    if (extension == "*" || extension.empty()) return "*";
    // "pem" or ".pem" gives "*.[pP][eE][mM]"; digits and other signs are copied unchanged.
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) != 0) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

StartPlace split_default_path(std::string_view path, bool is_folder) {
    if (path.empty()) return {};
    if (is_folder) return {.folder = std::string(path), .name = std::nullopt};
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {.folder = std::nullopt, .name = std::string(path)};
    StartPlace place;
    // A slash at index 0, as in "/a.txt", keeps "/" as the folder, and a trailing slash, as in
    // "dir/", leaves the name unset.
    place.folder = std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    if (slash + 1 < path.size()) place.name = std::string(path.substr(slash + 1));
    return place;
}

}  // namespace mz::ops
