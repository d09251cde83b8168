#pragma once

// The decisions of the Windows start-up that need no Windows: the main
// window's first rectangle, the UTF-16 to UTF-8 conversion of arguments and
// the title bar's theme. Standard C++ only, so that they are tested on every
// system; host_win32.cpp applies them to real windows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace winhost {

// The window's outer rectangle (frame included) in device pixels.
struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowRect &) const = default;
};

// The first rectangle of the main window: origin (10, 10) and 1280 by 720
// logical pixels scaled by the monitor's DPI / 96, each product truncated
// toward zero (120 DPI puts the origin at 12, not 13). A DPI of 0 (unknown)
// counts as 96.
inline constexpr int kWindowOriginX = 10;
inline constexpr int kWindowOriginY = 10;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 720;
WindowRect mainWindowRect(unsigned dpi);
WindowRect scaledWindowRect(unsigned dpi, int x, int y, int width, int height);

// UTF-16 to UTF-8; a surrogate that does not pair makes the whole text
// invalid, and an invalid or empty text gives an empty result.
std::string WideToUtf8(std::u16string_view text);

// Whether the title bar should be dark, from the "AppsUseLightTheme" value of
// the user's theme settings: none when the value could not be read (the
// frame is then left as the system draws it).
std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme);

}  // namespace winhost
