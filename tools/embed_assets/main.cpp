// embed_assets FOLDER OUTPUT FUNCTION
// Compresses every file under FOLDER with Brotli and writes OUTPUT, a C++ source defining
// FUNCTION, which returns the files as an asset table keyed by "/" and their path in FOLDER.
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embed_assets/table_source.hpp"

namespace {

namespace fs = std::filesystem;
using mz::embed::CompressedFile;

constexpr int kQuality = 11;

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof())
        return std::unexpected(fmt::format("cannot read {}", path.string()));
    return bytes;
}

std::expected<std::string, std::string> compress(std::string_view bytes) {
    std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(kQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return std::unexpected(std::string("brotli compression failed"));
    }
    out.resize(size);
    return out;
}

std::expected<std::vector<CompressedFile>, std::string> compress_folder(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return std::unexpected(fmt::format("{} is not a folder", folder.string()));
    }
    std::vector<CompressedFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        auto bytes = read_file(entry.path());
        if (!bytes) return std::unexpected(bytes.error());
        auto brotli = compress(*bytes);
        if (!brotli) return std::unexpected(brotli.error());
        // Appended rather than "/" + std::string: on that form GCC 12 at -O3 reports a -Wrestrict
        // overlap of two buffers that cannot overlap (a GCC 12 false positive).
        std::string key =
            std::string("/").append(entry.path().lexically_relative(folder).generic_string());
        files.push_back({std::move(key), std::move(*brotli)});
    }
    if (files.empty()) return std::unexpected(fmt::format("{} holds no files", folder.string()));
    // The directory's order varies; the generated source should not.
    std::ranges::sort(files, {}, &CompressedFile::key);
    return files;
}

// Written beside the target and renamed, so an interrupted build leaves no half source.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush())
            return std::unexpected(fmt::format("cannot write {}", temporary.string()));
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error)
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), error.message()));
    return {};
}

std::expected<void, std::string> run(const fs::path& folder, const fs::path& output,
                                     std::string_view function) {
    const auto files = compress_folder(folder);
    if (!files) return std::unexpected(files.error());
    const auto source = mz::embed::table_source(*files, function);
    if (!source) return std::unexpected(source.error());
    return write_file(output, *source);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fmt::print(stderr, "usage: embed_assets FOLDER OUTPUT FUNCTION\n");
        return 2;
    }
    try {
        if (const auto done = run(argv[1], argv[2], argv[3]); !done) {
            fmt::print(stderr, "embed_assets: {}\n", done.error());
            return 1;
        }
    } catch (const fs::filesystem_error& error) {
        fmt::print(stderr, "embed_assets: {}\n", error.what());
        return 1;
    }
    return 0;
}
