#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/version.hpp"

// The application's one configuration, fixed when the program is built. Read-only; any thread.
namespace mz::app {

struct Package {
    std::string_view product_name;
    std::string_view version;
    std::string_view authors;
    std::string_view description;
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
    std::optional<Size> max_inner_size;
    bool centred;
    bool resizable;
    bool maximised;
    bool fullscreen;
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
    std::array<std::string_view, 5> icons;        // packaging only
    std::array<ExternalProgram, 1> external_bin;
    bool windows_allow_downgrades;                 // packaging only
};

struct Build {
    std::string_view dev_url;      // development builds only
    std::string_view dist_dir;     // packaging: where the interface's build output lies
    bool with_global_script_api;
};

struct Config {
    Package package;
    std::array<WindowConfig, 1> windows;
    Bundle bundle;
    Build build;
};

inline constexpr Config kConfig{
    .package = {.product_name = "Medlune Zadovi",
                .version = config::kVersion,
                .authors = "Quillat",
                .description = "Medlune Desktop Application"},
    .windows = {{{.label = "main",
                  .page = "index.html",
                  .title = "Medlune Zadovi",
                  .inner_size = {1200, 900},
                  .min_inner_size = {800, 600},
                  .max_inner_size = std::nullopt,
                  .centred = false,
                  .resizable = true,
                  .maximised = false,
                  .fullscreen = false,
                  .visible = true,
                  .focused = true,
                  .decorations = true,
                  .always_on_top = false,
                  .skip_taskbar = false,
                  .file_drop = true}}},
    .bundle = {.identifier = "de.quillat.medlune.zadovi",
               .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"},
               .external_bin = {{{.path = "binaries/darevidar", .name = "darevidar"}}},
               .windows_allow_downgrades = true},
    .build = {.dev_url = "http://localhost:5175",
              .dist_dir = "../dist",
              .with_global_script_api = false},
};

// The shell's own secure origin: scheme, "://", host, no trailing "/". WebKitGTK does not let an
// application serve https itself, so the shell registers a scheme of its own as secure.
inline constexpr std::string_view kScheme = "medlune";
inline constexpr std::string_view kOrigin = "medlune://zadovi.localhost";

}  // namespace mz::app
