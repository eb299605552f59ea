/*
 * Gives a file's content type in two ways: by the extension of its path, through a small table
 * that falls back to text/html, or by sniffing its leading bytes against a long table of format
 * signatures. Each signature test is built at compile time from small matchers (at, within, all,
 * any, brand, zip_mimetype, ooxml, html) passed as template arguments. FirstMatch tries the tests
 * in table order and returns the type of the first that matches. Both lookups are noexcept and
 * work only on views of the caller's bytes.
 */
#include "assets/content_type.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace mz::assets {

namespace {

// One row of the extension table: an extension without its dot, and the type given for it.
struct Extension {
    std::string_view extension;
    std::string_view type;
};

// Also the fallback of content_type_by_extension for unknown or missing extensions.
constexpr std::string_view kHtml = "text/html";

// Searched linearly with an exact, case-sensitive comparison, so the order of the rows does not
// matter, and "JS" does not match "js".
constexpr std::array kExtensions{
    Extension{"bin", "application/octet-stream"},
    Extension{"css", "text/css"},
    Extension{"less", "text/css"},
    Extension{"sass", "text/css"},
    Extension{"styl", "text/css"},
    Extension{"csv", "text/csv"},
    Extension{"html", kHtml},
    Extension{"ico", "image/vnd.microsoft.icon"},
    Extension{"js", "text/javascript"},
    Extension{"mjs", "text/javascript"},
    Extension{"json", "application/json"},
    Extension{"jsonld", "application/ld+json"},
    Extension{"mp4", "video/mp4"},
    Extension{"rtf", "application/rtf"},
    Extension{"svg", "image/svg+xml"},
    Extension{"txt", "text/plain"},
};

// A byte string as a template argument, so that each signature is one small function. The
// literal's own terminating zero is not part of it; zeros inside it are.
template <std::size_t N>
struct Bytes {
    // N counts the literal's terminating zero, so the array holds N - 1 bytes: "ftyp" gives N = 5
    // and four stored bytes.
    std::array<char, N - 1> data{};
    // Copies exactly N - 1 bytes, so zeros inside the literal are kept. A literal written as two
    // adjacent parts, such as "\x7F" "ELF", is joined before the copy; the split ends the hex
    // escape, which the following hex letters would otherwise extend.
    constexpr Bytes(const char (&text)[N]) noexcept { std::copy_n(text, N - 1, data.begin()); }
    // The view spans every stored byte, inner zeros included; within and zip_mimetype compare
    // against it.
    constexpr std::string_view view() const noexcept { return {data.data(), data.size()}; }
};

using Matcher = bool (*)(std::string_view) noexcept;

// A loop over the constant pattern, which the compiler unrolls; a comparison of views would call
// memcmp for every signature.
template <Bytes P, std::size_t Offset = 0>
constexpr bool at(std::string_view b) noexcept {
    // Input that is too short fails instead of being read past its end: at<"DICM", 128> needs at
    // least 132 bytes.
    if (b.size() < Offset + P.data.size()) return false;
    // Compares byte by byte from Offset, and the first difference ends the test.
    for (std::size_t i = 0; i < P.data.size(); ++i) {
        if (b[Offset + i] != P.data[i]) return false;
    }
    return true;
}

// A fold with && over the matchers, so the first failing matcher stops the rest.
template <Matcher... Ms>
constexpr bool all(std::string_view b) noexcept {
    return (Ms(b) && ...);
}

// A fold with ||, true as soon as one alternative matches, as with the two GIF headers.
template <Matcher... Ms>
constexpr bool any(std::string_view b) noexcept {
    return (Ms(b) || ...);
}

// Searches for the pattern anywhere in the first Limit bytes; substr leaves shorter input whole,
// so a 30-byte input is searched in full.
template <Bytes P, std::size_t Limit>
constexpr bool within(std::string_view b) noexcept {
    return b.substr(0, Limit).find(P.view()) != std::string_view::npos;
}

// ISO base media files (MP4, QuickTime, HEIF, …) name their kind in the major brand of the
// leading "ftyp" box.
template <Bytes Brand>
constexpr bool brand(std::string_view b) noexcept {
    // Needs "ftyp" at byte 4 and the brand at byte 8; a three-byte brand such as "3gp" accepts any
    // fourth byte, because at compares only the pattern's own length.
    return at<"ftyp", 4>(b) && at<Brand, 8>(b);
}

// Little-endian: byte i is the low half and byte i + 1 the high half, so 0x1E 0x00 reads as 30.
// The caller must make sure both bytes exist.
constexpr std::uint32_t le16(std::string_view b, std::size_t i) noexcept {
    return static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
}

// Two little-endian halves: bytes 0x10 0x00 0x01 0x00 read as 0x00010010.
constexpr std::uint32_t le32(std::string_view b, std::size_t i) noexcept {
    return le16(b, i) | le16(b, i + 2) << 16;
}

// One local entry of a ZIP archive, as zip_entry reads it from a header offset.
struct ZipEntry {
    std::string_view name;
    std::string_view data;  // empty when the size follows the data instead of the header
    std::size_t next;       // where the next local header may start
};

// Marks a local header; used both to check an entry and to search for the next one.
constexpr std::string_view kZipLocal = "PK\x03\x04";

constexpr std::optional<ZipEntry> zip_entry(std::string_view b, std::size_t offset) noexcept {
    // The fixed part of a local header, which comes before the name and the extra field.
    constexpr std::size_t kHeader = 30;
    // Flag bit 3 means the sizes follow the data rather than sitting in the header.
    constexpr std::uint32_t kSizeAfterData = 1u << 3;
    // Requires the whole fixed header before any field is read, which keeps every le16 and le32
    // read below inside b.
    if (b.size() < offset + kHeader || b.substr(offset, kZipLocal.size()) != kZipLocal) {
        return std::nullopt;
    }
    const std::size_t name_start = offset + kHeader;
    // Name length is at byte 26 and extra-field length at byte 28; the data starts after both, so
    // a header at 0 with an 8-byte name and no extra field has its data at 38.
    const std::size_t name_length = le16(b, offset + 26);
    const std::size_t data_start = name_start + name_length + le16(b, offset + 28);
    // A name or extra field that runs past the end gives no entry.
    if (b.size() < data_start) return std::nullopt;
    const std::string_view name = b.substr(name_start, name_length);
    // Without sizes the data has no known end, so the next header is searched for from data_start;
    // the result is npos if there is none.
    if (le16(b, offset + 6) & kSizeAfterData) {
        return ZipEntry{name, {}, b.find(kZipLocal, data_start)};
    }
    // Size at byte 18; the check below subtracts rather than adds, so a huge size cannot overflow
    // the sum.
    const std::size_t size = le32(b, offset + 18);
    // Data that runs past the end still yields the name, but with no data and no next entry.
    if (b.size() - data_start < size) return ZipEntry{name, {}, std::string_view::npos};
    return ZipEntry{name, b.substr(data_start, size), data_start + size};
}

// EPUB, OpenDocument and OpenRaster files begin with a stored entry "mimetype" naming the kind.
template <Bytes Type>
constexpr bool zip_mimetype(std::string_view b) noexcept {
    // Only the first entry counts, and its bytes must equal the type exactly; a compressed
    // mimetype entry, or one whose size follows its data, never matches.
    const auto first = zip_entry(b, 0);
    return first && first->name == "mimetype" && first->data == Type.view();
}

// Office Open XML files keep their parts under a folder named after the application.
template <Bytes Folder>
constexpr bool ooxml(std::string_view b) noexcept {
    // At most 64 entries are walked, which bounds the work on archives where the folder comes late
    // or never.
    constexpr int kEntriesLooked = 64;
    std::size_t offset = 0;
    for (int i = 0; i < kEntriesLooked && offset < b.size(); ++i) {
        const auto entry = zip_entry(b, offset);
        // An entry that cannot be read ends the search without a match.
        if (!entry) return false;
        if (entry->name.starts_with(Folder.view())) return true;
        // A next value of npos, from truncated data or no further header, ends the loop through
        // the offset test.
        offset = entry->next;
    }
    return false;
}

// Used only to skip leading space; any other byte, a byte-order mark included, stops the skip, and
// such input then fails every opener.
constexpr bool is_html_space(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// ASCII only: bytes outside a–z, including those above 127, stay as they are, so the upper-case
// openers match input in any letter case.
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// An opener counts only when a space or ">" ends it, so "<B" is the tag b and not "<BUTTON".
constexpr bool html(std::string_view b) noexcept {
    // Stored in upper case because the comparison uppercases only the input.
    constexpr std::array<std::string_view, 17> kOpeners{"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};
    // Index of the first non-space byte, or b.size() when every byte is a space, which leaves rest
    // empty so that nothing matches.
    const std::size_t start = std::find_if_not(b.begin(), b.end(), is_html_space) - b.begin();
    const std::string_view rest = b.substr(start);
    return std::ranges::any_of(kOpeners, [rest](std::string_view opener) {
        // rest must be longer than the opener so that the following byte can be read: "<html>"
        // matches through "<HTML", but a bare "<html" at the end of the input does not.
        return rest.size() > opener.size() &&
               std::ranges::equal(rest.substr(0, opener.size()), opener,
                                  [](char a, char o) { return ascii_upper(a) == o; }) &&
               (rest[opener.size()] == ' ' || rest[opener.size()] == '>');
    });
}

// One known format: its content type and the test of its signature. As template arguments the
// tests are direct calls that the compiler can inline into one pass over the table.
template <Bytes Type, Matcher Matches>
struct Sig {
    // The view points into the template parameter object, which has static storage duration, so it
    // stays valid after the call.
    static constexpr std::string_view type() noexcept { return Type.view(); }
    static constexpr bool matches(std::string_view b) noexcept { return Matches(b); }
};

// The signatures are tried in the order they are written.
template <typename... Signatures>
struct FirstMatch {
    static constexpr std::optional<std::string_view> of(std::string_view b) noexcept {
        std::optional<std::string_view> found;
        // Each term calls matches; on success the comma expression stores the type and yields
        // true, and || stops the fold there. Input starting "OggS" with "OpusHead" at byte 28
        // therefore gets audio/opus and never reaches audio/ogg.
        static_cast<void>(((Signatures::matches(b) && (found = Signatures::type(), true)) || ...));
        // Empty when every signature fails, which is always the case for empty input.
        return found;
    }
};

// The first match wins, so a format whose signature extends another's comes before it.
using Signatures = FirstMatch<
    // images
    Sig<"image/jpeg", at<"\xFF\xD8\xFF">>,
    Sig<"image/jp2", at<"\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A">>,
    Sig<"image/jxl", any<at<"\xFF\x0A">, at<"\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A">>>,
    Sig<"image/png", at<"\x89PNG\r\n\x1A\n">>, Sig<"image/gif", any<at<"GIF87a">, at<"GIF89a">>>,
    Sig<"image/webp", all<at<"RIFF">, at<"WEBP", 8>>>,
    Sig<"image/x-canon-cr2", at<"II*\x00\x10\x00\x00\x00"
                                "CR">>,
    Sig<"image/tiff", any<at<"II*\x00">, at<"MM\x00*">>>, Sig<"image/bmp", at<"BM">>,
    Sig<"image/vnd.ms-photo", at<"II\xBC">>, Sig<"image/vnd.adobe.photoshop", at<"8BPS">>,
    Sig<"image/heif", any<brand<"heic">, brand<"heix">, brand<"hevc">, brand<"hevx">, brand<"mif1">,
                          brand<"msf1">>>,
    Sig<"image/avif", any<brand<"avif">, brand<"avis">>>,
    Sig<"image/vnd.microsoft.icon", at<"\x00\x00\x01\x00">>,
    Sig<"image/openraster", zip_mimetype<"image/openraster">>,
    Sig<"image/vnd.djvu", all<at<"AT&TFORM">, any<at<"DJVU", 12>, at<"DJVM", 12>, at<"DJVI", 12>>>>,
    Sig<"image/x-exr", at<"\x76\x2F\x31\x01">>, Sig<"image/qoi", at<"qoif">>,
    Sig<"image/x-xcf", at<"gimp xcf ">>,
    // video
    Sig<"video/mp4",
        any<brand<"isom">, brand<"iso2">, brand<"iso4">, brand<"iso5">, brand<"iso6">,
            brand<"mp41">, brand<"mp42">, brand<"mp71">, brand<"avc1">, brand<"dash">,
            brand<"mmp4">, brand<"MSNV">, brand<"NDAS">, brand<"F4V ">, brand<"F4P ">>>,
    Sig<"video/x-m4v", brand<"M4V ">>, Sig<"video/quicktime", brand<"qt  ">>,
    Sig<"video/3gpp", brand<"3gp">>, Sig<"video/3gpp2", brand<"3g2">>,
    Sig<"video/webm", all<at<"\x1A\x45\xDF\xA3">, within<"webm", 64>>>,
    Sig<"video/x-matroska", all<at<"\x1A\x45\xDF\xA3">, within<"matroska", 64>>>,
    Sig<"video/x-msvideo", all<at<"RIFF">, at<"AVI ", 8>>>,
    Sig<"video/x-ms-asf", at<"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C">>,
    Sig<"video/mpeg", any<at<"\x00\x00\x01\xBA">, at<"\x00\x00\x01\xB3">>>,
    Sig<"video/x-flv", at<"FLV\x01">>,
    // audio
    Sig<"audio/midi", at<"MThd">>,
    Sig<"audio/mpeg", any<at<"ID3">, at<"\xFF\xFB">, at<"\xFF\xF3">, at<"\xFF\xF2">>>,
    Sig<"audio/aac", any<at<"\xFF\xF1">, at<"\xFF\xF9">>>,
    Sig<"audio/mp4", any<brand<"M4A ">, brand<"M4B ">>>,
    Sig<"audio/opus", all<at<"OggS">, at<"OpusHead", 28>>>, Sig<"audio/ogg", at<"OggS">>,
    Sig<"audio/x-flac", at<"fLaC">>, Sig<"audio/x-wav", all<at<"RIFF">, at<"WAVE", 8>>>,
    Sig<"audio/amr", at<"#!AMR">>,
    Sig<"audio/x-aiff", all<at<"FORM">, any<at<"AIFF", 8>, at<"AIFC", 8>>>>,
    Sig<"audio/x-dsf", at<"DSD ">>, Sig<"audio/x-ape", at<"MAC ">>,
    Sig<"audio/wavpack", at<"wvpk">>,
    // fonts
    Sig<"font/woff", at<"wOFF">>, Sig<"font/woff2", at<"wOF2">>,
    Sig<"font/ttf", at<"\x00\x01\x00\x00\x00">>, Sig<"font/otf", at<"OTTO">>,
    Sig<"font/collection", at<"ttcf">>,
    Sig<"application/vnd.ms-fontobject",
        all<at<"LP", 34>,
            any<at<"\x00\x00\x01\x00", 8>, at<"\x01\x00\x02\x00", 8>, at<"\x02\x00\x02\x00", 8>>>>,
    // documents
    Sig<"application/pdf", at<"%PDF-">>, Sig<"application/postscript", at<"%!">>,
    Sig<"application/rtf", at<"{\\rtf">>,
    Sig<"application/epub+zip", zip_mimetype<"application/epub+zip">>,
    Sig<"application/vnd.oasis.opendocument.text",
        zip_mimetype<"application/vnd.oasis.opendocument.text">>,
    Sig<"application/vnd.oasis.opendocument.spreadsheet",
        zip_mimetype<"application/vnd.oasis.opendocument.spreadsheet">>,
    Sig<"application/vnd.oasis.opendocument.presentation",
        zip_mimetype<"application/vnd.oasis.opendocument.presentation">>,
    Sig<"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ooxml<"word/">>,
    Sig<"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ooxml<"xl/">>,
    Sig<"application/vnd.openxmlformats-officedocument.presentationml.presentation", ooxml<"ppt/">>,
    Sig<"application/x-ole-storage", at<"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1">>,
    Sig<"application/vnd.sqlite3", at<"SQLite format 3\x00">>,
    Sig<"application/dicom", at<"DICM", 128>>,
    // archives
    Sig<"application/zip", any<at<"PK\x03\x04">, at<"PK\x05\x06">, at<"PK\x07\x08">>>,
    Sig<"application/x-tar", at<"ustar", 257>>,
    Sig<"application/vnd.rar", any<at<"Rar!\x1A\x07\x00">, at<"Rar!\x1A\x07\x01\x00">>>,
    Sig<"application/gzip", at<"\x1F\x8B\x08">>, Sig<"application/x-bzip2", at<"BZh">>,
    Sig<"application/x-7z-compressed", at<"7z\xBC\xAF\x27\x1C">>,
    Sig<"application/x-xz", at<"\xFD"
                               "7zXZ\x00">>,
    Sig<"application/zstd", at<"\x28\xB5\x2F\xFD">>,
    Sig<"application/x-lz4", at<"\x04\x22\x4D\x18">>, Sig<"application/x-lzip", at<"LZIP">>,
    Sig<"application/x-compress", any<at<"\x1F\xA0">, at<"\x1F\x9D">>>,
    Sig<"application/x-cpio", any<at<"070701">, at<"070702">, at<"070707">>>,
    Sig<"application/vnd.ms-cab-compressed", any<at<"MSCF\x00\x00\x00\x00">, at<"ISc(">>>,
    Sig<"application/vnd.debian.binary-package", at<"!<arch>\ndebian-binary">>,
    Sig<"application/x-unix-archive", at<"!<arch>\n">>,
    Sig<"application/x-rpm", at<"\xED\xAB\xEE\xDB">>, Sig<"application/x-par2", at<"PAR2\x00PKT">>,
    Sig<"application/x-google-chrome-extension", at<"Cr24">>,
    Sig<"application/x-nintendo-nes-rom", at<"NES\x1A">>,
    Sig<"application/x-shockwave-flash", any<at<"CWS">, at<"FWS">, at<"ZWS">>>,
    // executables and byte code
    Sig<"application/wasm", at<"\x00"
                               "asm">>,
    Sig<"application/x-executable", at<"\x7F"
                                       "ELF">>,
    Sig<"application/vnd.microsoft.portable-executable", at<"MZ">>,
    Sig<"application/java-vm", at<"\xCA\xFE\xBA\xBE">>,
    Sig<"application/x-mach-binary", any<at<"\xFE\xED\xFA\xCE">, at<"\xFE\xED\xFA\xCF">,
                                         at<"\xCE\xFA\xED\xFE">, at<"\xCF\xFA\xED\xFE">>>,
    Sig<"application/vnd.android.dex", all<at<"dex\n">, at<"\x00", 7>>>,
    Sig<"application/x-llvm", at<"BC\xC0\xDE">>,
    // text
    Sig<"text/html", html>, Sig<"text/xml", at<"<?xml">>, Sig<"text/x-shellscript", at<"#!">>>;

}  // namespace

std::string_view content_type_by_extension(std::string_view path) noexcept {
    // The last dot anywhere in the path is used, not only one in the last segment: "/v1.2/page"
    // gives "2/page", which finds nothing.
    const std::size_t dot = path.rfind('.');
    // Without a dot the whole path is compared, and it matches only when the path itself equals a
    // listed extension, such as "css".
    const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    const auto* found = std::ranges::find(kExtensions, extension, &Extension::extension);
    // Unknown extensions, missing ones and a trailing dot all give text/html; "/app.js" gives
    // text/javascript.
    return found == kExtensions.end() ? kHtml : found->type;
}

std::optional<std::string_view> sniff_content_type(std::string_view bytes) noexcept {
    // Table order decides between overlapping formats: a Debian package also starts with the plain
    // ar header, and it is listed first so that it gets its own type.
    return Signatures::of(bytes);
}

}  // namespace mz::assets
