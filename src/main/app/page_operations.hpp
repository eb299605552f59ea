#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <vector>

#include "bridge/surface.hpp"

// The page's operations that the application provides (src/main/ops), one row each, for the
// bridge, which adds its own. Made on the main thread, once per window; the handlers run there.
namespace mz::app {

// The companion programs stand beside `executable` (the running shell's path) and their work
// runs on `runtime`.
std::vector<bridge::OperationRow> platform_operations(asio::any_io_executor runtime,
                                                      std::filesystem::path executable);

}  // namespace mz::app
