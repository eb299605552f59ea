/*
 * Tests the two ways a content type is chosen: by file-name extension through a table, and by
 * sniffing the leading bytes for a known signature. The extension cases show that matching is
 * case-sensitive and that anything not in the table, including the empty path, falls back to
 * text/html. The sniff cases cover each recognised signature, pairs where the more specific format
 * must win over a broader one sharing its start, and text that must never be called a page.
 */
#include "assets/content_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mz::assets {
namespace {

struct ExtensionCase {
    std::string_view path;
    std::string_view type;
};

TEST(ContentTypeByExtension, FollowsTheTable) {
    const ExtensionCase cases[] = {
        {"index.html", "text/html"},
        {"assets/index-BQWE1sM6.js", "text/javascript"},
        {"worker.mjs", "text/javascript"},
        {"assets/index-EITrelrq.css", "text/css"},
        {"a.less", "text/css"},
        {"a.sass", "text/css"},
        {"a.styl", "text/css"},
        {"data.csv", "text/csv"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"a.json", "application/json"},
        {"a.jsonld", "application/ld+json"},
        {"clip.mp4", "video/mp4"},
        {"letter.rtf", "application/rtf"},
        {"logo.svg", "image/svg+xml"},
        {"notes.txt", "text/plain"},
        {"blob.bin", "application/octet-stream"},
        {"archive.tar.gz", "text/html"},
        {"anfragen", "text/html"},
        {"js", "text/javascript"},  // no "." makes the whole path the extension
        {"APP.JS", "text/html"},
        {"v1.2/readme", "text/html"},
        {"", "text/html"},
    };
    for (const ExtensionCase& c : cases) {
        EXPECT_EQ(content_type_by_extension(c.path), c.type) << c.path;
    }
}

// Builds one ZIP local file header with its data stored uncompressed, so the sniffer can read an
// entry's name and contents directly from the bytes.
std::string zip_entry(std::string_view name, std::string_view data) {
    std::string out("PK\x03\x04", 4);
    out += std::string(14, '\0');  // version, flags, method (stored), time, date, crc
    // Writes a 32-bit value least significant byte first, as ZIP headers require.
    const auto le32 = [&](std::size_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // Compressed and uncompressed sizes are equal because the method is "stored".
    le32(data.size());
    le32(data.size());
    // The name length is 16 bits, low byte first; only the low byte is set, so names must be
    // shorter than 256 characters.
    out.push_back(static_cast<char>(name.size()));
    out.push_back('\0');
    // Extra-field length zero, so the name is followed straight by the data.
    out += std::string(2, '\0');
    out += name;
    out += data;
    return out;
}

struct SniffCase {
    const char* what;
    std::string bytes;
    std::optional<std::string_view> type;
};

TEST(SniffContentType, RecognisesSignatures) {
    using namespace std::string_literals;
    // The s suffix makes a std::string literal, which keeps embedded NUL bytes; a plain literal
    // would stop at the first "\0". The pairs named "before" show that a signature sharing its
    // start with a broader one must win, as in cr2 over tiff and deb over ar. "<b>" counts as HTML
    // while "<button>" and a bare "<a" do not, so a known tag name must be followed by a
    // terminator. The tar case puts its magic at offset 257 of the header, after 257 zero bytes.
    // For ZIP-based formats, the mimetype entry's data or the name of the entry after
    // [Content_Types].xml decides the type.
    const SniffCase cases[] = {
        {"doctype", "<!DOCTYPE html>\r\n<html lang=\"en\">", "text/html"},
        {"doctype lower case after white space", " \t\r\n\f<!doctype HTML >", "text/html"},
        {"html tag", "<html><body>", "text/html"},
        {"bold", "<b>bold</b>", "text/html"},
        {"paragraph", "<P class=x>", "text/html"},
        {"comment", "<!-- note -->", "text/html"},
        {"opener needs a terminator", "<button>", std::nullopt},
        {"opener at the very end", "<a", std::nullopt},
        {"xml", "<?xml version=\"1.0\"?><svg/>", "text/xml"},
        {"shell script", "#!/bin/sh\necho", "text/x-shellscript"},
        {"amr is no script", "#!AMR\n", "audio/amr"},
        {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"gif", "GIF89a\x01\0", "image/gif"},
        {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"wav", "RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav"},
        {"cr2 before tiff", "II*\0\x10\0\0\0CR\x02\0"s, "image/x-canon-cr2"},
        {"tiff", "II*\0\x08\0\0\0"s, "image/tiff"},
        {"ico", "\0\0\x01\0\x01\0"s, "image/vnd.microsoft.icon"},
        {"mp4",
         "\0\0\0\x20"
         "ftypisom\0\0\x02\0"s,
         "video/mp4"},
        {"heif",
         "\0\0\0\x18"
         "ftypheic"s,
         "image/heif"},
        {"m4a",
         "\0\0\0\x20"
         "ftypM4A "s,
         "audio/mp4"},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "video/x-matroska"},
        {"opus", "OggS\0\x02"s + std::string(22, '\0') + "OpusHead", "audio/opus"},
        {"ogg", "OggS\0\x02"s + std::string(22, '\0') + "\x01vorbis", "audio/ogg"},
        {"mp3", "ID3\x03\0", "audio/mpeg"},
        {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        {"ttf", "\0\x01\0\0\0\x10"s, "font/ttf"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"rtf", "{\\rtf1\\ansi", "application/rtf"},
        {"gzip", "\x1F\x8B\x08\0"s, "application/gzip"},
        {"tar",
         std::string(257, '\0') + "ustar\x00"
                                  "00",
         "application/x-tar"},
        {"zip", zip_entry("readme.txt", "hello"), "application/zip"},
        {"epub", zip_entry("mimetype", "application/epub+zip"), "application/epub+zip"},
        {"odt", zip_entry("mimetype", "application/vnd.oasis.opendocument.text"),
         "application/vnd.oasis.opendocument.text"},
        {"docx",
         zip_entry("[Content_Types].xml", "<Types/>") + zip_entry("word/document.xml", "<w/>"),
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx",
         zip_entry("[Content_Types].xml", "<Types/>") + zip_entry("xl/workbook.xml", "<x/>"),
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ole", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0"s, "application/x-ole-storage"},
        {"sqlite", "SQLite format 3\0\x10\0"s, "application/vnd.sqlite3"},
        {"deb before ar", "!<arch>\ndebian-binary   ", "application/vnd.debian.binary-package"},
        {"ar", "!<arch>\nlibfoo.o/       ", "application/x-unix-archive"},
        {"elf",
         "\x7F"
         "ELF\x02\x01\x01"s,
         "application/x-executable"},
        {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"pe", "MZ\x90\0"s, "application/vnd.microsoft.portable-executable"},
        {"dex", "dex\n035\0"s, "application/vnd.android.dex"},
        {"empty", "", std::nullopt},
        {"plain words", "Medlune Zadovi 0.2.7", std::nullopt},
    };
    // Each case is tagged with its description, so a failure names the signature that went wrong.
    for (const SniffCase& c : cases) EXPECT_EQ(sniff_content_type(c.bytes), c.type) << c.what;
}

// What a bundler writes at the start of scripts and style sheets must never look like a page.
TEST(SniffContentType, NeverCallsScriptsOrStyleSheetsHtml) {
    // Several of these begin with a tag name such as html, body, a or b, but follow it with "{" or
    // "," rather than a terminator.
    const char* const starts[] = {
        "import{a as b}from\"./index-BQWE1sM6.js\";",
        "(function(){const r=document.createElement(\"link\").relList;",
        "const s=\"0.2.7\",l=\"Medlune Zadovi\";",
        "\"use strict\";var a=1;",
        "/*! license */\n!function(){}();",
        ":root{color-scheme:light dark;font-family:system-ui,sans-serif}",
        "*,:before,:after{box-sizing:border-box}",
        "@charset \"UTF-8\";body{margin:0}",
        "@import url(x.css);",
        "html{line-height:1.15}",
        "body{margin:0}",
        "a{color:inherit}",
        "b,strong{font-weight:bolder}",
    };
    for (const char* start : starts) {
        // Only text/html is ruled out; no type or any other type passes.
        EXPECT_NE(sniff_content_type(start), std::optional<std::string_view>("text/html")) << start;
    }
}

}  // namespace
}  // namespace mz::assets
