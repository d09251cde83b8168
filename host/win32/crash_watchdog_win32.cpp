// The crash and hang watchdog where the operating system is Windows.
//
// Everything the report writer touches is static and sized up front, and the
// system functions it needs are looked up when the handler is installed: it
// runs inside the crash filter of a crashed process, or on the watchdog thread
// of a hung one, and must not allocate, take a lock another thread may hold,
// or trust memory it reads. Stack memory is read through ReadProcessMemory,
// which fails instead of faulting.

#include "crash_watchdog_win32.h"

#include "report_text.h"

#include <atomic>
#include <cstring>
#include <cwchar>

#include <dbghelp.h>
#include <psapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

namespace crashwatch {
namespace {

constexpr int kMaxModules = 512;
constexpr int kMaxThreads = 512;
constexpr int kMaxFrames = 48;
constexpr int kMaxFolders = 3;
constexpr DWORD kPathCapacity = 260;
constexpr std::size_t kSinkCapacity = 16384;
constexpr std::size_t kLineCapacity = 1024;
constexpr DWORD kDumpWaitMs = 20000;
constexpr DWORD kAccessViolation = 0xC0000005;
// Handle data, unloaded modules, process and thread data, full memory
// information, thread information. Not the memory that stacks and registers
// point to (0x40): it would carry the signed-in token, pair codes and typed
// passwords to whoever gets the file.
constexpr DWORD kDumpFlags = 0x1924;

// ---- process-wide state, all static ----

std::atomic<DWORD> g_mainTid{0};
std::atomic<bool> g_crashed{false};
std::atomic<DWORD> g_crashTid{0};
std::atomic<bool> g_reporting{false};
std::atomic<bool> g_loopEnded{false};
std::atomic<std::uint64_t> g_loopEndedAtMs{0};
std::atomic<bool> g_watching{false};

wchar_t g_folders[kMaxFolders][kPathCapacity];
int g_folderCount = 0;

struct ReportSink {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::size_t used = 0;
    char buffer[kSinkCapacity];
} g_sink;
char g_line[kLineCapacity];

ModuleRow g_modules[kMaxModules];
HMODULE g_moduleHandles[kMaxModules];
int g_moduleCount = 0;
DWORD g_threads[kMaxThreads];
int g_threadCount = 0;
std::uint64_t g_frames[kMaxFrames];
CONTEXT g_threadContext;
CONTEXT g_walkContext;
wchar_t g_wideName[kPathCapacity];

wchar_t g_crashPath[kPathCapacity];
char g_crashSummary[160];
wchar_t g_crashDialog[1024];
HANDLE g_crashDialogStarted = nullptr;
wchar_t g_hangPath[kPathCapacity];
wchar_t g_hangDialog[1024];
wchar_t g_dumpPath[kPathCapacity];
char g_utf8Path[kPathCapacity * 3];
char g_utf8Dialog[3072];
wchar_t g_crashTitle[64];
wchar_t g_hangTitle[64];

EXCEPTION_POINTERS *g_dumpPointers = nullptr;
DWORD g_dumpThreadId = 0;

// Reports and dumps are created owner-only: a protected DACL with one entry,
// for the user the process runs as.
SECURITY_DESCRIPTOR g_descriptor;
SECURITY_ATTRIBUTES g_ownerOnly;
alignas(8) BYTE g_acl[256];
alignas(8) BYTE g_tokenUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
bool g_haveOwnerOnly = false;

using MiniDumpWriteDumpFn = BOOL(WINAPI *)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                           PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
using SymOptionsFn = DWORD(WINAPI *)(DWORD);
using SymGetOptionsFn = DWORD(WINAPI *)();
using GetThreadDescriptionFn = HRESULT(WINAPI *)(HANDLE, PWSTR *);
using SetThreadDescriptionFn = HRESULT(WINAPI *)(HANDLE, PCWSTR);
using ShutdownInProgressFn = BOOLEAN(WINAPI *)();
MiniDumpWriteDumpFn g_miniDump = nullptr;
SymOptionsFn g_symSetOptions = nullptr;
SymGetOptionsFn g_symGetOptions = nullptr;
GetThreadDescriptionFn g_getThreadDescription = nullptr;
SetThreadDescriptionFn g_setThreadDescription = nullptr;
ShutdownInProgressFn g_shutdownInProgress = nullptr;

int g_testAnswer = 0;  // RAVO_HOST_TEST_DIALOG_ANSWER: kDialogOk, kDialogCancel or 0 (ask the user)

std::atomic<void (*)()> g_flush{nullptr};
HANDLE g_flushAsked = nullptr;
HANDLE g_flushDone = nullptr;

WatchdogTimes g_times;
HWND g_window = nullptr;
PostProbe g_post = nullptr;
std::atomic<std::uint64_t> g_answered{0};

template <typename T>
T lookUp(const wchar_t *module, const char *name, bool load = false) {
    HMODULE handle = load ? LoadLibraryW(module) : GetModuleHandleW(module);
    if (!handle) return nullptr;
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(handle, name)));
}

std::uint64_t monotonicMs() {
    // Does not run on while the computer sleeps: a night in standby is no hang.
    ULONGLONG units = 0;
    if (!QueryUnbiasedInterruptTime(&units)) return GetTickCount64();
    return units / 10000u;
}

// ---- wide text ----

void wideAppend(wchar_t *out, std::size_t capacity, const wchar_t *text) {
    std::size_t used = std::wcslen(out);
    for (; text && *text && used + 1 < capacity; ++text) out[used++] = *text;
    out[used] = 0;
}

void wideAppendAscii(wchar_t *out, std::size_t capacity, const char *text) {
    std::size_t used = std::wcslen(out);
    for (; text && *text && used + 1 < capacity; ++text) out[used++] = static_cast<unsigned char>(*text);
    out[used] = 0;
}

void toUtf8(const wchar_t *text, char *out, int capacity) {
    out[0] = 0;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, capacity, nullptr, nullptr);
    if (n <= 0) out[0] = 0;
}

void toWide(const char *text, wchar_t *out, int capacity) {
    out[0] = 0;
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, out, capacity);
    if (n <= 0) out[0] = 0;
}

// ---- the report file ----

void sinkFlush() {
    if (g_sink.file != INVALID_HANDLE_VALUE && g_sink.used > 0) {
        const char *data = g_sink.buffer;
        DWORD left = static_cast<DWORD>(g_sink.used);
        while (left > 0) {
            DWORD written = 0;
            if (!WriteFile(g_sink.file, data, left, &written, nullptr) || written == 0) break;
            data += written;
            left -= written;
        }
    }
    g_sink.used = 0;
}

Text beginLine() { return Text(g_line, kLineCapacity - 2); }

void endLine(const Text &line, bool blankBefore = false) {
    std::size_t size = line.used;
    g_line[size++] = '\r';
    g_line[size++] = '\n';
    const std::size_t extra = blankBefore ? 2 : 0;
    if (g_sink.used + size + extra > kSinkCapacity) sinkFlush();
    if (blankBefore) {
        g_sink.buffer[g_sink.used++] = '\r';
        g_sink.buffer[g_sink.used++] = '\n';
    }
    std::memcpy(g_sink.buffer + g_sink.used, g_line, size);
    g_sink.used += size;
}

void appendToReport(const wchar_t *path, const char *text) {
    if (!path || !path[0]) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[256];
    Text t(line, sizeof line);
    t.str("\r\n").str(text).str("\r\n");
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(t.used), &written, nullptr);
    CloseHandle(file);
}

// ---- what the process is made of ----

void fillModules() {
    g_moduleCount = 0;
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), g_moduleHandles, sizeof g_moduleHandles, &needed)) return;
    int count = static_cast<int>(needed / sizeof(HMODULE));
    if (count > kMaxModules) count = kMaxModules;
    for (int i = 0; i < count; ++i) {
        MODULEINFO info{};
        if (!K32GetModuleInformation(GetCurrentProcess(), g_moduleHandles[i], &info, sizeof info)) continue;
        ModuleRow &row = g_modules[g_moduleCount++];
        row.base = reinterpret_cast<std::uint64_t>(info.lpBaseOfDll);
        row.size = info.SizeOfImage;
        g_wideName[0] = 0;
        if (K32GetModuleBaseNameW(GetCurrentProcess(), g_moduleHandles[i], g_wideName, kPathCapacity) == 0) {
            copyText(row.name, sizeof row.name, "?");
        } else {
            toUtf8(g_wideName, row.name, static_cast<int>(sizeof row.name));
        }
    }
}

void fillThreads() {
    g_threadCount = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more && g_threadCount < kMaxThreads; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) g_threads[g_threadCount++] = entry.th32ThreadID;
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
}

bool guardedRead(std::uint64_t address, void *out, std::size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), out, size, &done) && done == size;
}

// Unwinds by the functions' unwind tables; a leaf function (one without) has
// its return address on top of the stack.
int walkStack(CONTEXT &context, std::uint64_t *frames, int maximum) {
    int count = 0;
#if defined(__x86_64__) || defined(_M_X64)
    DWORD64 previousSp = 0;
    while (count < maximum) {
        if (context.Rip == 0) break;
        if (count > 0 && context.Rsp <= previousSp) break;
        previousSp = context.Rsp;
        frames[count++] = context.Rip;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        std::uint64_t top = 0;
        // The unwinder reads the frame without a guard: a stack pointer that
        // does not point at readable memory ends the walk first.
        if (!guardedRead(context.Rsp, &top, sizeof top)) break;
        if (function) {
            PVOID handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData, &establisher, nullptr);
        } else {
            context.Rip = top;
            context.Rsp += 8;
        }
    }
#else
    (void)context;
    (void)frames;
    (void)maximum;
#endif
    return count;
}

void threadName(HANDLE thread, char *out, int capacity) {
    out[0] = 0;
    if (!thread || !g_getThreadDescription) return;
    PWSTR description = nullptr;
    if (SUCCEEDED(g_getThreadDescription(thread, &description)) && description) {
        toUtf8(description, out, capacity);
        LocalFree(description);
    }
}

void writeThreadBlock(DWORD tid, EXCEPTION_POINTERS *pointers, DWORD reporter) {
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
    char name[128];
    threadName(thread, name, sizeof name);
    Text header = beginLine();
    header.str("-- thread ").dec(tid).str(" \"").str(name).str("\"");
    if (tid == g_mainTid.load()) header.str(" [main thread: the platform, the UI and the application code]");
    if (tid == reporter) header.str(pointers ? " [CRASHED HERE]" : " [watchdog]");
    endLine(header, true);

    bool have = false;
    if (tid == reporter) {
        if (pointers && pointers->ContextRecord) {
            g_walkContext = *pointers->ContextRecord;
            have = true;
        }
    } else if (thread) {
        // One thread at a time, suspended only while its registers are read;
        // the reporting thread never suspends itself.
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            g_threadContext.ContextFlags = CONTEXT_FULL;
            have = GetThreadContext(thread, &g_threadContext) != FALSE;
            ResumeThread(thread);
            if (have) g_walkContext = g_threadContext;
        }
    }
    if (thread) CloseHandle(thread);
    if (!have) {
        Text line = beginLine();
        line.str("   (no context)");
        endLine(line);
        return;
    }
    const int count = walkStack(g_walkContext, g_frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        char where[128];
        describeAddress(g_frames[i], g_modules, g_moduleCount, where);
        Text line = beginLine();
        line.str("   #").dec(static_cast<std::uint64_t>(i), 2).str(" ").str(where);
        endLine(line);
    }
}

// Creates the report in the first folder that takes it and sets the dump's
// path beside it; INVALID_HANDLE_VALUE and an empty path when none did.
HANDLE createReport(const char *kind, const char *stamp, wchar_t *pathOut, std::size_t pathCapacity) {
    for (int i = 0; i < g_folderCount; ++i) {
        pathOut[0] = 0;
        wideAppend(pathOut, pathCapacity, g_folders[i]);
        wideAppend(pathOut, pathCapacity, L"\\");
        wideAppendAscii(pathOut, pathCapacity, kind);
        wideAppend(pathOut, pathCapacity, L"_");
        wideAppendAscii(pathOut, pathCapacity, stamp);
        g_dumpPath[0] = 0;
        wideAppend(g_dumpPath, kPathCapacity, pathOut);
        wideAppend(g_dumpPath, kPathCapacity, L".dmp");
        wideAppend(pathOut, pathCapacity, L".txt");
        HANDLE file = CreateFileW(pathOut, GENERIC_WRITE, FILE_SHARE_READ, g_haveOwnerOnly ? &g_ownerOnly : nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
    }
    pathOut[0] = 0;
    g_dumpPath[0] = 0;
    return INVALID_HANDLE_VALUE;
}

DWORD WINAPI minidumpThread(LPVOID) {
    // Without an owner-only file there is no dump: it holds process memory.
    if (!g_miniDump || !g_haveOwnerOnly || !g_dumpPath[0]) return 0;
    HANDLE file = CreateFileW(g_dumpPath, GENERIC_WRITE, 0, &g_ownerOnly, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    // A dump needs no symbols; some dump writers (wine's) would otherwise
    // read every module's debug information first, which takes seconds each.
    if (g_symSetOptions && g_symGetOptions) g_symSetOptions(g_symGetOptions() | SYMOPT_DEFERRED_LOADS);
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = g_dumpThreadId;
    exception.ExceptionPointers = g_dumpPointers;
    exception.ClientPointers = FALSE;
    g_miniDump(GetCurrentProcess(), GetCurrentProcessId(), file, static_cast<MINIDUMP_TYPE>(kDumpFlags),
               g_dumpPointers ? &exception : nullptr, nullptr, nullptr);
    CloseHandle(file);
    return 0;
}

// Writes one report and its dump; false when another is being written or no
// folder took it (the dialogs then say "(没写成)").
bool writeDiagnosticReport(const char *kind, EXCEPTION_POINTERS *pointers, std::uint64_t hangMs, wchar_t *pathOut,
                           std::size_t pathCapacity, char *summaryOut, std::size_t summaryCapacity) {
    if (pathCapacity) pathOut[0] = 0;
    if (summaryOut && summaryCapacity) summaryOut[0] = 0;
    if (g_reporting.exchange(true)) return false;

    SYSTEMTIME now{};
    GetLocalTime(&now);
    char stamp[24];
    Text(stamp, sizeof stamp)
        .dec(now.wYear, 4).str("-").dec(now.wMonth, 2).str("-").dec(now.wDay, 2).str("_")
        .dec(now.wHour, 2).dec(now.wMinute, 2).dec(now.wSecond, 2);
    fillModules();
    g_sink.file = createReport(kind, stamp, pathOut, pathCapacity);
    g_sink.used = 0;
    const DWORD reporter = GetCurrentThreadId();

    Text l1 = beginLine();
    l1.str("==== ravo_app ").str(kind).str(" report ").str(stamp).str(" ====");
    endLine(l1);
    Text l2 = beginLine();
    l2.str("pid=").dec(GetCurrentProcessId()).str(" main_tid=").dec(g_mainTid.load()).str(" reporter_tid=").dec(reporter);
    endLine(l2);
    if (hangMs != 0) {
        Text l3 = beginLine();
        l3.str("window has not answered for ").dec(hangMs).str(" ms");
        endLine(l3);
    }
    const EXCEPTION_RECORD *record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record) {
        char where[128];
        describeAddress(reinterpret_cast<std::uint64_t>(record->ExceptionAddress), g_modules, g_moduleCount, where);
        if (summaryOut && summaryCapacity) Text(summaryOut, summaryCapacity).str(where).str(", 0x").hex(record->ExceptionCode, 8);
        Text l4 = beginLine();
        l4.str("exception: code=0x").hex(record->ExceptionCode, 8).str(" at ").str(where);
        endLine(l4);
        if (record->ExceptionCode == kAccessViolation && record->NumberParameters >= 2) {
            const ULONG_PTR access = record->ExceptionInformation[0];
            Text l5 = beginLine();
            l5.str("  access violation: ")
                .str(access == 0 ? "read" : access == 1 ? "write" : "execute (DEP)")
                .str(" at 0x")
                .hex(record->ExceptionInformation[1], 16);
            endLine(l5);
        }
    }
    fillThreads();
    Text l6 = beginLine();
    l6.str("threads: ").dec(static_cast<std::uint64_t>(g_threadCount));
    endLine(l6);

    const DWORD mainTid = g_mainTid.load();
    writeThreadBlock(mainTid, pointers, reporter);
    if (pointers && reporter != mainTid) writeThreadBlock(reporter, pointers, reporter);
    for (int i = 0; i < g_threadCount; ++i) {
        const DWORD tid = g_threads[i];
        if (tid == mainTid || (pointers && tid == reporter)) continue;
        writeThreadBlock(tid, pointers, reporter);
    }

    Text l8 = beginLine();
    l8.str("-- modules: ").dec(static_cast<std::uint64_t>(g_moduleCount));
    endLine(l8, true);
    for (int i = 0; i < g_moduleCount; ++i) {
        Text row = beginLine();
        row.str("   0x").hex(g_modules[i].base, 16).str(" 0x").hex(g_modules[i].size, 8).str(" ").str(g_modules[i].name);
        endLine(row);
    }
    sinkFlush();
    const bool written = g_sink.file != INVALID_HANDLE_VALUE;
    if (written) CloseHandle(g_sink.file);
    g_sink.file = INVALID_HANDLE_VALUE;

    if (written) {
        g_dumpPointers = pointers;
        g_dumpThreadId = reporter;
        if (HANDLE dumper = CreateThread(nullptr, 0, minidumpThread, nullptr, 0, nullptr)) {
            if (WaitForSingleObject(dumper, kDumpWaitMs) != WAIT_OBJECT_0) {
                appendToReport(pathOut, "(minidump did not finish in 20 s, skipped)");
            }
            CloseHandle(dumper);
        }
    }
    g_reporting.store(false);
    return written;
}

// ---- the dialogs ----

int showDialog(const wchar_t *title, const wchar_t *text, bool withCancel) {
    if (g_testAnswer) return g_testAnswer;
    const UINT style = (withCancel ? MB_OKCANCEL : MB_OK) | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND;
    return MessageBoxW(nullptr, text, title, style) == IDOK ? kDialogOk : kDialogCancel;
}

DWORD WINAPI crashDialogThread(LPVOID) {
    if (g_crashDialogStarted) SetEvent(g_crashDialogStarted);
    showDialog(g_crashTitle, g_crashDialog, false);
    return 0;
}

void flushLogsBounded() {
    if (!g_flush.load() || !g_flushAsked) return;
    SetEvent(g_flushAsked);
    WaitForSingleObject(g_flushDone, 3000);
}

DWORD WINAPI flushThread(LPVOID) {
    if (g_setThreadDescription) g_setThreadDescription(GetCurrentThread(), L"ravo-logflush");
    for (;;) {
        WaitForSingleObject(g_flushAsked, INFINITE);
        if (auto flush = g_flush.load()) flush();
        SetEvent(g_flushDone);
    }
}

// ---- hang ----

[[noreturn]] void exitPath(std::uint64_t noticedAtMs) {
    // Counted from the loop's end when the host told it, else from when the
    // window was seen gone.
    const std::uint64_t since = g_loopEnded.load() ? g_loopEndedAtMs.load() : noticedAtMs;
    const std::uint64_t elapsed = monotonicMs() - since;
    if (elapsed < g_times.exitGraceMs) Sleep(static_cast<DWORD>(g_times.exitGraceMs - elapsed));
    if (writeDiagnosticReport("exithang", nullptr, 0, g_hangPath, kPathCapacity, nullptr, 0) && g_hangPath[0]) {
        appendToReport(g_hangPath, "[exit] process still alive 5 s after the window was destroyed; terminated by the watchdog");
    }
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);
}

bool watchedGone() { return g_loopEnded.load() || (g_window && !IsWindow(g_window)); }

// One probe: the window's thread answers the null message when it gets back
// to its message loop; the blocking send gives up at once on a window the
// system already considers hung.
bool probeAnswered(std::uint64_t token) {
    if (g_window) {
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(g_window, WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                   static_cast<UINT>(g_times.probeAnswerMs), &result) != 0;
    }
    const std::uint64_t t0 = monotonicMs();
    g_post(token);
    while (monotonicMs() - t0 < g_times.probeAnswerMs) {
        if (g_answered.load() >= token) return true;
        if (g_loopEnded.load()) return false;
        Sleep(10);
    }
    return false;
}

DWORD WINAPI watchdogLoop(LPVOID) {
    if (g_setThreadDescription) g_setThreadDescription(GetCurrentThread(), L"ravo-watchdog");
    std::uint64_t threshold = g_times.hangThresholdMs;
    bool inEpisode = false;
    std::uint64_t episodeStart = 0;
    std::uint64_t token = 0;
    char line[128];
    for (;;) {
        Sleep(1000);
        // A crashed main thread does not answer either; the crash filter
        // reports it and ends the process, so that is no hang.
        if (g_crashed.load()) continue;
        if (watchedGone()) exitPath(monotonicMs());
        const std::uint64_t t0 = monotonicMs();
        const bool answered = probeAnswered(++token);
        if (watchedGone()) exitPath(monotonicMs());
        if (answered) {
            if (inEpisode && g_hangPath[0]) {
                Text(line, sizeof line).str("[recovered] window answered again after ").dec(monotonicMs() - episodeStart).str(" ms");
                appendToReport(g_hangPath, line);
            }
            threshold = g_times.hangThresholdMs;
            inEpisode = false;
            continue;
        }
        if (!inEpisode) {
            inEpisode = true;
            g_hangPath[0] = 0;
            episodeStart = t0;
        }
        const std::uint64_t hangMs = monotonicMs() - episodeStart;
        if (hangMs < threshold) continue;
        if (!g_hangPath[0]) writeDiagnosticReport("hang", nullptr, hangMs, g_hangPath, kPathCapacity, nullptr, 0);
        toUtf8(g_hangPath, g_utf8Path, static_cast<int>(sizeof g_utf8Path));
        hangDialogText(hangMs, g_utf8Path, g_utf8Dialog, sizeof g_utf8Dialog);
        toWide(g_utf8Dialog, g_hangDialog, 1024);
        if (showDialog(g_hangTitle, g_hangDialog, true) == kDialogOk) {
            appendToReport(g_hangPath, "[user] ended the process from the hang dialog");
            TerminateProcess(GetCurrentProcess(), static_cast<UINT>(kHangOkExitCode));
            ExitProcess(static_cast<UINT>(kHangOkExitCode));
        }
        appendToReport(g_hangPath, "[user] chose to keep waiting");
        threshold = monotonicMs() - episodeStart + g_times.keepWaitingMs;
    }
}

void startWatchdogThread() {
    HANDLE thread = CreateThread(nullptr, 0, watchdogLoop, nullptr, 0, nullptr);
    // No thread: the program runs unwatched.
    if (thread) CloseHandle(thread);
}

// ---- set-up ----

void addFolder(const wchar_t *folder) {
    if (!folder || !folder[0] || g_folderCount >= kMaxFolders) return;
    if (std::wcslen(folder) >= kPathCapacity - 40) return;  // leaves room for "\exithang_<stamp>.txt"
    g_folders[g_folderCount][0] = 0;
    wideAppend(g_folders[g_folderCount++], kPathCapacity, folder);
}

void resolveFolders() {
    // Tried in this order when a report is written; a folder that does not
    // take the file passes it on to the next.
    wchar_t value[kPathCapacity + 1];
    const DWORD length = GetEnvironmentVariableW(L"RAVO_DIAG_DIR", value, kPathCapacity + 1);
    if (length >= 1 && length <= 259) addFolder(value);
    wchar_t documents[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)) && documents[0]) {
        wchar_t logs[kPathCapacity] = {};
        wideAppend(logs, kPathCapacity, documents);
        wideAppend(logs, kPathCapacity, L"\\ravo_logs");
        if (std::wcslen(logs) < kPathCapacity - 1) {
            CreateDirectoryW(logs, nullptr);
            addFolder(logs);
        }
    }
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    if (tempLength > 0 && tempLength <= MAX_PATH) {
        while (tempLength > 3 && temp[tempLength - 1] == L'\\') temp[--tempLength] = 0;
        addFolder(temp);
    }
}

void prepareOwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    const bool haveUser = GetTokenInformation(token, TokenUser, g_tokenUser, sizeof g_tokenUser, &size) != FALSE;
    CloseHandle(token);
    if (!haveUser) return;
    PSID user = reinterpret_cast<TOKEN_USER *>(g_tokenUser)->User.Sid;
    auto *acl = reinterpret_cast<PACL>(g_acl);
    if (!InitializeAcl(acl, sizeof g_acl, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)) return;
    if (!InitializeSecurityDescriptor(&g_descriptor, SECURITY_DESCRIPTOR_REVISION)) return;
    if (!SetSecurityDescriptorDacl(&g_descriptor, TRUE, acl, FALSE)) return;
    // Protected: the folder's inherited entries do not widen it.
    SetSecurityDescriptorControl(&g_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    g_ownerOnly.nLength = sizeof g_ownerOnly;
    g_ownerOnly.lpSecurityDescriptor = &g_descriptor;
    g_ownerOnly.bInheritHandle = FALSE;
    g_haveOwnerOnly = true;
}

void readTestAnswer() {
    wchar_t answer[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"RAVO_HOST_TEST_DIALOG_ANSWER", answer, 16);
    if (length == 0 || length >= 16) return;
    g_testAnswer = std::wcscmp(answer, L"ok") == 0 ? kDialogOk : kDialogCancel;
}

}  // namespace

LONG WINAPI CrashFilter(EXCEPTION_POINTERS *pointers) {
    if (g_crashed.exchange(true)) {
        // A fault while the first crash is being reported: on the reporting
        // thread itself the system ends the process now; any other thread
        // waits, so that the first report and its dialog are not cut short.
        if (g_crashTid.load() != GetCurrentThreadId()) {
            for (;;) Sleep(INFINITE);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    g_crashTid.store(GetCurrentThreadId());
    writeDiagnosticReport("crash", pointers, 0, g_crashPath, kPathCapacity, g_crashSummary, sizeof g_crashSummary);
    // The file log after the report: flushing first could deadlock on a lock
    // the crashed code holds, and lose the report with it.
    flushLogsBounded();
    const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : kAccessViolation;
    if ((g_shutdownInProgress && g_shutdownInProgress()) || g_loopEnded.load()) {
        appendToReport(g_crashPath, "[exit] crashed during process shutdown; no dialog");
        // Ended by the exception's code, never 0: a crash is not a clean end.
        TerminateProcess(GetCurrentProcess(), code ? code : 1);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    toUtf8(g_crashPath, g_utf8Path, static_cast<int>(sizeof g_utf8Path));
    crashDialogText(g_crashSummary, g_utf8Path, g_utf8Dialog, sizeof g_utf8Dialog);
    toWide(g_utf8Dialog, g_crashDialog, 1024);
    g_crashDialogStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dialog = CreateThread(nullptr, 0, crashDialogThread, nullptr, 0, nullptr);
    if (!dialog) return EXCEPTION_CONTINUE_SEARCH;
    if (g_crashDialogStarted && WaitForSingleObject(g_crashDialogStarted, 3000) == WAIT_OBJECT_0) {
        WaitForSingleObject(dialog, 30u * 60u * 1000u);
    }
    CloseHandle(dialog);
    // The system's own handling follows and ends the process with the
    // exception's code.
    return EXCEPTION_CONTINUE_SEARCH;
}

void InstallCrashHandler() {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        g_mainTid.store(GetCurrentThreadId());
        g_sink.file = INVALID_HANDLE_VALUE;
        resolveFolders();
        prepareOwnerOnly();
        readTestAnswer();
        toWide(kCrashDialogTitle, g_crashTitle, 64);
        toWide(kHangDialogTitle, g_hangTitle, 64);
        g_miniDump = lookUp<MiniDumpWriteDumpFn>(L"dbghelp.dll", "MiniDumpWriteDump", true);
        g_symSetOptions = lookUp<SymOptionsFn>(L"dbghelp.dll", "SymSetOptions");
        g_symGetOptions = lookUp<SymGetOptionsFn>(L"dbghelp.dll", "SymGetOptions");
        g_getThreadDescription = lookUp<GetThreadDescriptionFn>(L"kernel32.dll", "GetThreadDescription");
        g_setThreadDescription = lookUp<SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
        g_shutdownInProgress = lookUp<ShutdownInProgressFn>(L"ntdll.dll", "RtlDllShutdownInProgress");
        g_flushAsked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_flushDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (g_flushAsked && g_flushDone) {
            if (HANDLE flusher = CreateThread(nullptr, 0, flushThread, nullptr, 0, nullptr)) CloseHandle(flusher);
        }
    }
    // Again on every call: a library loaded in between may have put its own
    // filter in.
    SetUnhandledExceptionFilter(CrashFilter);
}

void SetCrashLogFlush(void (*flush)()) { g_flush.store(flush); }

void HangProbeAnswered(std::uint64_t token) {
    std::uint64_t seen = g_answered.load();
    while (seen < token && !g_answered.compare_exchange_weak(seen, token)) {
    }
}

void StartHangWatchdog(HWND window, const WatchdogTimes &times) {
    if (!window || g_watching.exchange(true)) return;
    g_window = window;
    g_times = times;
    startWatchdogThread();
}

void StartHangWatchdog(PostProbe post, const WatchdogTimes &times) {
    if (!post || g_watching.exchange(true)) return;
    g_post = post;
    g_times = times;
    startWatchdogThread();
}

void NoteEventLoopEnded() {
    g_loopEndedAtMs.store(monotonicMs());
    g_loopEnded.store(true);
}

}  // namespace crashwatch
