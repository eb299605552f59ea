/*
 * Table-driven checks of two pure helpers: extension_pattern turns a file extension into a glob
 * that matches its letters in either case, and split_default_path splits a suggested path into the
 * folder and the name a chooser starts with.
 */
#include "ops/dialog_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mz::ops {
namespace {

TEST(ExtensionPattern, LettersMatchEitherCase) {
    const struct {
        const char* extension;
        const char* pattern;
    } cases[] = {
        {"pem", "*.[pP][eE][mM]"},
        {".pem", "*.[pP][eE][mM]"},
        {"PDF", "*.[pP][dD][fF]"},
        {"7z", "*.7[zZ]"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"*", "*"},
        {"", "*"},
    };
    // Only letters become brackets: digits and dots stay, a leading dot is dropped, so ".pem" and
    // "pem" both give "*.[pP][eE][mM]", and both "*" and an empty extension give "*".
    for (const auto& c : cases) EXPECT_EQ(extension_pattern(c.extension), c.pattern) << c.extension;
}

TEST(SplitDefaultPath, FolderAndName) {
    const struct {
        const char* path;
        bool is_folder;
        std::optional<std::string> folder;
        std::optional<std::string> name;
    } cases[] = {
        {"export.pdf", false, std::nullopt, "export.pdf"},
        {"/home/u/export.pdf", false, "/home/u", "export.pdf"},
        {"/export.pdf", false, "/", "export.pdf"},
        {"/home/u/Dokumente", true, "/home/u/Dokumente", std::nullopt},
        {"/home/u/new/", false, "/home/u/new", std::nullopt},
        {"sub/export.pdf", false, "sub", "export.pdf"},
        {"", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The flag marks a path as a folder even without a trailing slash; a trailing slash gives
        // only a folder, "/export.pdf" keeps "/" as its folder, and an empty path gives neither
        // part.
        const StartPlace place = split_default_path(c.path, c.is_folder);
        EXPECT_EQ(place.folder, c.folder);
        EXPECT_EQ(place.name, c.name);
    }
}

}  // namespace
}  // namespace mz::ops
