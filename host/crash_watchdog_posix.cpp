// The crash and hang watchdog where the operating system is Linux.
//
// Everything the report writer touches is static and sized up front: it runs
// inside a signal handler of a crashed process, or on the watchdog thread of a
// hung one, and must not allocate, take a lock another thread may hold, or
// trust memory it reads. Files are read and written with plain system calls;
// stack memory is read with process_vm_readv, which fails instead of faulting.

#include "crash_watchdog.h"
#include "report_text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char **environ;

namespace crashwatch {
namespace {

constexpr int kMaxModules = 512;
constexpr int kMaxThreads = 512;
constexpr int kMaxFrames = 48;
constexpr int kMaxFolders = 3;
constexpr std::size_t kPathCapacity = 260;
constexpr std::size_t kSinkCapacity = 16384;
constexpr std::size_t kLineCapacity = 1024;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ---- process-wide state, all static ----

std::atomic<pid_t> g_mainTid{0};
std::atomic<bool> g_crashed{false};
std::atomic<bool> g_reporting{false};
std::atomic<bool> g_loopEnded{false};
std::atomic<std::uint64_t> g_loopEndedAtMs{0};
std::atomic<bool> g_watching{false};

char g_folders[kMaxFolders][kPathCapacity];
int g_folderCount = 0;
char g_selfExe[PATH_MAX];
long g_utcOffsetSeconds = 0;

struct ReportSink {
    int fd = -1;
    std::size_t used = 0;
    char buffer[kSinkCapacity];
} g_sink;
char g_line[kLineCapacity];
std::size_t g_lineUsed = 0;

ModuleRow g_modules[kMaxModules];
int g_moduleCount = 0;
pid_t g_threads[kMaxThreads];
int g_threadCount = 0;
std::uint64_t g_frames[kMaxFrames];

char g_crashPath[kPathCapacity];
char g_crashSummary[160];
char g_crashDialog[1024];
char g_hangPath[kPathCapacity];
char g_hangDialog[1024];
char g_readBuffer[4096];

// What the crashed thread's signal told, or nothing for a hang report.
struct Registers {
    std::uint64_t ip = 0, sp = 0, fp = 0;
};
struct CrashInfo {
    int signal = 0;
    int access = -1;  // 0 read, 1 write, 2 execute, -1 not a memory access
    std::uint64_t faultAddress = 0;
    bool hasContext = false;
    Registers context;
};

// Another thread's registers, taken while it waits in the capture signal's
// handler; the reporter lets it go once its stack is walked.
constexpr int kStateIdle = 0, kStateAsked = 1, kStateHeld = 2, kStateReleased = 3;
std::atomic<int> g_captureState{kStateIdle};
std::atomic<pid_t> g_captureTid{0};
Registers g_captured;
int g_captureSignal = 0;

// The file log's flush runs on a thread made at install time.
std::atomic<void (*)()> g_flush{nullptr};
sem_t g_flushAsked;
sem_t g_flushDone;

WatchdogTimes g_times;
PostProbe g_post = nullptr;
std::atomic<std::uint64_t> g_answered{0};

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleepMs(std::uint64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- the report file ----

void sinkWrite(const char *data, std::size_t size) {
    while (size > 0 && g_sink.fd >= 0) {
        const ssize_t n = write(g_sink.fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void sinkFlush() {
    if (g_sink.fd >= 0 && g_sink.used > 0) sinkWrite(g_sink.buffer, g_sink.used);
    g_sink.used = 0;
}

// One report line: built in g_line (cut at 1023 bytes), then buffered with its
// CR LF; `blankBefore` writes an empty line first.
Text beginLine() {
    g_lineUsed = 0;
    return Text(g_line, kLineCapacity - 2);
}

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

void appendToReport(const char *path, const char *text) {
    if (!path || !path[0]) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    char line[256];
    Text t(line, sizeof line);
    t.str("\r\n").str(text).str("\r\n");
    ssize_t ignored = write(fd, line, t.used);
    (void)ignored;
    close(fd);
}

// ---- what the process is made of ----

// Reads a /proc file line by line into `line`, calling `onLine` for each.
template <typename OnLine>
void forEachProcLine(const char *path, OnLine onLine) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char line[600];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = read(fd, g_readBuffer, sizeof g_readBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = g_readBuffer[i];
            if (c == '\n') {
                line[used] = 0;
                onLine(line);
                used = 0;
            } else if (used + 1 < sizeof line) {
                line[used++] = c;
            }
        }
    }
    if (used > 0) {
        line[used] = 0;
        onLine(line);
    }
    close(fd);
}

std::uint64_t parseHex(const char *&p) {
    std::uint64_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        else break;
    }
    return v;
}

// One row per mapped program or library (a file with code mapped), from its
// first mapping to the end of its last adjacent one; fonts and other mapped
// data files are left out.
void fillModules() {
    g_moduleCount = 0;
    static char lastPath[256];
    static bool hasCode[kMaxModules];
    lastPath[0] = 0;
    forEachProcLine("/proc/self/maps", [](const char *line) {
        const char *p = line;
        const std::uint64_t start = parseHex(p);
        if (*p != '-') return;
        ++p;
        const std::uint64_t end = parseHex(p);
        const bool code = p[0] == ' ' && p[1] && p[2] && p[3] == 'x';
        const char *path = std::strchr(p, '/');
        if (!path) return;
        if (std::strncmp(path, lastPath, sizeof lastPath - 1) == 0 && g_moduleCount > 0) {
            ModuleRow &row = g_modules[g_moduleCount - 1];
            if (end > row.base) row.size = end - row.base;
            hasCode[g_moduleCount - 1] = hasCode[g_moduleCount - 1] || code;
            return;
        }
        if (g_moduleCount > 0 && !hasCode[g_moduleCount - 1]) --g_moduleCount;  // the previous file had no code
        if (g_moduleCount >= kMaxModules) return;
        copyText(lastPath, sizeof lastPath, path);
        hasCode[g_moduleCount] = code;
        ModuleRow &row = g_modules[g_moduleCount++];
        row.base = start;
        row.size = end - start;
        const char *base = std::strrchr(path, '/');
        copyText(row.name, sizeof row.name, base ? base + 1 : path);
        if (!row.name[0]) copyText(row.name, sizeof row.name, "?");
    });
    if (g_moduleCount > 0 && !hasCode[g_moduleCount - 1]) --g_moduleCount;
}

void fillThreads() {
    g_threadCount = 0;
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) static char entries[8192];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            long tid = 0;
            for (const char *c = entry->d_name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
            if (g_threadCount < kMaxThreads) g_threads[g_threadCount++] = static_cast<pid_t>(tid);
        }
    }
    close(fd);
}

void threadName(pid_t tid, char *out, std::size_t capacity) {
    char path[64];
    Text(path, sizeof path).str("/proc/self/task/").dec(static_cast<std::uint64_t>(tid)).str("/comm");
    out[0] = 0;
    forEachProcLine(path, [&](const char *line) {
        if (!out[0]) copyText(out, capacity, line);
    });
}

// A read of the process's own memory that fails instead of faulting.
bool guardedRead(std::uint64_t address, void *out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void *>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Follows the frame-pointer chain: every frame of code built with frame
// pointers (the host and the app library are), and it stops at the first
// frame that breaks the chain.
int walkStack(const Registers &regs, std::uint64_t *frames, int maximum) {
    int count = 0;
    if (regs.ip == 0 || maximum <= 0) return 0;
    frames[count++] = regs.ip;
    std::uint64_t fp = regs.fp;
    std::uint64_t previous = regs.sp;
    while (count < maximum) {
        if (fp == 0 || fp < previous || (fp & 7) != 0) break;
        std::uint64_t pair[2];
        if (!guardedRead(fp, pair, sizeof pair)) break;
        if (pair[1] == 0) break;
        frames[count++] = pair[1];
        previous = fp;
        fp = pair[0];
        if (fp <= previous) break;
    }
    return count;
}

Registers registersOf(const void *ucontextPointer) {
    Registers r;
    const auto *uc = static_cast<const ucontext_t *>(ucontextPointer);
#if defined(__x86_64__)
    r.ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    r.sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    r.fp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    r.ip = uc->uc_mcontext.pc;
    r.sp = uc->uc_mcontext.sp;
    r.fp = uc->uc_mcontext.regs[29];
#else
    (void)uc;
#endif
    return r;
}

void captureHandler(int, siginfo_t *, void *ucontext) {
    const int saved = errno;
    if (g_captureTid.load() == currentTid()) {
        int asked = kStateAsked;
        if (g_captureState.compare_exchange_strong(asked, kStateHeld)) {
            g_captured = registersOf(ucontext);
            g_captureState.store(kStateHeld, std::memory_order_release);
            // Held here, as if suspended, until the reporter has walked the
            // stack; a reporter that never comes back lets go after a second.
            for (int i = 0; i < 1000 && g_captureState.load() == kStateHeld; ++i) sleepMs(1);
        }
    }
    errno = saved;
}

// Whether `tid` blocks the capture signal (some libraries' threads block
// every signal): such a thread would only be waited for in vain.
bool blocksCapture(pid_t tid) {
    char path[64];
    Text(path, sizeof path).str("/proc/self/task/").dec(static_cast<std::uint64_t>(tid)).str("/status");
    bool blocked = false;
    forEachProcLine(path, [&](const char *line) {
        if (std::strncmp(line, "SigBlk:", 7) != 0) return;
        const char *p = line + 7;
        while (*p == ' ' || *p == '\t') ++p;
        const std::uint64_t mask = parseHex(p);
        blocked = (mask >> (g_captureSignal - 1)) & 1u;
    });
    return blocked;
}

// Asks `tid` for its registers; false when it does not answer in time.
bool captureThread(pid_t tid, Registers &out) {
    if (g_captureSignal == 0 || blocksCapture(tid)) return false;
    g_captureTid.store(tid);
    g_captureState.store(kStateAsked);
    if (syscall(SYS_tgkill, getpid(), tid, g_captureSignal) != 0) {
        g_captureState.store(kStateIdle);
        return false;
    }
    for (int i = 0; i < 500; ++i) {
        if (g_captureState.load(std::memory_order_acquire) == kStateHeld) {
            out = g_captured;
            return true;
        }
        sleepMs(1);
    }
    int asked = kStateAsked;
    g_captureState.compare_exchange_strong(asked, kStateIdle);
    if (g_captureState.load() == kStateHeld) {
        out = g_captured;
        return true;
    }
    return false;
}

void releaseCapturedThread() {
    int held = kStateHeld;
    g_captureState.compare_exchange_strong(held, kStateReleased);
    g_captureTid.store(0);
}

void writeThreadBlock(pid_t tid, pid_t reporter, const CrashInfo *crash) {
    char name[128];
    threadName(tid, name, sizeof name);
    Text header = beginLine();
    header.str("-- thread ").dec(static_cast<std::uint64_t>(tid)).str(" \"").str(name).str("\"");
    if (tid == g_mainTid.load()) header.str(" [main thread: the platform, the UI and the application code]");
    if (tid == reporter) header.str(crash ? " [CRASHED HERE]" : " [watchdog]");
    endLine(header, true);

    Registers regs;
    bool have = false;
    bool held = false;
    if (tid == reporter) {
        if (crash && crash->hasContext) {
            regs = crash->context;
            have = true;
        }
    } else {
        have = held = captureThread(tid, regs);
    }
    if (!have) {
        Text line = beginLine();
        line.str("   (no context)");
        endLine(line);
    } else {
        const int count = walkStack(regs, g_frames, kMaxFrames);
        for (int i = 0; i < count; ++i) {
            char where[128];
            describeAddress(g_frames[i], g_modules, g_moduleCount, where);
            Text line = beginLine();
            line.str("   #").dec(static_cast<std::uint64_t>(i), 2).str(" ").str(where);
            endLine(line);
        }
    }
    if (held) releaseCapturedThread();
}

// Creates the report in the first folder that takes it. Only the owner may
// read it: thread names and modules are nobody else's business.
int createReport(const char *kind, const char *stamp, char *pathOut, std::size_t pathCapacity) {
    for (int i = 0; i < g_folderCount; ++i) {
        Text path(pathOut, pathCapacity);
        path.str(g_folders[i]).str("/").str(kind).str("_").str(stamp).str(".txt");
        const int fd = open(pathOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
    }
    if (pathCapacity) pathOut[0] = 0;
    return -1;
}

// Writes one report; false when another is being written or no folder took
// it (the dialogs then say "(没写成)").
bool writeDiagnosticReport(const char *kind, const CrashInfo *crash, std::uint64_t hangMs, char *pathOut,
                           std::size_t pathCapacity, char *summaryOut, std::size_t summaryCapacity) {
    if (pathCapacity) pathOut[0] = 0;
    if (summaryOut && summaryCapacity) summaryOut[0] = 0;
    if (g_reporting.exchange(true)) return false;

    char stamp[24];
    formatStamp(static_cast<std::int64_t>(time(nullptr)) + g_utcOffsetSeconds, stamp);
    fillModules();
    g_sink.fd = createReport(kind, stamp, pathOut, pathCapacity);
    g_sink.used = 0;
    const pid_t reporter = currentTid();

    Text l1 = beginLine();
    l1.str("==== ravo_app ").str(kind).str(" report ").str(stamp).str(" ====");
    endLine(l1);
    Text l2 = beginLine();
    l2.str("pid=").dec(static_cast<std::uint64_t>(getpid())).str(" main_tid=").dec(static_cast<std::uint64_t>(g_mainTid.load()));
    l2.str(" reporter_tid=").dec(static_cast<std::uint64_t>(reporter));
    endLine(l2);
    if (hangMs != 0) {
        Text l3 = beginLine();
        l3.str("window has not answered for ").dec(hangMs).str(" ms");
        endLine(l3);
    }
    if (crash) {
        // The signal stands where the exception code would: the same format.
        const std::uint64_t at = crash->hasContext ? crash->context.ip : 0;
        char where[128];
        describeAddress(at, g_modules, g_moduleCount, where);
        if (summaryOut && summaryCapacity) {
            Text(summaryOut, summaryCapacity).str(where).str(", 0x").hex(static_cast<std::uint64_t>(crash->signal), 8);
        }
        Text l4 = beginLine();
        l4.str("exception: code=0x").hex(static_cast<std::uint64_t>(crash->signal), 8).str(" at ").str(where);
        endLine(l4);
        if (crash->access >= 0) {
            Text l5 = beginLine();
            l5.str("  access violation: ")
                .str(crash->access == 0 ? "read" : crash->access == 1 ? "write" : "execute (DEP)")
                .str(" at 0x")
                .hex(crash->faultAddress, 16);
            endLine(l5);
        }
    }
    fillThreads();
    Text l6 = beginLine();
    l6.str("threads: ").dec(static_cast<std::uint64_t>(g_threadCount));
    endLine(l6);

    const pid_t mainTid = g_mainTid.load();
    writeThreadBlock(mainTid, reporter, crash);
    if (crash && reporter != mainTid) writeThreadBlock(reporter, reporter, crash);
    for (int i = 0; i < g_threadCount; ++i) {
        const pid_t tid = g_threads[i];
        if (tid == mainTid || (crash && tid == reporter)) continue;
        writeThreadBlock(tid, reporter, crash);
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
    const bool written = g_sink.fd >= 0;
    if (written) close(g_sink.fd);
    g_sink.fd = -1;
    g_reporting.store(false);
    return written;
}

// ---- the dialogs, in a child process ----

alignas(16) char g_childStack[64 * 1024];
const char *g_childArgv[6];

// Runs in the child made by clone(CLONE_VM | CLONE_VFORK): it shares our
// memory until execve, so it only execs. Instrumented code could touch the
// sanitizers' state, which the parent may hold locked.
__attribute__((no_sanitize("address", "undefined"))) int execDialog(void *) {
    syscall(SYS_execve, g_selfExe, g_childArgv, environ);
    syscall(SYS_exit, 127);
    return 127;
}

// Shows one dialog through `<self> --diagnostic-dialog KIND TEXT` and returns
// its answer; 0 when it could not be shown or did not answer within
// `limitMs` (0: no limit). No fork(): its handlers could deadlock in a
// crashed process.
int showDialog(const char *kind, const char *text, std::uint64_t limitMs) {
    g_childArgv[0] = g_selfExe;
    g_childArgv[1] = kDialogArgument;
    g_childArgv[2] = kind;
    g_childArgv[3] = text;
    g_childArgv[4] = nullptr;
    const pid_t child = clone(execDialog, g_childStack + sizeof g_childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    if (child <= 0) return 0;
    const std::uint64_t start = monotonicMs();
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, limitMs ? WNOHANG : 0);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        if (done < 0 && errno != EINTR) return 0;
        if (limitMs && monotonicMs() - start >= limitMs) return 0;
        if (limitMs) sleepMs(20);
    }
}

// ---- crash ----

void flushLogsBounded() {
    if (!g_flush.load()) return;
    sem_post(&g_flushAsked);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 3;
    while (sem_timedwait(&g_flushDone, &until) != 0 && errno == EINTR) {
    }
}

void flushThread() {
    pthread_setname_np(pthread_self(), "ravo-logflush");
    for (;;) {
        while (sem_wait(&g_flushAsked) != 0) {
        }
        if (auto flush = g_flush.load()) flush();
        sem_post(&g_flushDone);
    }
}

int accessOf(int signal, const void *ucontextPointer) {
    if (signal != SIGSEGV && signal != SIGBUS) return -1;
#if defined(__x86_64__)
    const auto *uc = static_cast<const ucontext_t *>(ucontextPointer);
    const auto error = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    if (error & 0x10) return 2;
    return (error & 0x2) ? 1 : 0;
#else
    (void)ucontextPointer;
    return 0;
#endif
}

[[noreturn]] void dieBy(int signal) {
    // The default action ends the process by the signal: never a clean code.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    syscall(SYS_tgkill, getpid(), currentTid(), signal);
    struct sigaction abortPlain {};
    abortPlain.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &abortPlain, nullptr);
    abort();
}

void crashHandler(int signal, siginfo_t *info, void *ucontext) {
    if (g_crashed.exchange(true)) {
        // Another thread is reporting the first crash and will end the
        // process; only the first one is reported.
        for (;;) pause();
    }
    CrashInfo crash;
    crash.signal = signal;
    crash.access = accessOf(signal, ucontext);
    crash.faultAddress = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    crash.context = registersOf(ucontext);
    crash.hasContext = crash.context.ip != 0;
    const bool wrote = writeDiagnosticReport("crash", &crash, 0, g_crashPath, sizeof g_crashPath, g_crashSummary,
                                             sizeof g_crashSummary);
    (void)wrote;
    flushLogsBounded();
    if (g_loopEnded.load()) {
        appendToReport(g_crashPath, "[exit] crashed during process shutdown; no dialog");
        dieBy(signal);
    }
    crashDialogText(g_crashSummary, g_crashPath, g_crashDialog, sizeof g_crashDialog);
    showDialog("crash", g_crashDialog, 30u * 60u * 1000u);
    dieBy(signal);
}

// ---- hang ----

void exitPath() {
    // Counted from the moment the loop returned, not from when this thread
    // noticed.
    const std::uint64_t elapsed = monotonicMs() - g_loopEndedAtMs.load();
    if (elapsed < g_times.exitGraceMs) sleepMs(g_times.exitGraceMs - elapsed);
    if (writeDiagnosticReport("exithang", nullptr, 0, g_hangPath, sizeof g_hangPath, nullptr, 0) && g_hangPath[0]) {
        appendToReport(g_hangPath, "[exit] process still alive 5 s after the window was destroyed; terminated by the watchdog");
    }
    _exit(0);
}

void watchdogLoop() {
    pthread_setname_np(pthread_self(), "ravo-watchdog");
    std::uint64_t threshold = g_times.hangThresholdMs;
    bool inEpisode = false;
    std::uint64_t episodeStart = 0;
    std::uint64_t token = 0;
    for (;;) {
        sleepMs(1000);
        // A crashed main thread does not answer either; the crash handler
        // reports it and ends the process, so that is no hang.
        if (g_crashed.load()) continue;
        if (g_loopEnded.load()) exitPath();
        const std::uint64_t t0 = monotonicMs();
        ++token;
        g_post(token);
        bool answered = false;
        while (monotonicMs() - t0 < g_times.probeAnswerMs) {
            if (g_answered.load() >= token) {
                answered = true;
                break;
            }
            if (g_loopEnded.load()) break;
            sleepMs(10);
        }
        if (g_loopEnded.load()) exitPath();
        if (answered) {
            if (inEpisode && g_hangPath[0]) {
                char line[128];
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
        if (!g_hangPath[0]) writeDiagnosticReport("hang", nullptr, hangMs, g_hangPath, sizeof g_hangPath, nullptr, 0);
        hangDialogText(hangMs, g_hangPath, g_hangDialog, sizeof g_hangDialog);
        if (showDialog("hang", g_hangDialog, 0) == kDialogOk) {
            appendToReport(g_hangPath, "[user] ended the process from the hang dialog");
            _exit(kHangOkExitCode);
        }
        appendToReport(g_hangPath, "[user] chose to keep waiting");
        threshold = monotonicMs() - episodeStart + g_times.keepWaitingMs;
    }
}

// ---- set-up ----

void addFolder(const char *folder) {
    if (!folder || !folder[0] || g_folderCount >= kMaxFolders) return;
    if (std::strlen(folder) >= kPathCapacity - 40) return;  // leaves room for "/exithang_<stamp>.txt"
    copyText(g_folders[g_folderCount++], kPathCapacity, folder);
}

void resolveFolders() {
    // Tried in this order when a report is written; a folder that does not
    // take the file passes it on to the next.
    const char *configured = std::getenv("RAVO_DIAG_DIR");
    if (configured && std::strlen(configured) >= 1 && std::strlen(configured) <= 259) addFolder(configured);
    char documents[kPathCapacity] = {};
    const char *xdgDocuments = std::getenv("XDG_DOCUMENTS_DIR");
    const char *home = std::getenv("HOME");
    if (xdgDocuments && xdgDocuments[0]) {
        Text(documents, sizeof documents).str(xdgDocuments).str("/ravo_logs");
    } else if (home && home[0]) {
        Text(documents, sizeof documents).str(home).str("/Documents/ravo_logs");
    }
    if (documents[0]) {
        char parent[kPathCapacity];
        copyText(parent, sizeof parent, documents);
        if (char *slash = std::strrchr(parent, '/')) *slash = 0;
        mkdir(parent, 0700);
        mkdir(documents, 0700);
        addFolder(documents);
    }
    const char *temp = std::getenv("TMPDIR");
    addFolder(temp && temp[0] ? temp : "/tmp");
}

void installSignals() {
    // A stack of its own, so that a stack overflow can still be reported.
    alignas(16) static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);

    struct sigaction crash {};
    crash.sa_sigaction = crashHandler;
    crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&crash.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &crash, nullptr);

    struct sigaction capture {};
    capture.sa_sigaction = captureHandler;
    capture.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&capture.sa_mask);
    g_captureSignal = SIGRTMIN + 4;
    sigaction(g_captureSignal, &capture, nullptr);
}

}  // namespace

void InstallCrashHandler() {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        g_mainTid.store(currentTid());
        resolveFolders();
        const ssize_t n = readlink("/proc/self/exe", g_selfExe, sizeof g_selfExe - 1);
        g_selfExe[n > 0 ? n : 0] = 0;
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        g_utcOffsetSeconds = local.tm_gmtoff;
        sem_init(&g_flushAsked, 0, 0);
        sem_init(&g_flushDone, 0, 0);
        std::thread(flushThread).detach();
    }
    // Again on every call: a library loaded in between may have put its own
    // handlers in.
    installSignals();
}

void SetCrashLogFlush(void (*flush)()) { g_flush.store(flush); }

void HangProbeAnswered(std::uint64_t token) {
    std::uint64_t seen = g_answered.load();
    while (seen < token && !g_answered.compare_exchange_weak(seen, token)) {
    }
}

void StartHangWatchdog(PostProbe post, const WatchdogTimes &times) {
    if (!post || g_watching.exchange(true)) return;
    g_post = post;
    g_times = times;
    try {
        std::thread(watchdogLoop).detach();
    } catch (...) {
        // No thread: the program runs unwatched.
    }
}

void NoteEventLoopEnded() {
    g_loopEndedAtMs.store(monotonicMs());
    g_loopEnded.store(true);
}

}  // namespace crashwatch
