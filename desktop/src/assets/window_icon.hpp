#pragma once

namespace morvane::desktop::assets {

// The default icon of every window: 32 × 32 pixels of 8-bit RGBA, made from the icon's SVG
// when the program is built.
inline constexpr int window_icon_size = 32;
extern const unsigned char window_icon_rgba[window_icon_size * window_icon_size * 4];

}  // namespace morvane::desktop::assets
