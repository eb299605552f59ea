/*
 * Unpacks a zip held in memory into an existing folder in two passes. First, every
 * central-directory entry is checked for an escaping name and counted against the entry and byte
 * limits. Then each entry is written through directory descriptors opened without following links,
 * with files created exclusively and read with a one-byte probe beyond their declared size.
 * size_text formats limits for messages, and find_installer picks the unpacked program to start.
 */
#include "update/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "update/files.hpp"

namespace mz::update {
namespace {

constexpr std::string_view kEscapingEntry =
    "the archive entry `{}` would be written outside the folder it is unpacked into";
constexpr std::string_view kTooManyEntries =
    "the archive has {} entries, more than the limit of {}";
constexpr std::string_view kTooManyBytes = "the archive would unpack to more than the limit of {}";
constexpr std::string_view kEntryBeyondSize =
    "the archive entry `{}` holds more than its declared size of {} bytes";

// zip_discard closes the archive without writing anything back.
struct ArchiveDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryDeleter {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Splits on '/' only, dropping empty and "." parts: "a//./b/" gives {"a", "b"}, and "./" gives
// none.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = name.find('/');
        std::string_view part = name.substr(0, at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (at == std::string_view::npos) return parts;
        name.remove_prefix(at + 1);
    }
}

std::string zip_error_text(zip_error_t* error) {
    // The text is copied first, since zip_error_fini finalises the error it came from.
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// Opens (creating where missing) each directory of `dirs` below `root`, never following links.
std::expected<UniqueFd, std::string> open_directories(int root,
                                                      std::span<const std::string_view> dirs) {
    // Works on a duplicate, so the caller's `root` stays open and the returned descriptor is
    // owned. With no `dirs`, the duplicate itself is returned.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(system_error_text(errno));
    for (std::string_view dir : dirs) {
        std::string name(dir);
        // An existing directory is reused. An existing non-directory or link then fails at openat,
        // because O_NOFOLLOW refuses to follow a link.
        if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(system_error_text(errno));
        UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(system_error_text(errno));
        current = std::move(next);
    }
    return current;
}

}  // namespace

bool entry_name_is_contained(std::string_view name) {
    if (name.starts_with('/') || name.starts_with('\\')) return false;
    // A ':' as the second character reads as a drive letter, as in "C:x".
    if (name.size() >= 2 && name[1] == ':') return false;
    for (;;) {
        std::size_t at = name.find_first_of("/\\");
        // Only a component that is exactly ".." climbs: "a/../b" and "a\.." are refused, while
        // "a..b" is accepted.
        if (name.substr(0, at) == "..") return false;
        if (at == std::string_view::npos) return true;
        name.remove_prefix(at + 1);
    }
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::pair<int, std::string_view> units[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto& [shift, unit] : units) {
        const std::uint64_t one = std::uint64_t{1} << shift;
        // Needs an exact multiple: 1536 is not a multiple of 1024, so it prints as "1536 bytes". A
        // size of 0 also falls through to bytes.
        if (bytes >= one && bytes % one == 0) return fmt::format("{} {}", bytes >> shift, unit);
    }
    return fmt::format("{} bytes", bytes);
}

std::expected<void, std::string> unpack_zip(std::string_view archive,
                                            const std::filesystem::path& folder,
                                            const UnpackLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    // Flag 0 leaves the buffer owned by the caller, so `archive` must outlive `zip`.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) return std::unexpected(zip_error_text(&error));
    std::unique_ptr<zip_t, ArchiveDeleter> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        // A source the archive did not take is freed here.
        zip_source_free(source);
        return std::unexpected(zip_error_text(&error));
    }
    zip_error_fini(&error);

    // Everything is judged from the central directory before the first byte is written.
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) return std::unexpected(std::string(zip_strerror(zip.get())));
    if (static_cast<std::uint64_t>(count) > limits.entries)
        return std::unexpected(fmt::format(fmt::runtime(kTooManyEntries), count, limits.entries));
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        // ZIP_FL_ENC_RAW gives the names as their stored bytes, so the containment check sees them
        // unconverted.
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0)
            return std::unexpected(std::string(zip_strerror(zip.get())));
        if (!(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE))
            return std::unexpected(std::string(zip_strerror(zip.get())));
        if (!entry_name_is_contained(stat.name))
            return std::unexpected(fmt::format(fmt::runtime(kEscapingEntry), stat.name));
        // Subtracting from the limit avoids overflowing `total + size`. With a 4 GiB limit, 3 GiB
        // already taken and a 2 GiB entry, 2 GiB is more than the 1 GiB left, so the entry is
        // refused.
        if (stat.size > limits.total_bytes - total)  // `total` never exceeds the limit
            return std::unexpected(
                fmt::format(fmt::runtime(kTooManyBytes), size_text(limits.total_bytes)));
        total += stat.size;
        names.emplace_back(stat.name);
        sizes.push_back(stat.size);
    }

    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return std::unexpected(system_error_text(errno));
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        auto parts = components(name);
        // Names with no component left, such as "./", write nothing.
        if (parts.empty()) continue;
        bool is_dir = name.ends_with('/');
        // A name ending in '/' is a directory, so all its parts are created; otherwise the last
        // part is the file's name.
        auto dir = open_directories(
            root.get(), std::span(parts).first(is_dir ? parts.size() : parts.size() - 1));
        if (!dir) return std::unexpected(dir.error());
        if (is_dir) continue;

        std::unique_ptr<zip_file_t, EntryDeleter> entry(
            zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
        if (!entry) return std::unexpected(std::string(zip_strerror(zip.get())));
        std::string leaf(parts.back());
        // O_EXCL makes a second entry with the same name, or any file already there, fail instead
        // of being overwritten.
        UniqueFd out(::openat(dir->get(), leaf.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return std::unexpected(system_error_text(errno));
        char buffer[65536];
        std::uint64_t left = sizes[static_cast<std::size_t>(i)];
        for (;;) {
            // One byte more than declared is asked for, so that an entry that lies shows it.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left + 1));
            zip_int64_t n = zip_fread(entry.get(), buffer, want);
            if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
            // Zero means the entry has ended. When `left` is 0, only one byte was requested, so
            // any data then is more than was declared.
            if (n == 0) break;
            if (static_cast<std::uint64_t>(n) > left)
                return std::unexpected(fmt::format(fmt::runtime(kEntryBeyondSize), name,
                                                   sizes[static_cast<std::size_t>(i)]));
            left -= static_cast<std::uint64_t>(n);
            if (auto w =
                    write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
                !w)
                return w;
        }
        // Closing is checked, so a write error the kernel reports only at close still fails the
        // unpack.
        if (auto closed = out.close(); !closed) return closed;
    }
    return {};
}

std::optional<std::filesystem::path> find_installer(const std::filesystem::path& folder) {
    std::error_code ec;
    // An unreadable folder leaves the iterator at its end, so the result is nullopt rather than an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".exe") || name.ends_with(".msi")) return entry.path();
    }
    return std::nullopt;
}

}  // namespace mz::update
