// A small Windows program that owns a plain Win32 window and fails on
// demand, so that the watchdog is seen working under wine (scripts/
// win32-wine-test):
//   watchdog_helper crash     faults writing address 0 on the main thread
//   watchdog_helper hang      blocks its message loop RAVO_HOST_TEST_HANG_MS,
//                             then answers again and closes after 3 s
//   watchdog_helper exithang  closes its window, then stalls
//                             RAVO_HOST_TEST_EXIT_HANG_MS before returning
//   watchdog_helper resources prints what the program's resources (linked
//                             in from host/win32/ravo_app.rc) hold
//   watchdog_helper run MODE  starts `watchdog_helper MODE`, waits for it and
//                             prints "exit=<its exit code>": wine's own exit
//                             status keeps only the low 8 bits.
// The watchdog's times and the dialogs' answers come from the same
// environment variables as the program's.

#include "crash_watchdog_win32.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace {

constexpr UINT kStart = WM_APP + 1;
constexpr UINT_PTR kCloseTimer = 1;

unsigned envMs(const wchar_t *name, unsigned fallback) {
    wchar_t value[32] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 32);
    if (length == 0 || length >= 32) return fallback;
    return static_cast<unsigned>(std::wcstoul(value, nullptr, 10));
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_TIMER:
        if (wparam == kCloseTimer) {
            KillTimer(window, kCloseTimer);
            DestroyWindow(window);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

void crashNow() {
    // Through a volatile pointer: the compiler may not turn a visible write
    // to null into a trap instruction.
    volatile int *volatile target = nullptr;
    *target = 1;
}

int runAndReport(const wchar_t *mode) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t commandLine[2 * MAX_PATH] = {};
    std::swprintf(commandLine, 2 * MAX_PATH, L"\"%ls\" %ls", self, mode);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::printf("exit=not-started\n");
        return 1;
    }
    const DWORD waited = WaitForSingleObject(process.hProcess, 150000);
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        std::printf("exit=timeout\n");
    } else {
        GetExitCodeProcess(process.hProcess, &code);
        std::printf("exit=%lu\n", static_cast<unsigned long>(code));
    }
    std::fflush(stdout);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

std::string narrow(const wchar_t *text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

std::string versionValue(const std::vector<char> &block, const wchar_t *name) {
    wchar_t path[128];
    std::swprintf(path, 128, L"\\StringFileInfo\\040904b0\\%ls", name);
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path, &value, &length) || !value) return "(none)";
    return narrow(static_cast<const wchar_t *>(value));
}

// One line: the icon group's image count and sizes, the version strings and
// whether the manifest is there.
int printResources() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    std::string sizes;
    int count = -1;
    if (HRSRC group = FindResourceW(instance, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */)) {
        const auto *bytes = static_cast<const unsigned char *>(LockResource(LoadResource(instance, group)));
        if (bytes) {
            count = bytes[4] | (bytes[5] << 8);
            for (int i = 0; i < count; ++i) {
                const int width = bytes[6 + 14 * i];
                sizes += (sizes.empty() ? "" : ",") + std::to_string(width == 0 ? 256 : width);
            }
        }
    }
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    DWORD ignored = 0;
    std::vector<char> block(GetFileVersionInfoSizeW(self, &ignored) + 1);
    const bool haveVersion = GetFileVersionInfoW(self, 0, static_cast<DWORD>(block.size()), block.data());
    const bool manifest = FindResourceW(instance, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */) != nullptr;
    std::printf("icons=%d sizes=%s icon_loads=%d product=%s description=%s file_version=%s internal=%s original=%s manifest=%d\n",
                count, sizes.c_str(), LoadIconW(instance, MAKEINTRESOURCEW(101)) != nullptr ? 1 : 0,
                haveVersion ? versionValue(block, L"ProductName").c_str() : "(none)",
                haveVersion ? versionValue(block, L"FileDescription").c_str() : "(none)",
                haveVersion ? versionValue(block, L"FileVersion").c_str() : "(none)",
                haveVersion ? versionValue(block, L"InternalName").c_str() : "(none)",
                haveVersion ? versionValue(block, L"OriginalFilename").c_str() : "(none)", manifest ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc < 2) return 2;
    const std::wstring_view mode = argv[1];
    if (mode == L"run" && argc >= 3) return runAndReport(argv[2]);
    if (mode == L"resources") return printResources();

    crashwatch::InstallCrashHandler();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = L"RavoWatchdogHelper";
    RegisterClassW(&windowClass);
    // Under wine on a busy machine the first windows of cases started side
    // by side can fail while wine's desktop is still starting: try again for
    // a while before giving up.
    HWND window = nullptr;
    for (int attempt = 0; attempt < 40 && !window; ++attempt) {
        if (attempt > 0) Sleep(500);
        window = CreateWindowExW(0, windowClass.lpszClassName, L"watchdog helper", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 400, 300, nullptr, nullptr, instance, nullptr);
    }
    if (!window) return 3;
    ShowWindow(window, SW_SHOWNORMAL);
    crashwatch::InstallCrashHandler();
    crashwatch::WatchdogTimes times;
    times.hangThresholdMs = envMs(L"RAVO_HOST_TEST_HANG_THRESHOLD_MS", 15000);
    times.exitGraceMs = envMs(L"RAVO_HOST_TEST_EXIT_GRACE_MS", 5000);
    crashwatch::StartHangWatchdog(window, times);
    PostMessageW(window, kStart, 0, 0);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == kStart) {
            if (mode == L"crash") {
                crashNow();
            } else if (mode == L"hang") {
                Sleep(envMs(L"RAVO_HOST_TEST_HANG_MS", 20000));
                SetTimer(window, kCloseTimer, 3000, nullptr);
            } else if (mode == L"exithang") {
                DestroyWindow(window);
            }
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (mode == L"exithang") Sleep(envMs(L"RAVO_HOST_TEST_EXIT_HANG_MS", 60000));
    return 0;
}
