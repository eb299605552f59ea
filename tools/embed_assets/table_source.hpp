#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

// The C++ source of one compiled-in asset table. Pure; any thread.
namespace mz::embed {

struct CompressedFile {
    std::string key;     // "/" and the path inside the folder
    std::string brotli;  // the file's bytes, compressed
};

// A source that defines `function` (a qualified name such as "mz::assets::embedded"), returning
// the table of `files`. Fails when the keys admit no perfect hash or the name is unqualified.
std::expected<std::string, std::string> table_source(std::span<const CompressedFile> files,
                                                     std::string_view function);

}  // namespace mz::embed
