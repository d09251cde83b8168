#include "host_win32.h"

#include "startup_rules.h"

#include <cstdio>
#include <iostream>

#include <dwmapi.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

namespace winhost {
namespace {

// Older SDK headers lack these.
constexpr DWORD kDarkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr UINT kColorizationChanged = 0x0320;  // WM_DWMCOLORIZATIONCOLORCHANGED

std::optional<std::uint32_t> readAppsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void OpenDebugConsole() {
    if (!AllocConsole()) return;
    FILE *ignored = nullptr;
    if (freopen_s(&ignored, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&ignored, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

void PrepareProcess() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();
    // The result does not matter: a thread that already has an apartment
    // keeps it.
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

std::string WideToUtf8(const wchar_t *text) {
    if (!text) return {};
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");
    return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t *>(text)));
}

std::vector<std::string> EntryArgumentsUtf8() {
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments) return {};
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(WideToUtf8(arguments[i]));
    LocalFree(arguments);
    return out;
}

unsigned MonitorDpiAt(POINT point) {
    // GetDpiForMonitor lives in shcore.dll (Windows 8.1 and later): looked up
    // by name so that the program starts where it is missing.
    using GetDpiForMonitorFn = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
    HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        auto getDpi = reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0, y = 0;
        const bool ok = getDpi && SUCCEEDED(getDpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x > 0;
        FreeLibrary(shcore);
        if (ok) return x;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<unsigned>(dpi) : 96u;
}

void PlaceMainWindow(HWND window) {
    // The monitor is found by the logical origin, as the window would be
    // created there; the rectangle is the outer one, frame included.
    const WindowRect rect = mainWindowRect(MonitorDpiAt(POINT{kWindowOriginX, kWindowOriginY}));
    SetWindowPos(window, nullptr, rect.x, rect.y, rect.width, rect.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ApplyTitleBarTheme(HWND window) {
    const std::optional<bool> dark = darkTitleBar(readAppsUseLightTheme());
    if (!dark || !window) return;
    const BOOL value = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kDarkModeAttribute, &value, sizeof value);
}

bool HandleThemeMessage(HWND window, UINT message) {
    if (message != kColorizationChanged) return false;
    ApplyTitleBarTheme(window);
    return true;
}

}  // namespace winhost
