// A small Windows program that runs the share sheet's Windows actions
// (app/platform/win32/desktop_share_win32.cpp) for scripts/win32-wine-test:
//   share_actions_helper actions   one line per case: the clipboard's file
//                                  list read back by another process, the
//                                  explorer's command line, a chat
//                                  application started or its window
//                                  brought to the front
// Every other run is a stand-in, in a copy of this program that the actions
// place where the case needs it (a WeChat.exe, an explorer.exe). A stand-in
// first appends its command line to "<its own path>.log", then plays its
// part:
//   --window TITLE [--minimised]   a top-level window with that title, shown
//                                  without being activated, until closed
//   --hold-clipboard               keeps the clipboard open until told
//   --paste                        prints what the clipboard holds
//   (anything else)                nothing more; ends with exit code 3
// The system's explorer.exe is wine's desktop and stays as it is: the
// explorer's stand-in is named through revealInExplorerWith.

#include "platform/desktop_share_os.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

namespace {

constexpr wchar_t kRoot[] = L"C:\\share test";
constexpr wchar_t kWeChat[] = L"C:\\share test\\Tencent\\WeChat\\WeChat.exe";
constexpr wchar_t kDecoy[] = L"C:\\share test\\Notes\\Notes.exe";
constexpr wchar_t kExplorer[] = L"C:\\share test\\shell\\explorer.exe";
constexpr wchar_t kHoldReady[] = L"Local\\ravo-share-hold-ready";
constexpr wchar_t kHoldRelease[] = L"Local\\ravo-share-hold-release";
constexpr wchar_t kWindowClass[] = L"RavoShareStandIn";
// What the sheet asks for WeChat (windows_share_rules.cpp's table).
const std::vector<std::u16string> kWeChatExeNames = {u"wechat.exe", u"weixin.exe"};
const std::vector<std::u16string> kWeChatKeywords = {u"微信", u"WeChat", u"Weixin"};

std::u16string u16(const std::wstring &text) { return std::u16string(text.begin(), text.end()); }

std::string utf8(const std::wstring &text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}
std::string utf8(const std::u16string &text) { return utf8(std::wstring(text.begin(), text.end())); }

void line(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::wstring selfPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

// Messages are handled while waiting: the windows of this thread must
// answer the system's activation messages.
void pump(DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    MSG message;
    do {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    } while (LONG(end - GetTickCount()) > 0);
}

// Polls `done` every 20 ms; the bound only ends a hang.
template <typename Done>
bool waitFor(Done done, DWORD boundMs = 20000) {
    const DWORD end = GetTickCount() + boundMs;
    while (!done()) {
        if (LONG(end - GetTickCount()) <= 0) return false;
        pump(20);
    }
    return true;
}

// ---- the stand-ins ----

void recordCommandLine() {
    const std::wstring log = selfPath() + L".log";
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = utf8(std::wstring(GetCommandLineW())) + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
}

LRESULT CALLBACK standInProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int standInWindow(const wchar_t *title, bool minimised) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = standInProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, kWindowClass, title, WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
    if (!window) return 1;
    // Shown as a chat application sits behind the client: not activated.
    ShowWindow(window, minimised ? SW_SHOWMINNOACTIVE : SW_SHOWNOACTIVATE);
    // Closed by the actions; the timer only ends a forgotten stand-in.
    SetTimer(window, 1, 60000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER) DestroyWindow(window);
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

int holdClipboard() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kHoldReady);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kHoldRelease);
    // Opened for a window, as a program that holds it does: wine lets a
    // second opener without a window in while the first has none either.
    HWND owner = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!ready || !release || !owner || !OpenClipboard(owner)) return 1;
    SetEvent(ready);
    WaitForSingleObject(release, 20000);
    CloseClipboard();
    return 0;
}

// The formats in the clipboard's order, then the file list as the shell
// reads it (DragQueryFileW) and the record's header.
int paste() {
    if (!OpenClipboard(nullptr)) {
        line("paste: clipboard not opened");
        return 1;
    }
    std::string formats;
    for (UINT format = EnumClipboardFormats(0); format; format = EnumClipboardFormats(format))
        formats += (formats.empty() ? "" : ",") + std::to_string(format);
    std::string text = "formats=" + formats;
    if (HANDLE data = GetClipboardData(CF_HDROP)) {
        const SIZE_T bytes = GlobalSize(data);
        if (const auto *record = static_cast<const unsigned char *>(GlobalLock(data))) {
            auto le32 = [&](std::size_t at) {
                std::uint32_t value = 0;
                std::memcpy(&value, record + at, 4);
                return value;
            };
            text += " header=" + std::to_string(le32(0)) + "," + std::to_string(le32(4)) + "," +
                    std::to_string(le32(8)) + "," + std::to_string(le32(12)) + "," + std::to_string(le32(16));
            // The record ends after the empty path that closes the list; the
            // memory block may be larger.
            std::size_t at = le32(0);
            bool emptyPath = true;
            while (at + 2 <= bytes) {
                const bool zero = record[at] == 0 && record[at + 1] == 0;
                at += 2;
                if (zero && emptyPath) break;
                emptyPath = zero;
            }
            text += " size=" + std::to_string(at);
            GlobalUnlock(data);
        }
        const UINT count = DragQueryFileW(static_cast<HDROP>(data), 0xFFFFFFFF, nullptr, 0);
        text += " files=";
        for (UINT i = 0; i < count; ++i) {
            wchar_t path[MAX_PATH] = {};
            DragQueryFileW(static_cast<HDROP>(data), i, path, MAX_PATH);
            text += "[" + utf8(std::wstring(path)) + "]";
        }
    }
    CloseClipboard();
    line(text);
    return 0;
}

// ---- the actions ----

// A copy of this program where a case needs it.
bool place(const std::wstring &path) {
    for (std::size_t slash = path.find(L'\\', 3); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1))
        CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
    DeleteFileW((path + L".log").c_str());
    return CopyFileW(selfPath().c_str(), path.c_str(), FALSE) != 0;
}

// The command lines a stand-in recorded, one per start.
std::vector<std::string> recorded(const std::wstring &path) {
    std::vector<std::string> lines;
    HANDLE file = CreateFileW((path + L".log").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

struct Started {
    HANDLE process = nullptr;
    std::string output;
};

// `program` with `arguments`; with `capture`, its output read until it ends.
Started start(const std::wstring &program, const std::wstring &arguments, bool capture) {
    Started started;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (capture) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        CreatePipe(&readEnd, &writeEnd, &inherit, 0);
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
    }
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, capture, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        started.process = process.hProcess;
    }
    if (capture) {
        CloseHandle(writeEnd);
        char buffer[4096];
        DWORD got = 0;
        while (started.process && ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            started.output.append(buffer, got);
        CloseHandle(readEnd);
        while (!started.output.empty() && (started.output.back() == '\n' || started.output.back() == '\r'))
            started.output.pop_back();
    }
    return started;
}

void finish(Started &started) {
    if (!started.process) return;
    WaitForSingleObject(started.process, 20000);
    CloseHandle(started.process);
    started.process = nullptr;
}

bool setClipboardText(const wchar_t *text) {
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    const SIZE_T bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory) {
        std::memcpy(GlobalLock(memory), text, bytes);
        GlobalUnlock(memory);
        if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    }
    CloseClipboard();
    return memory != nullptr;
}

std::string clipboardText() {
    std::string text = "(none)";
    if (!OpenClipboard(nullptr)) return "(not opened)";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto *chars = static_cast<const wchar_t *>(GlobalLock(data))) {
            text = utf8(std::wstring(chars));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

void clipboardCases() {
    // Forward slashes, blanks around a path and an empty one in between:
    // what the shell reads is the normalised list, in order.
    const bool copied = Win32Share::copyFilesToClipboard(
        {u"C:/share test/a b.mp4", u"", u"  C:\\share test\\中文\\c.mp4 "});
    Started pasted = start(selfPath(), L"--paste", true);
    finish(pasted);
    line("clipboard: copied=" + std::to_string(copied) + " " + pasted.output);

    // Nothing to copy: the clipboard keeps what it held.
    setClipboardText(L"kept");
    const bool blank = Win32Share::copyFilesToClipboard({u"", u"  \t"});
    line("clipboard: blank paths: copied=" + std::to_string(blank) + " text=" + clipboardText());

    // Another program holds the clipboard open.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kHoldReady);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kHoldRelease);
    Started holder = start(selfPath(), L"--hold-clipboard", false);
    const bool held = WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
    const bool whileHeld = Win32Share::copyFilesToClipboard({u"C:\\share test\\a b.mp4"});
    SetEvent(release);
    finish(holder);
    CloseHandle(ready);
    CloseHandle(release);
    line("clipboard: held by another program: held=" + std::to_string(held) + " copied=" +
         std::to_string(whileHeld) + " text=" + clipboardText());
}

void explorerCases() {
    const std::u16string system = Win32Share::explorerExePath();
    line("explorer: program=" + utf8(system) +
         " exists=" + std::to_string(GetFileAttributesW(std::wstring(system.begin(), system.end()).c_str()) !=
                                     INVALID_FILE_ATTRIBUTES));
    if (!place(kExplorer)) line("explorer: stand-in not placed");
    // The stand-in ends with exit code 3, which says nothing.
    const bool revealed = Win32Share::revealInExplorerWith(u16(kExplorer), u" C:/share test/中文/c.mp4 ");
    std::string lines;
    for (const std::string &started : recorded(kExplorer)) lines += "<" + started + ">";
    line("explorer: revealed=" + std::to_string(revealed) + " started=" + lines);
    const bool blank = Win32Share::revealInExplorerWith(u16(kExplorer), u"  ");
    const bool missing = Win32Share::revealInExplorerWith(u"C:\\share test\\none\\explorer.exe", u"C:\\a.mp4");
    line("explorer: blank path: revealed=" + std::to_string(blank) + " starts=" +
         std::to_string(recorded(kExplorer).size()) + "; missing program: revealed=" + std::to_string(missing));
}

std::string resultName(WindowsAppOpenResult result) { return utf8(windowsAppOpenResultName(result)); }

// The helper's own window stands for the client: in front when the user
// picks a target.
HWND clientWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"RavoShareClient";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"client", WS_OVERLAPPEDWINDOW, 50, 50, 640, 480,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
    ShowWindow(window, SW_SHOW);
    return window;
}

bool bringClientForward(HWND client) {
    SetForegroundWindow(client);
    return waitFor([&] { return GetForegroundWindow() == client; }, 5000);
}

// The stand-in's window as the enumeration sees it.
const WindowsTopWindow *findWindow(const std::vector<WindowsTopWindow> &windows, const std::u16string &exeName,
                                   const std::u16string &title) {
    for (const WindowsTopWindow &window : windows)
        if (window.exeName == exeName && window.title == title) return &window;
    return nullptr;
}

void appCases() {
    line("app: empty path: " + resultName(Win32Share::openWindowsApp(u"", kWeChatExeNames, kWeChatKeywords)));
    line("app: nothing running, no program: " +
         resultName(Win32Share::openWindowsApp(u"C:\\share test\\none\\WeChat.exe", kWeChatExeNames, kWeChatKeywords)));

    if (!place(kWeChat) || !place(kDecoy)) line("app: stand-ins not placed");
    const WindowsAppOpenResult launched = Win32Share::openWindowsApp(u16(kWeChat), kWeChatExeNames, kWeChatKeywords);
    waitFor([] { return !recorded(kWeChat).empty(); });
    std::string lines;
    for (const std::string &started : recorded(kWeChat)) lines += "<" + started + ">";
    line("app: nothing running: " + resultName(launched) + " started=" + lines);

    // WeChat minimised behind the client, and another program whose title
    // names WeChat in front of it: the executable outweighs the title.
    HWND client = clientWindow();
    Started weChat = start(kWeChat, L"--window 微信 --minimised", false);
    Started decoy = start(kDecoy, L"--window \"微信 notes\"", false);
    const WindowsTopWindow *seen = nullptr;
    std::vector<WindowsTopWindow> windows;
    waitFor([&] {
        windows = Win32Share::enumerateTopLevelWindows();
        seen = findWindow(windows, u"wechat.exe", u"微信");
        return seen && seen->isIconic && findWindow(windows, u"notes.exe", u"微信 notes");
    });
    if (!seen) {
        line("app: the stand-in's window was not seen");
        return;
    }
    const WindowsTopWindow stand = *seen;
    HWND standIn = reinterpret_cast<HWND>(static_cast<std::intptr_t>(stand.handle));
    line("app: window seen: exe=" + utf8(stand.exeName) + " title=" + utf8(stand.title) +
         " visible=" + std::to_string(stand.isVisible) + " iconic=" + std::to_string(stand.isIconic) +
         " score=" + std::to_string(windowScore(stand, kWeChatExeNames, kWeChatKeywords)));

    const bool before = bringClientForward(client);
    const WindowsAppOpenResult restored = Win32Share::openWindowsApp(u16(kWeChat), kWeChatExeNames, kWeChatKeywords);
    line("app: minimised: client in front before=" + std::to_string(before) + " " + resultName(restored) +
         " foreground=" + std::to_string(GetForegroundWindow() == standIn) +
         " iconic=" + std::to_string(IsIconic(standIn) != 0) + " starts=" + std::to_string(recorded(kWeChat).size()));

    const bool again = bringClientForward(client);
    const WindowsAppOpenResult shown = Win32Share::openWindowsApp(u16(kWeChat), kWeChatExeNames, kWeChatKeywords);
    line("app: behind the client: client in front before=" + std::to_string(again) + " " + resultName(shown) +
         " foreground=" + std::to_string(GetForegroundWindow() == standIn) +
         " starts=" + std::to_string(recorded(kWeChat).size()));

    PostMessageW(standIn, WM_CLOSE, 0, 0);
    finish(weChat);
    line("app: window gone: activated=" + std::to_string(Win32Share::activateWindow(stand.handle)) +
         "; handle 0: activated=" + std::to_string(Win32Share::activateWindow(0)));
    for (const WindowsTopWindow &window : Win32Share::enumerateTopLevelWindows())
        if (window.exeName == u"notes.exe") PostMessageW(reinterpret_cast<HWND>(window.handle), WM_CLOSE, 0, 0);
    finish(decoy);
    DestroyWindow(client);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc >= 2 && std::wstring(argv[1]) == L"actions") {
        CreateDirectoryW(kRoot, nullptr);
        clipboardCases();
        explorerCases();
        appCases();
        return 0;
    }
    recordCommandLine();
    if (argc >= 3 && std::wstring(argv[1]) == L"--window")
        return standInWindow(argv[2], argc >= 4 && std::wstring(argv[3]) == L"--minimised");
    if (argc >= 2 && std::wstring(argv[1]) == L"--hold-clipboard") return holdClipboard();
    if (argc >= 2 && std::wstring(argv[1]) == L"--paste") return paste();
    return 3;
}
