#include "icon/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gobject.hpp"
#include "support/files.hpp"

namespace {

const std::string kIconPng = std::string(MZ_TEST_SOURCE_DIR) + "/icons/32x32.png";
const std::string kIconIco = std::string(MZ_TEST_SOURCE_DIR) + "/icons/icon.ico";

std::vector<std::uint8_t> read_file(const std::string& path) {
    const std::string bytes = mz::testing::read_file(path);
    return {bytes.begin(), bytes.end()};
}

unsigned little_endian(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
    unsigned value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes.at(at + i);
    return value;
}

// Decoded by a different library than the build's converter, so a fault in either shows.
TEST(WindowIcon, HoldsThePixelsOfTheIconPngAsStraightRgbaRows) {
    static_assert(sizeof(mz::icon::kWindowIcon) == 4096);
    ASSERT_EQ(mz::icon::kWindowIcon.size(), 4096u);

    mz::platform::GErrorRef error;
    const auto pixbuf = mz::platform::GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file(kIconPng.c_str(), mz::platform::ErrorOut(error)));
    ASSERT_TRUE(pixbuf) << (error ? error->message : "no pixbuf");
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf.get()), mz::icon::kWindowIconWidth);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf.get()), mz::icon::kWindowIconHeight);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf.get()), 4);
    ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf.get()), 8);

    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    const int row_bytes = mz::icon::kWindowIconWidth * 4;
    for (int y = 0; y < mz::icon::kWindowIconHeight; ++y) {
        for (int x = 0; x < row_bytes; ++x) {
            ASSERT_EQ(mz::icon::kWindowIcon[y * row_bytes + x], pixels[y * stride + x])
                << "row " << y << ", byte " << x;
        }
    }
}

// The drawing sits on a transparent background: a blank or flattened icon would still match
// its own PNG, so look at a corner and at the middle of the plus.
TEST(WindowIcon, IsOpaqueInTheMiddleAndTransparentInTheCorner) {
    const auto alpha = [](int x, int y) {
        return mz::icon::kWindowIcon[(y * mz::icon::kWindowIconWidth + x) * 4 + 3];
    };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
}

// The window shows the same picture as the executable: the first image of the Windows icon is
// the very PNG the window icon comes from, and the images follow in the order Windows expects.
TEST(WindowIcon, IsTheFirstImageOfTheWindowsIcon) {
    const std::vector<std::uint8_t> ico = read_file(kIconIco);
    const std::vector<std::uint8_t> png = read_file(kIconPng);
    ASSERT_GE(ico.size(), 6u);
    ASSERT_EQ(little_endian(ico, 0, 2), 0u);  // reserved
    ASSERT_EQ(little_endian(ico, 2, 2), 1u);  // icon, not cursor

    const std::vector<unsigned> sizes{32, 16, 24, 48, 64, 256};
    ASSERT_EQ(little_endian(ico, 4, 2), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t entry = 6 + 16 * i;
        SCOPED_TRACE("image " + std::to_string(i));
        // A 256 pixel side is stored as 0 in the one-byte fields.
        EXPECT_EQ(ico.at(entry), sizes[i] % 256);
        EXPECT_EQ(ico.at(entry + 1), sizes[i] % 256);
        EXPECT_EQ(little_endian(ico, entry + 6, 2), 32u);  // bits per pixel
        const unsigned length = little_endian(ico, entry + 8, 4);
        const unsigned offset = little_endian(ico, entry + 12, 4);
        ASSERT_LE(std::size_t{offset} + length, ico.size());
        const std::vector<std::uint8_t> image(ico.begin() + offset, ico.begin() + offset + length);
        const std::vector<std::uint8_t> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        ASSERT_GE(image.size(), png_signature.size());
        EXPECT_TRUE(std::equal(png_signature.begin(), png_signature.end(), image.begin()));
        if (i == 0) {
            EXPECT_EQ(image, png);
        }
    }
}

}  // namespace
