#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The main window's default icon: the pixels of the executable's 32 × 32 icon image, 8 bits per
// channel in the order red, green, blue, alpha (not premultiplied), rows from top to bottom with
// no padding. Generated at build time from icons/32x32.png. Read-only; any thread.
namespace mz::icon {

inline constexpr int kWindowIconWidth = 32;
inline constexpr int kWindowIconHeight = 32;
inline constexpr std::size_t kWindowIconBytes = 4096;
static_assert(kWindowIconBytes == std::size_t{kWindowIconWidth} * kWindowIconHeight * 4);

extern const std::array<std::uint8_t, kWindowIconBytes> kWindowIcon;

}  // namespace mz::icon
