#pragma once

// Standard C++ only: the Windows clipboard reader implements it.

#include <cstdint>
#include <optional>
#include <vector>

#ifdef _WIN32
// The Windows clipboard's image as the bytes of an image file: its
// device-independent bitmap (CF_DIB) as a BMP file, else the first image file
// of a file list copied in the file explorer (CF_HDROP). None when the
// clipboard cannot be opened or holds neither.
std::optional<std::vector<std::uint8_t>> readWin32ClipboardImage();
#endif
