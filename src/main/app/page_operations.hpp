#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>

#include "bridge/platform.hpp"

// The application's wiring of the page's operations to the bridge: the shell's own operations
// (src/main/ops) behind the bridge's Platform. Called on the main thread, once per window.
namespace mz::bridge {

// The companion programs stand beside `executable` (the running shell's path) and their work
// runs on `runtime`.
Platform platform_operations(asio::any_io_executor runtime, std::filesystem::path executable);

}  // namespace mz::bridge
