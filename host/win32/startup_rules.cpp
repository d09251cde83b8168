/*
 * Pure calculations that keep no state: pixel scaling in 64-bit integers, a one-pass UTF-16
 * decoder that re-encodes each code point as UTF-8, and a theme choice that passes "unknown"
 * through.
 */
#include "startup_rules.h"

namespace winhost {

WindowRect scaledWindowRect(unsigned dpi, int x, int y, int width, int height) {
    // Signed, so that a negative coordinate stays negative in the product; at 144 DPI a width of
    // 1280 gives 1280 * 144 / 96 = 1920.
    const std::int64_t scale = dpi == 0 ? 96 : dpi;
    // Integer products divided once: exact, and truncated toward zero like a
    // cast of the real product would be.
    const auto scaled = [scale](int v) { return static_cast<int>(static_cast<std::int64_t>(v) * scale / 96); };
    return {scaled(x), scaled(y), scaled(width), scaled(height)};
}

WindowRect mainWindowRect(unsigned dpi) {
    return scaledWindowRect(dpi, kWindowOriginX, kWindowOriginY, kWindowWidth, kWindowHeight);
}

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is the worst case, since a surrogate pair turns two units into four
    // bytes.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size()) return {};
            const std::uint32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return {};
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half, which the next pass would otherwise reject as unpaired.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return {};
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme) {
    if (!appsUseLightTheme) return std::nullopt;
    // Any nonzero value counts as light.
    return *appsUseLightTheme == 0;
}

}  // namespace winhost
