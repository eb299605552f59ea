#pragma once

#include <optional>
#include <string>
#include <string_view>

// How dialog options become the file chooser's settings; pure, any thread.
namespace mz::ops {

// The glob for one filter extension. File names on this system are case-sensitive while users
// expect "Zertifikat.PEM" under a "pem" filter, so letters match either case.
std::string extension_pattern(std::string_view extension);

struct StartPlace {
    std::optional<std::string> folder{};
    std::optional<std::string> name{};
};

// Splits a dialog's default path into the folder to start in and the file name to suggest or
// select. `is_folder` says whether the whole path names an existing folder.
StartPlace split_default_path(std::string_view path, bool is_folder);

}  // namespace mz::ops
