// A small Windows program that runs the program's start-up helpers
// (host/win32/host_win32.cpp) for scripts/win32-wine-test. Built as a GUI
// program, as ravo_app is, with the program's resources (its manifest makes
// it aware of each monitor's DPI). Every mode prints one line per case:
//   startup_helper args     the arguments that the app library's entry gets
//                           (AppEntryArguments, on Windows EntryArgumentsUtf8)
//                           in a copy of itself started with each command
//                           line of a small table
//   startup_helper icon     the main window's icon as Qt's window classes
//                           take it: the group named IDI_ICON1, compared with
//                           group 101, and read back from a window's class
//   startup_helper rect     the DPI and outer rectangle that PlaceMainWindow
//                           gives a window, in a copy of itself started
//                           after the user's DPI was set to 120, then 144
//   startup_helper theme    the title-bar calls that ApplyTitleBarTheme and
//                           HandleThemeMessage make for each state of
//                           "AppsUseLightTheme"
//   startup_helper console  PrepareProcess in a copy of itself started
//                           without a console, from a console, and under
//                           this program as its debugger
// The copies learn their part from RAVO_STARTUP_HELPER_CHILD, so that their
// command line holds only what is tested.
//
// The program is linked without dwmapi: it defines DwmSetWindowAttribute
// itself, and so records the call the start-up code makes and its value.
// Wine would accept the call and draw nothing.

#include "entry_arguments.h"
#include "host_win32.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>
#include <objbase.h>

namespace {

struct AttributeCall {
    HWND window;
    DWORD attribute;
    DWORD size;
    long long value;  // the first 4 bytes, as a BOOL; -1 when shorter
};
std::vector<AttributeCall> attributeCalls;

}  // namespace

extern "C" HRESULT WINAPI DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID data, DWORD size) {
    long long value = -1;
    if (data && size >= sizeof(BOOL)) value = *static_cast<const BOOL *>(data);
    attributeCalls.push_back({window, attribute, size, value});
    return S_OK;
}

namespace {

constexpr wchar_t kChildVariable[] = L"RAVO_STARTUP_HELPER_CHILD";
constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr UINT kColorizationChanged = 0x0320;  // WM_DWMCOLORIZATIONCOLORCHANGED

// The copy's report goes to the parent's pipe, or to its own standard
// output.
HANDLE reportHandle = nullptr;

void report(const std::string &line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(reportHandle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring selfPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

enum class Start { plain, detached, debugged };

struct ChildResult {
    bool started = false;
    DWORD exitCode = 0;
    DWORD processId = 0;
    std::string output;
};

// Answers the debug events of the child until it ends.
void debugUntilExit() {
    DEBUG_EVENT event{};
    while (WaitForDebugEvent(&event, 60000)) {
        DWORD status = DBG_CONTINUE;
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
            event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
            status = DBG_EXCEPTION_NOT_HANDLED;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile)
            CloseHandle(event.u.CreateProcessInfo.hFile);
        if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        const bool ended = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (ended) return;
    }
}

// A copy of this program with the command line `"self" tail`, told its part
// through the environment; its standard output is read through a pipe.
ChildResult runChild(const wchar_t *part, const std::wstring &tail, Start start) {
    ChildResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    const std::wstring self = selfPath();
    std::wstring line = L"\"" + self + L"\"" + (tail.empty() ? L"" : L" " + tail);
    DWORD flags = 0;
    if (start == Start::detached) flags = DETACHED_PROCESS;
    if (start == Start::debugged) flags = DEBUG_ONLY_THIS_PROCESS;
    SetEnvironmentVariableW(kChildVariable, part);
    PROCESS_INFORMATION process{};
    result.started =
        CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(kChildVariable, nullptr);
    CloseHandle(writeEnd);
    if (result.started) {
        result.processId = process.dwProcessId;
        if (start == Start::debugged) debugUntilExit();
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &result.exitCode);
        // What the copy wrote is read once it has ended, not up to the end
        // of the pipe: under wine that end once never came after the copy
        // had ended (a process wine starts on the side, its desktop or a
        // service, may hold the write end).
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk.data(), available, &got, nullptr) || got == 0) break;
            result.output.append(chunk.data(), got);
        }
        while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
            result.output.pop_back();
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return result;
}

std::string utf8(std::wstring_view text) { return winhost::WideToUtf8(std::wstring(text).c_str()); }

HWND makeWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"RavoStartupHelper";
    RegisterClassW(&windowClass);
    // Wine's desktop may still be starting on a busy machine: try again for
    // a while.
    HWND window = nullptr;
    for (int attempt = 0; attempt < 40 && !window; ++attempt) {
        if (attempt > 0) Sleep(250);
        window = CreateWindowExW(0, windowClass.lpszClassName, L"Veyra", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 400, 300, nullptr, nullptr, windowClass.hInstance, nullptr);
    }
    return window;
}

// ---- the copies -----------------------------------------------------------

int childArgs() {
    // On Windows the command line is read again from the process: what main
    // was given does not count, as this decoy shows.
    const char *const decoy[] = {"decoy.exe", "decoy", nullptr};
    std::string line;
    for (const std::string &argument : hostentry::AppEntryArguments(2, decoy)) line += "[" + argument + "]";
    report(line.empty() ? "(none)" : line);
    return 0;
}

int childRect() {
    HWND window = makeWindow();
    if (!window) return 3;
    winhost::PlaceMainWindow(window);
    RECT rect{};
    GetWindowRect(window, &rect);
    char line[160];
    std::snprintf(line, sizeof line, "dpi=%u rect=%ld,%ld %ldx%ld visible=%d",
                  winhost::MonitorDpiAt(POINT{10, 10}), rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top, IsWindowVisible(window) ? 1 : 0);
    report(line);
    return 0;
}

// Finds `text` in the first rows of the screen buffer of this process's
// console.
bool consoleShows(const std::wstring &text) {
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    bool found = false;
    if (GetConsoleScreenBufferInfo(screen, &info)) {
        const SHORT width = info.dwSize.X;
        for (SHORT row = 0; row <= info.dwCursorPosition.Y && row < 50 && !found; ++row) {
            std::wstring cells(std::size_t(width), L' ');
            DWORD read = 0;
            ReadConsoleOutputCharacterW(screen, cells.data(), width, COORD{0, row}, &read);
            found = cells.find(text) != std::wstring::npos;
        }
    }
    CloseHandle(screen);
    return found;
}

std::wstring markFor(const char *what) {
    wchar_t mark[64];
    std::swprintf(mark, 64, L"startup-helper %hs %lu", what, GetCurrentProcessId());
    return mark;
}

// PrepareProcess, then what became of the console and of COM, as bits of the
// exit code: the parent reads them.
int childConsole() {
    winhost::PrepareProcess();
    int bits = 0;
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen != INVALID_HANDLE_VALUE) {
        bits |= 1;  // a console
        // For the parent to find in its own console.
        const std::wstring mark = markFor("attached");
        DWORD written = 0;
        WriteConsoleW(screen, mark.c_str(), static_cast<DWORD>(mark.size()), &written, nullptr);
        WriteConsoleW(screen, L"\r\n", 2, &written, nullptr);
        CloseHandle(screen);
        // Standard output reaches the console (OpenDebugConsole reopened it).
        const std::wstring viaStdout = markFor("stdout");
        std::printf("%ls\n", viaStdout.c_str());
        std::fflush(stdout);
        if (consoleShows(viaStdout)) bits |= 2;
    }
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_MAINSTA || type == APTTYPE_STA))
        bits |= 4;
    if (IsDebuggerPresent()) bits |= 8;
    return bits;
}

// ---- the modes ------------------------------------------------------------

int modeArgs() {
    // As a shortcut or a console would pass them; the last holds surrogates
    // that do not pair (a high one, later a low one): no UTF-8 text carries
    // them.
    const struct {
        const wchar_t *tail;
        const char *shown;
    } lines[] = {{L"a b", nullptr},
                 {L"", nullptr},
                 {L"\"a b\" c", nullptr},
                 {L"\u4e2d\u6587 --x=\"1 2\"", nullptr},
                 {L"a \xD800 b\xDC00" L"c d", "a U+D800 bU+DC00c d"}};
    for (const auto &line : lines) {
        const ChildResult child = runChild(L"args", line.tail, Start::plain);
        report("<" + (line.shown ? std::string(line.shown) : utf8(line.tail)) + "> -> " +
               (child.started ? child.output : "(not started)"));
    }
    return 0;
}

// An icon group's images (RT_GROUP_ICON directory entries): size, colours,
// planes, bits and the bytes of the image resource it names.
struct GroupImage {
    int width;
    int height;
    std::string header;  // the entry without the image's id
    std::string bytes;
};

std::vector<GroupImage> groupImages(HINSTANCE instance, const wchar_t *group) {
    std::vector<GroupImage> images;
    HRSRC found = FindResourceW(instance, group, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    const auto *dir = found ? static_cast<const unsigned char *>(LockResource(LoadResource(instance, found))) : nullptr;
    if (!dir || SizeofResource(instance, found) < 6) return images;
    const int count = dir[4] | (dir[5] << 8);
    if (SizeofResource(instance, found) < DWORD(6 + 14 * count)) return images;
    for (int i = 0; i < count; ++i) {
        const unsigned char *entry = dir + 6 + 14 * i;
        const int id = entry[12] | (entry[13] << 8);
        GroupImage image{entry[0] == 0 ? 256 : entry[0], entry[1] == 0 ? 256 : entry[1],
                         std::string(reinterpret_cast<const char *>(entry), 12), {}};
        if (HRSRC icon = FindResourceW(instance, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3) /* RT_ICON */)) {
            const auto *bytes = static_cast<const char *>(LockResource(LoadResource(instance, icon)));
            if (bytes) image.bytes.assign(bytes, SizeofResource(instance, icon));
        }
        images.push_back(image);
    }
    return images;
}

std::string iconSize(HICON icon) {
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return "none";
    BITMAP bitmap{};
    GetObjectW(info.hbmMask, sizeof bitmap, &bitmap);
    // Without a colour bitmap the mask holds both halves, one above the other.
    const long height = info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2;
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return std::to_string(bitmap.bmWidth) + "x" + std::to_string(height);
}

BOOL CALLBACK firstGroupName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
    auto *text = reinterpret_cast<std::string *>(found);
    *text = IS_INTRESOURCE(name) ? std::to_string(reinterpret_cast<ULONG_PTR>(name)) : utf8(name);
    return FALSE;  // the first is enough
}

int modeIcon() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The group the window classes take, against group 101.
    const std::vector<GroupImage> named = groupImages(instance, L"IDI_ICON1");
    const std::vector<GroupImage> numbered = groupImages(instance, MAKEINTRESOURCEW(101));
    std::string sizes;
    bool same = !named.empty() && named.size() == numbered.size();
    for (std::size_t i = 0; i < named.size(); ++i) {
        sizes += (sizes.empty() ? "" : ",") + std::to_string(named[i].width);
        if (named[i].width != named[i].height) sizes += "x" + std::to_string(named[i].height);
        same = same && i < numbered.size() && named[i].header == numbered[i].header &&
               !named[i].bytes.empty() && named[i].bytes == numbered[i].bytes;
    }
    report("IDI_ICON1: images=" + std::to_string(named.size()) + " sizes=" + (sizes.empty() ? "none" : sizes) +
           " same_as_101=" + (same ? "1" : "0"));
    // As Qt's Windows platform registers each of its window classes: the big
    // icon at the system's default size, the small one at the small metrics.
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"RavoStartupHelperIcon";
    windowClass.hIcon = static_cast<HICON>(LoadImageW(instance, L"IDI_ICON1", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    if (windowClass.hIcon)
        windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, L"IDI_ICON1", IMAGE_ICON,
                                                            GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Veyra", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 400, 300, nullptr, nullptr, instance, nullptr);
    const auto big = reinterpret_cast<HICON>(window ? GetClassLongPtrW(window, GCLP_HICON) : 0);
    const auto small = reinterpret_cast<HICON>(window ? GetClassLongPtrW(window, GCLP_HICONSM) : 0);
    char line[160];
    std::snprintf(line, sizeof line, "window class: big=%s small=%s (metrics %dx%d, %dx%d)", iconSize(big).c_str(),
                  iconSize(small).c_str(), GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                  GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
    report(line);
    // The file's icon in Explorer is the first group of the resource table.
    std::string first = "none";
    EnumResourceNamesW(instance, MAKEINTRESOURCEW(14), firstGroupName, reinterpret_cast<LONG_PTR>(&first));
    report("first group: " + first);
    return 0;
}

int modeRect() {
    // Wine takes the DPI of its screen from the user's "LogPixels" when a
    // process starts.
    constexpr wchar_t kDesktop[] = L"Control Panel\\Desktop";
    DWORD before = 0;
    DWORD size = sizeof before;
    const bool hadValue = RegGetValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &before,
                                       &size) == ERROR_SUCCESS;
    for (DWORD dpi : {120u, 144u}) {
        RegSetKeyValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
        const ChildResult child = runChild(L"rect", L"", Start::plain);
        report(child.started ? child.output : "(not started)");
    }
    if (hadValue)
        RegSetKeyValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels", REG_DWORD, &before, sizeof before);
    else
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels");
    return 0;
}

int modeTheme() {
    HWND window = makeWindow();
    if (!window) return 3;
    const auto calls = [window] {
        std::string text;
        for (const AttributeCall &call : attributeCalls) {
            char one[96];
            std::snprintf(one, sizeof one, "%s(attribute=%lu value=%lld size=%lu)",
                          call.window == window ? "window" : "other", call.attribute, call.value, call.size);
            text += (text.empty() ? "" : " ") + std::string(one);
        }
        attributeCalls.clear();
        return text.empty() ? std::string("no call") : text;
    };
    const auto setValue = [](DWORD type, const void *data, DWORD size) {
        RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", type, data, size);
    };
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
    winhost::ApplyTitleBarTheme(window);
    report("absent: " + calls());
    const DWORD dark = 0, light = 1;
    setValue(REG_DWORD, &dark, sizeof dark);
    winhost::ApplyTitleBarTheme(window);
    report("0: " + calls());
    setValue(REG_DWORD, &light, sizeof light);
    winhost::ApplyTitleBarTheme(window);
    report("1: " + calls());
    // The user switches to dark while the program runs.
    setValue(REG_DWORD, &dark, sizeof dark);
    const bool handled = winhost::HandleThemeMessage(window, kColorizationChanged);
    report(std::string("colorization changed, 0: ") + (handled ? "handled " : "not handled ") + calls());
    const bool other = winhost::HandleThemeMessage(window, WM_SETTINGCHANGE);
    report(std::string("other message: ") + (other ? "handled " : "not handled ") + calls());
    const wchar_t text[] = L"0";
    setValue(REG_SZ, text, sizeof text);
    winhost::ApplyTitleBarTheme(window);
    report("text \"0\": " + calls());
    return 0;
}

// Whether standard output reaches the console is shown only where the
// program reopens it: an attached program keeps the streams it was given.
std::string consoleBits(DWORD bits, bool withStdout) {
    return std::string("console=") + (bits & 1 ? "1" : "0") +
           (withStdout ? std::string(" stdout_to_console=") + (bits & 2 ? "1" : "0") : std::string()) +
           " com=" + (bits & 4 ? "sta" : "other") + " debugger=" + (bits & 8 ? "1" : "0");
}

int modeConsole() {
    // Started from Explorer: no console to attach to, none opened.
    ChildResult child = runChild(L"console", L"", Start::detached);
    report("no console: " + (child.started ? consoleBits(child.exitCode, true) : "(not started)"));
    // Started from a debugger without a console: a console of its own.
    child = runChild(L"console", L"", Start::debugged);
    report("debugger: " + (child.started ? consoleBits(child.exitCode, true) : "(not started)"));
    // Started from a console window: attaches to it. This program stands for
    // the console's shell.
    if (!AllocConsole()) {
        report("from a console: (no console here)");
        return 0;
    }
    child = runChild(L"console", L"", Start::detached);
    if (!child.started) {
        report("from a console: (not started)");
        return 0;
    }
    wchar_t mark[64];
    std::swprintf(mark, 64, L"startup-helper attached %lu", child.processId);
    const bool seen = consoleShows(std::wstring(mark) + L" ");
    report("from a console: " + consoleBits(child.exitCode, false) + " shown_in_parent=" + (seen ? "1" : "0"));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    // Saved before a console of ours could replace it.
    reportHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    wchar_t part[16] = {};
    if (GetEnvironmentVariableW(kChildVariable, part, 16) > 0) {
        const std::wstring_view name = part;
        if (name == L"args") return childArgs();
        if (name == L"rect") return childRect();
        if (name == L"console") return childConsole();
        return 2;
    }
    if (argc < 2) return 2;
    const std::wstring_view mode = argv[1];
    if (mode == L"args") return modeArgs();
    if (mode == L"icon") return modeIcon();
    if (mode == L"rect") return modeRect();
    if (mode == L"theme") return modeTheme();
    if (mode == L"console") return modeConsole();
    return 2;
}
