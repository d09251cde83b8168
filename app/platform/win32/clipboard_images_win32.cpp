/*
 * Reads one image from the Windows clipboard as the bytes of an image file. A bitmap is tried
 * first and turned into file bytes by bmpFileFromDib; when there is none or it cannot be
 * converted, the first listed file that passes the path rule and can be read is returned
 * unchanged. The clipboard stays open across both attempts, because the handles it gives out
 * belong to it and must not be used after it is closed.
 */
#include "platform/clipboard_images_os.h"

#include "platform/dib_bitmap.h"
#include "platform/image_file_rules.h"

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

// Closes the clipboard on every way out, also when a step throws.
struct ClipboardOpen {
    bool open = OpenClipboard(nullptr) != 0;
    ~ClipboardOpen() {
        if (open) CloseClipboard();
    }
};

// `data` is initialized from `handle`, so the two members must stay in this order.
struct GlobalLockGuard {
    HGLOBAL handle;
    void *data = GlobalLock(handle);
    ~GlobalLockGuard() {
        if (data) GlobalUnlock(handle);
    }
};

std::optional<std::vector<std::uint8_t>> readDib() {
    HANDLE handle = GetClipboardData(CF_DIB);
    if (!handle) return std::nullopt;
    GlobalLockGuard lock{static_cast<HGLOBAL>(handle)};
    if (!lock.data) return std::nullopt;
    // The block can be larger than what was asked for when it was allocated, so this is an upper
    // bound for the bitmap.
    const SIZE_T size = GlobalSize(lock.handle);
    if (size < 1) return std::nullopt;
    std::vector<std::uint8_t> file = bmpFileFromDib(static_cast<const std::uint8_t *>(lock.data), size);
    if (file.empty()) return std::nullopt;
    return file;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path &path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaxImageFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(size))) return std::nullopt;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readDroppedFile() {
    HANDLE handle = GetClipboardData(CF_HDROP);
    if (!handle) return std::nullopt;
    HDROP drop = static_cast<HDROP>(handle);
    std::vector<wchar_t> buffer(261, L'\0');
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, buffer.data(), 260);
        if (length == 0) continue;
        const std::wstring_view path(buffer.data(), wcsnlen(buffer.data(), 260));
        if (!looksLikeImagePath(path)) continue;
        // A file that is too large or unreadable does not end the search; the next one is tried.
        if (auto bytes = readWholeFile(std::filesystem::path(std::wstring(path)))) return bytes;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> readWin32ClipboardImage() {
    ClipboardOpen clipboard;
    if (!clipboard.open) return std::nullopt;
    if (IsClipboardFormatAvailable(CF_DIB)) {
        if (auto bytes = readDib()) return bytes;
    }
    if (IsClipboardFormatAvailable(CF_HDROP)) return readDroppedFile();
    return std::nullopt;
}
