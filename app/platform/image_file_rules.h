#pragma once

// Standard C++ only: the Windows clipboard reader includes it.

#include <cstdint>
#include <string_view>

// What an image file handed to the QR decoding may be: a picture, not a
// video or an archive that would be read whole and keep the window busy.
inline constexpr std::uint64_t kMaxImageFileBytes = 64ull * 1024 * 1024;
// Decoded size: a 4000 by 3000 screenshot passes with room to spare.
inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

// Whether the path ends, in any case, with the extension of an image kind
// the decoder reads.
template <typename Char>
bool looksLikeImagePath(std::basic_string_view<Char> path) {
    constexpr std::string_view kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".webp", ".tif", ".tiff"};
    for (const std::string_view ext : kExtensions) {
        if (path.size() < ext.size()) continue;
        const auto tail = path.substr(path.size() - ext.size());
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            auto c = static_cast<std::uint32_t>(tail[i]);
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            same = c == static_cast<unsigned char>(ext[i]);
        }
        if (same) return true;
    }
    return false;
}
