#pragma once

// The host watches its own process: a crash or a main loop that stops
// answering leaves a plain-text report for people, and a dialog tells the
// user where it is. It lives in the host, not in the app library, so that it
// works when the library is broken or never loads. Standard C++ and the
// operating system only: no Qt, because a crashed or hung main thread cannot
// run Qt code.

#include <cstddef>
#include <cstdint>

namespace crashwatch {

// Times the watchdog counts with. The defaults are what users get; the host's
// test hooks shorten them.
struct WatchdogTimes {
    std::uint64_t hangThresholdMs = 15000;  // first hang dialog
    std::uint64_t keepWaitingMs = 60000;    // next dialog after "keep waiting"
    std::uint64_t probeAnswerMs = 2000;     // one probe's wait
    std::uint64_t exitGraceMs = 5000;       // alive this long after the loop ended: exit hang
};

// First thing in main, and again once the main window exists. The first call
// records the calling thread as the main thread and resolves every folder a
// report may go to (writing a report must not allocate or look anything up).
void InstallCrashHandler();

// The file log's flush, run after a crash report is written, on a thread of
// its own and bounded in time (never inside the signal handler itself).
void SetCrashLogFlush(void (*flush)());

// The event loop probe: the watchdog calls `post(token)` from its own thread;
// the main loop answers by calling HangProbeAnswered(token) when it gets to it.
using PostProbe = void (*)(std::uint64_t token);
void HangProbeAnswered(std::uint64_t token);

// Starts the watchdog thread once; later calls do nothing.
void StartHangWatchdog(PostProbe post, const WatchdogTimes &times = {});

// The main loop has returned: from now on the process should end within the
// exit grace, else the watchdog reports an exit hang and ends it.
void NoteEventLoopEnded();

// The child process that shows one dialog: "crash" (OK) or "hang" (OK,
// Cancel). The program runs it as `<self> --diagnostic-dialog KIND TEXT`.
inline constexpr const char *kDialogArgument = "--diagnostic-dialog";
inline constexpr int kDialogOk = 1;
inline constexpr int kDialogCancel = 2;
inline constexpr int kHangOkExitCode = 0xDEAD;  // 57005; a POSIX parent sees 173

// ---- pure parts, shared by the report writer and its tests ----

// "2026-12-13_201530" from seconds since the epoch already shifted to local
// time. `out` holds at least 18 bytes.
void formatStamp(std::int64_t localSeconds, char *out);

struct ModuleRow {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    char name[64] = {};
};
// "name+0x1f3" for an address inside a module, else "0x%016llx"; at most 127
// characters. `out` holds at least 128 bytes.
void describeAddress(std::uint64_t address, const ModuleRow *rows, int count, char *out);

// The dialogs' texts (UTF-8, '\n' line breaks); an empty report path reads
// "(没写成)". Cut to `capacity`.
void crashDialogText(const char *summary, const char *reportPath, char *out, std::size_t capacity);
void hangDialogText(std::uint64_t hangMs, const char *reportPath, char *out, std::size_t capacity);
inline constexpr const char *kCrashDialogTitle = "RAVO App 崩溃";
inline constexpr const char *kHangDialogTitle = "RAVO App 无响应";

}  // namespace crashwatch
