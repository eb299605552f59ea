#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

// Writing a file from the page's bytes. Any thread.
namespace mz::ops {

// Creates the file or replaces its content; with `append` the bytes go after the content that is
// there. The error text names the path and carries the operating system's reason.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes, bool append);

}  // namespace mz::ops
