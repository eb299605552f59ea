#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "config/version.hpp"

// The application's one configuration, fixed when the program is built: what the running program
// reads of it (the packaging's own settings are the installer's, not the program's). It is read as
// the constant kConfig from any library. Read-only; any thread.
namespace mz::config {

struct Package {
    std::string_view product_name;
    std::string_view version;
};

struct Size {
    int width;
    int height;
};

struct WindowConfig {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    Size inner_size;
    Size min_inner_size;
    bool centred;
    bool resizable;
    bool visible;
    bool focused;
    bool decorations;
    bool always_on_top;
    bool skip_taskbar;
    bool file_drop;
};

struct ExternalProgram {
    std::string_view path;  // relative to the bundle; the file stands beside the executable
    std::string_view name;  // the file name beside the executable
};

struct Bundle {
    std::string_view identifier;
    std::array<ExternalProgram, 1> external_bin;
};

struct Config {
    Package package;
    std::array<WindowConfig, 1> windows;
    Bundle bundle;
};

inline constexpr Config kConfig{
    .package = {.product_name = "Medlune Zadovi", .version = kVersion},
    .windows = {{{.label = "main",
                  .page = "index.html",
                  .title = "Medlune Zadovi",
                  .inner_size = {1200, 900},
                  .min_inner_size = {800, 600},
                  .centred = false,
                  .resizable = true,
                  .visible = true,
                  .focused = true,
                  .decorations = true,
                  .always_on_top = false,
                  .skip_taskbar = false,
                  .file_drop = true}}},
    .bundle = {.identifier = "de.quillat.medlune.zadovi",
               .external_bin = {{{.path = "binaries/darevidar", .name = "darevidar"}}}},
};

// The shell's own secure origin: scheme, "://", host, no trailing "/". WebKitGTK does not let an
// application serve https itself, so the shell registers a scheme of its own as secure.
inline constexpr std::string_view kScheme = "medlune";
inline constexpr std::string_view kOrigin = "medlune://zadovi.localhost";

}  // namespace mz::config
