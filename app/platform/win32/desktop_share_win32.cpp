/*
 * Puts files on the clipboard, shows a file in Explorer, and finds, activates or starts desktop
 * programs through Win32 calls. The code here gathers window lists, registry output, file checks
 * and environment values, hands them to the matching and parsing functions, and acts on the
 * result. Opening an app first tries to bring a matching window forward and starts the program
 * only when that does not succeed. Helper programs go through runProgram, which blocks the calling
 * thread while it waits.
 */
#include "platform/desktop_share_os.h"

#include <windows.h>

#include <cstring>
#include <optional>

// wide() and utf16() copy unit by unit, which keeps surrogate pairs intact only while both types
// have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

namespace {

std::wstring wide(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }
std::u16string utf16(const wchar_t *text, std::size_t length) { return std::u16string(text, text + length); }

// Accepts both failure values of the system, null and INVALID_HANDLE_VALUE. Do not copy one: the
// copy would close the same handle a second time.
struct HandleCloser {
    HANDLE handle = nullptr;
    ~HandleCloser() {
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// The programs are named by their full system paths, never looked up on
// PATH or in the working folder, where a planted program of the same name
// could sit.
std::wstring systemProgram(const wchar_t *name) {
    wchar_t folder[MAX_PATH + 1] = {};
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed instead, so a value above MAX_PATH means that nothing usable was written.
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return {};
    return std::wstring(folder, length) + L"\\" + name;
}

// Explorer sits in the Windows folder itself, not in the system folder, hence this second lookup.
std::wstring windowsProgram(const wchar_t *name) {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return {};
    return std::wstring(folder, length) + L"\\" + name;
}

// Starts `program` with `commandLine` (no shell, no window of its own) and
// waits at most `waitMs` for its end; with `output`, its standard output is
// read until it closes. False when it could not be started.
bool runProgram(const std::wstring &program, const std::wstring &commandLine, std::string *output, DWORD *exitCode,
                DWORD waitMs) {
    if (program.empty()) return false;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (output) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
        // CreatePipe made both ends inheritable, but the child may get only the write end, so the
        // read end is taken back out of inheritance.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    HandleCloser readGuard{readEnd};
    HandleCloser writeGuard{writeEnd};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = nullptr;
    }
    // CreateProcessW may write into the command line it is given, so it gets a writable copy.
    std::wstring mutableLine = commandLine;
    PROCESS_INFORMATION process{};
    // Handles are inherited only when there is a pipe to pass on; otherwise the child receives
    // none of this process's handles.
    if (!CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, output ? TRUE : FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process))
        return false;
    HandleCloser processGuard{process.hProcess};
    HandleCloser threadGuard{process.hThread};
    if (output) {
        // Only the child holds the write end now: the read ends with it.
        CloseHandle(writeGuard.handle);
        // Cleared so that the guard does not close the same handle again on return.
        writeGuard.handle = nullptr;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) output->append(buffer, got);
    }
    // When the wait runs out the child is left running and the exit code becomes STILL_ACTIVE
    // (259). The result is true all the same, since it only tells that the program was started.
    if (WaitForSingleObject(process.hProcess, waitMs) == WAIT_OBJECT_0 && exitCode) {
        GetExitCodeProcess(process.hProcess, exitCode);
    } else if (exitCode) {
        *exitCode = STILL_ACTIVE;
    }
    return true;
}

std::u16string windowTitle(HWND window) {
    // The reported length can exceed the real title, so it only sizes the buffer, with one unit
    // more for the terminator; the text is then cut at the first null.
    const int length = GetWindowTextLengthW(window);
    if (length < 1) return {};
    std::vector<wchar_t> buffer(std::size_t(length) + 1, L'\0');
    const int got = GetWindowTextW(window, buffer.data(), length + 1);
    if (got < 1) return {};
    return utf16(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
}

std::u16string windowProcessExeName(HWND window) {
    DWORD pid = 0;
    if (GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) return {};
    // The limited right is enough for the image name and is granted for more processes than the
    // full query right. A process that still cannot be opened gives an empty name.
    HandleCloser process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    if (!process.handle) return {};
    std::vector<wchar_t> buffer(261, L'\0');
    DWORD size = 261;
    if (!QueryFullProcessImageNameW(process.handle, 0, buffer.data(), &size)) return {};
    std::u16string path = utf16(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
    // Keeps only what follows the last backslash: "C:\Apps\Chat.exe" leaves "Chat.exe", which then
    // goes through asciiLower.
    const std::size_t slash = path.rfind(u'\\');
    if (slash != std::u16string::npos) path = path.substr(slash + 1);
    return asciiLower(path);
}

// `into` carries the address of the caller's vector through the system; returning TRUE keeps the
// enumeration going.
BOOL CALLBACK collectTopLevelWindow(HWND window, LPARAM into) {
    reinterpret_cast<std::vector<HWND> *>(into)->push_back(window);
    return TRUE;
}

std::optional<std::u16string> environmentValue(const std::u16string &name) {
    // The system compares variable names without regard to case.
    const std::wstring key = wide(name);
    // Without a buffer the call returns the size with the terminator, with one the length without
    // it: for "abc" `needed` is 4 and `got` is 3. So `got >= needed` means the value grew in
    // between. A variable set to empty text gives none.
    const DWORD needed = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD got = GetEnvironmentVariableW(key.c_str(), buffer.data(), needed);
    if (got == 0 || got >= needed) return std::nullopt;
    return utf16(buffer.data(), got);
}

bool fileExists(const std::u16string &path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

namespace Win32Share {

// The record is built before the clipboard is touched, so a list that yields no record leaves the
// present contents alone.
bool copyFilesToClipboard(const std::vector<std::u16string> &paths) {
    const std::vector<std::uint8_t> record = dropFilesRecord(paths);
    if (record.empty()) return false;
    if (!OpenClipboard(nullptr)) return false;
    if (!EmptyClipboard()) {
        CloseClipboard();
        return false;
    }
    // The clipboard takes only movable memory. The block stays ours until SetClipboardData
    // succeeds, so each failure after this point must free it, and success must not.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, record.size());
    if (!memory) {
        CloseClipboard();
        return false;
    }
    void *data = GlobalLock(memory);
    if (!data) {
        GlobalFree(memory);
        CloseClipboard();
        return false;
    }
    std::memcpy(data, record.data(), record.size());
    GlobalUnlock(memory);
    if (!SetClipboardData(CF_HDROP, memory)) {
        GlobalFree(memory);
        CloseClipboard();
        return false;
    }
    // The memory belongs to the system now.
    CloseClipboard();
    return true;
}

std::u16string explorerExePath() {
    const std::wstring explorer = windowsProgram(L"explorer.exe");
    return std::u16string(explorer.begin(), explorer.end());
}

bool revealInExplorer(const std::u16string &path) { return revealInExplorerWith(explorerExePath(), path); }

// True means that the program was started, not that the file was shown. The call can block for up
// to 15 seconds.
bool revealInExplorerWith(const std::u16string &explorerExe, const std::u16string &path) {
    const std::u16string normal = normalizeWindowsPath(path);
    if (normal.empty() || explorerExe.empty()) return false;
    const std::u16string line = explorerSelectCommandLine(explorerExe, normal);
    if (line.empty()) return false;
    // Explorer hands the request to the running shell and ends; its exit
    // code says nothing useful.
    DWORD exitCode = 0;
    return runProgram(wide(explorerExe), wide(line), nullptr, &exitCode, 15000);
}

std::vector<WindowsTopWindow> enumerateTopLevelWindows() {
    std::vector<HWND> handles;
    EnumWindows(collectTopLevelWindow, reinterpret_cast<LPARAM>(&handles));
    std::vector<WindowsTopWindow> windows;
    windows.reserve(handles.size());
    // A window may close after its handle was collected; its entry then stays in the list with
    // empty texts.
    for (HWND handle : handles) {
        WindowsTopWindow window;
        window.handle = std::int64_t(reinterpret_cast<std::intptr_t>(handle));
        window.title = windowTitle(handle);
        window.isVisible = IsWindowVisible(handle) != 0;
        window.isIconic = IsIconic(handle) != 0;
        window.exeName = windowProcessExeName(handle);
        windows.push_back(std::move(window));
    }
    return windows;
}

bool activateWindow(std::int64_t handle) {
    if (handle == 0) return false;
    HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(handle));
    // Only a minimized window is restored, because SW_RESTORE would also shrink a maximized one.
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    // Windows restricts which process may take the foreground, so the outcome is checked against
    // the actual foreground window, and stronger means follow when it differs.
    if (SetForegroundWindow(window) && GetForegroundWindow() == window) return true;
    const DWORD own = GetCurrentThreadId();
    DWORD pid = 0;
    const DWORD target = GetWindowThreadProcessId(window, &pid);
    // Joins the input state of both threads for the moment of the switch. A thread cannot attach
    // to itself, and the join must be undone afterwards.
    if (target != 0 && target != own && AttachThreadInput(own, target, TRUE)) {
        BringWindowToTop(window);
        SetForegroundWindow(window);
        AttachThreadInput(own, target, FALSE);
    }
    if (GetForegroundWindow() == window) return true;
    // Making the window topmost and then normal again raises it above the others without pinning
    // it there.
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return GetForegroundWindow() == window;
}

bool focusRunningAppWindow(const std::vector<std::u16string> &exeNames, const std::vector<std::u16string> &titleKeywords) {
    return activateWindow(pickWindowToActivate(enumerateTopLevelWindows(), exeNames, titleKeywords));
}

WindowsAppOpenResult openWindowsApp(const std::u16string &exePath, const std::vector<std::u16string> &exeNames,
                                    const std::vector<std::u16string> &titleKeywords) {
    if (exePath.empty()) return WindowsAppOpenResult::failed;
    // With neither names nor keywords there is nothing to match, so the program is started
    // directly.
    if ((!exeNames.empty() || !titleKeywords.empty()) && focusRunningAppWindow(exeNames, titleKeywords))
        return WindowsAppOpenResult::focused;
    const std::wstring program = wide(exePath);
    std::wstring line = wide(quoteWindowsArgument(exePath));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
        return WindowsAppOpenResult::failed;
    // Closing these handles does not end the program; it runs on independently.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return WindowsAppOpenResult::launched;
}

std::vector<std::u16string> readRegistryInstallDirs(const std::u16string &key) {
    const std::wstring reg = systemProgram(L"reg.exe");
    if (reg.empty()) return {};
    std::string output;
    DWORD exitCode = 1;
    if (!runProgram(reg, wide(regQueryCommandLine(std::u16string(reg.begin(), reg.end()), key)), &output, &exitCode,
                    15000))
        return {};
    // The code is 0 only after a finished, successful query; a timeout leaves 259, so it too gives
    // an empty list.
    if (exitCode != 0 || output.empty()) return {};
    // reg.exe writes in the console's code page (the OEM one without a
    // console).
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) codePage = CP_OEMCP;
    // The first call only counts the units. The length is passed explicitly, so no terminator is
    // counted or stored.
    const int units = MultiByteToWideChar(codePage, 0, output.data(), int(output.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring text(std::size_t(units), L'\0');
    MultiByteToWideChar(codePage, 0, output.data(), int(output.size()), text.data(), units);
    return parseRegQueryOutput(utf16(text.data(), text.size()));
}

std::vector<WindowsShareApp> detectWindowsShareApps() {
    return matchWindowsShareApps(fileExists, readRegistryInstallDirs, environmentValue);
}

}  // namespace Win32Share
