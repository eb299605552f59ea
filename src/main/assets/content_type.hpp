#pragma once

#include <optional>
#include <string_view>

// Content types of the shell's responses. Pure; any thread.
namespace mz::assets {

// By the text after the last "." of the path (the whole path when it has none); "text/html"
// for every extension the table does not name.
std::string_view content_type_by_extension(std::string_view path) noexcept;

// By the file's signature: the content type of the first known format the bytes match.
std::optional<std::string_view> sniff_content_type(std::string_view bytes) noexcept;

}  // namespace mz::assets
