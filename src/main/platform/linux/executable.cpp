#include "platform/executable.hpp"

namespace mz::platform {

// Reads the /proc/self/exe link once per process. Later calls return the same path, or the same
// error when the first reading failed.
std::expected<std::filesystem::path, std::error_code> current_exe() {
    static const std::expected<std::filesystem::path, std::error_code> remembered =
        []() -> std::expected<std::filesystem::path, std::error_code> {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec);
        return path;
    }();
    return remembered;
}

}  // namespace mz::platform
