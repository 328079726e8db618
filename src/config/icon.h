// The default icon of the application's windows, decoded at build time from icons/32x32.png.
#pragma once

#include <array>
#include <cstdint>

namespace config {

inline constexpr int WINDOW_ICON_SIZE = 32;
// 32 by 32 pixels, 8-bit RGBA, alpha not premultiplied, rows from the top.
extern const std::array<uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> DEFAULT_WINDOW_ICON;

}  // namespace config
