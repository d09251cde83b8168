// A small Windows program that runs the detection of the desktop chat
// applications (app/platform/win32/desktop_share_win32.cpp) for
// scripts/win32-wine-test, which plants installs in wine's prefix: a line per
// application found, in the order found, then "found=N".

#include "platform/desktop_share_os.h"

#include <cstdio>
#include <string>

#include <windows.h>

namespace {

std::string utf8(const std::u16string &text) {
    if (text.empty()) return {};
    const auto *wide = reinterpret_cast<const wchar_t *>(text.data());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide, int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string joined(const std::vector<std::u16string> &texts) {
    std::string out;
    for (const std::u16string &text : texts) out += (out.empty() ? "" : ",") + utf8(text);
    return out;
}

}  // namespace

int wmain() {
    const std::vector<WindowsShareApp> apps = Win32Share::detectWindowsShareApps();
    for (const WindowsShareApp &app : apps)
        std::printf("%s|%s|%s|%s|%s\n", utf8(app.key).c_str(), utf8(app.label).c_str(), utf8(app.exePath).c_str(),
                    joined(app.exeNames).c_str(), joined(app.windowTitleKeywords).c_str());
    std::printf("found=%zu\n", apps.size());
    std::fflush(stdout);
    return 0;
}
