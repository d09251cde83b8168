// The crash and hang watchdog where the operating system is Linux.
//
// Everything the report writer touches is static and sized up front: it runs
// inside a signal handler of a crashed process, or on the watchdog thread of a
// hung one, and must not allocate, take a lock another thread may hold, or
// trust memory it reads. Files are read and written with plain system calls;
// other modules' memory is read with process_vm_readv, which fails instead of
// faulting, and a walk of a stack that faults ends instead of the process.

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
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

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
// Each module's dynamic symbol table, found when a frame first needs it.
struct SymbolTable {
    bool looked = false;
    bool usable = false;
    std::uint64_t bias = 0;     // table addresses plus this are addresses in memory
    std::uint64_t symbols = 0;  // first entry, in memory
    std::uint64_t count = 0;
    std::uint64_t names = 0;  // the string table, in memory
    std::uint64_t namesSize = 0;
};
SymbolTable g_symbolTables[kMaxModules];
pid_t g_threads[kMaxThreads];
int g_threadCount = 0;
std::uint64_t g_frames[kMaxFrames];

char g_crashPath[kPathCapacity];
char g_crashSummary[160];
char g_crashDialog[1024];
char g_hangPath[kPathCapacity];
char g_hangDialog[1024];
char g_readBuffer[4096];

// What the crashed thread's signal told, and its stack as the thread walked
// it; nothing for a hang report.
struct CrashInfo {
    int signal = 0;
    int access = -1;  // 0 read, 1 write, 2 execute, -1 not a memory access
    std::uint64_t faultAddress = 0;
    std::uint64_t ip = 0;  // the faulting instruction, 0 when the signal did not tell
    std::uint64_t frames[kMaxFrames] = {};
    int frameCount = 0;
};

// Another thread's stack, walked by that thread in the capture signal's
// handler and handed over here. One request at a time: the word holds the
// request's number and its state, so that a thread that answers after the
// reporter gave up on it cannot write into the next thread's answer.
constexpr std::uint64_t kCaptureIdle = 0, kCaptureAsked = 1, kCaptureWalking = 2, kCapturePublishing = 3,
                        kCaptureDone = 4;
constexpr std::uint64_t captureWord(std::uint64_t request, std::uint64_t state) { return request << 3 | state; }
std::atomic<std::uint64_t> g_capture{kCaptureIdle};
std::atomic<pid_t> g_captureTid{0};
std::uint64_t g_captureRequest = 0;
std::uint64_t g_capturedFrames[kMaxFrames];
int g_capturedCount = 0;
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
        g_symbolTables[g_moduleCount].looked = false;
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

// ---- walking a stack ----
//
// An unwinder follows only the stack of the thread it runs on, so every
// thread walks its own: the crashed one in the crash handler, every other one
// in the capture signal's handler. The app library and the system's libraries
// keep no frame pointers, so the walk follows the unwind tables (.eh_frame),
// with the unwinder of libgcc_s that C++ exceptions use and that the process
// has loaded anyway. It may run in a signal handler: it allocates nothing and
// takes no lock, for with glibc 2.35 and later it finds a module's tables
// through _dl_find_object, which is lock-free (before, it went through
// dl_iterate_phdr and the loader's lock). Only tables registered at run time
// (a JIT compiler's, such as a software OpenGL driver's) are searched under a
// mutex of its own: a thread stopped inside that search would wait on itself,
// stay "(no context)" and keep waiting. It starts in the handler and passes
// the signal's trampoline, whose frame the kernel wrote, into the frame the
// signal interrupted; the handler's own frames before it are left out.

// Frames of the handler itself before the interrupted one, at most.
constexpr int kHandlerFramesAtMost = 32;

struct Walk {
    std::uint64_t *frames;
    int maximum;
    std::uint64_t interrupted;  // the instruction the signal interrupted
    volatile int count;         // read again after a fault ended the walk
    int visited;
    std::uint64_t lastCfa;
};

_Unwind_Reason_Code onFrame(_Unwind_Context *context, void *argument) {
    Walk &walk = *static_cast<Walk *>(argument);
    if (++walk.visited > walk.maximum + kHandlerFramesAtMost) return _URC_END_OF_STACK;
    int signalFrame = 0;
    const std::uint64_t ip = _Unwind_GetIPInfo(context, &signalFrame);
    const std::uint64_t cfa = _Unwind_GetCFA(context);
    if (walk.count == 0) {
        // The interrupted frame is the one the unwinder entered through a
        // signal: its address is the instruction itself, not a return address.
        if (!signalFrame || ip != walk.interrupted) return _URC_NO_REASON;
    } else if (ip == 0 || cfa <= walk.lastCfa) {
        // The end, or a frame that does not lie further up the stack than
        // the one before it: a broken chain that could go round in circles.
        return _URC_END_OF_STACK;
    }
    walk.frames[walk.count] = ip;
    walk.count = walk.count + 1;
    walk.lastCfa = cfa;
    return walk.count < walk.maximum ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Where the walking thread goes back to when the walk faults (a stack too
// broken to follow); the crash handler jumps there instead of reporting.
// Initial-exec TLS of the program: reading it in a handler allocates nothing.
thread_local sigjmp_buf *t_walkEscape = nullptr;

// The calling thread's stack from the instruction its signal interrupted,
// into `frames`; returns the number of frames. Called in the signal's handler
// on that thread. A fault during the walk ends it; the frames so far count.
int walkOwnStack(std::uint64_t interrupted, std::uint64_t *frames, int maximum) {
    if (interrupted == 0 || maximum <= 0) return 0;
    Walk walk{frames, maximum, interrupted, 0, 0, 0};
    // The crash handler runs with its own signal blocked, and a fault of a
    // blocked kind kills the process at once: let the faults through.
    sigset_t faults;
    sigset_t saved;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &faults, &saved);
    sigjmp_buf escape;
    if (sigsetjmp(escape, 0) == 0) {
        t_walkEscape = &escape;
        _Unwind_Backtrace(onFrame, &walk);
    }
    t_walkEscape = nullptr;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (walk.count == 0) {
        // The unwinder did not get past the handler: the place of the signal
        // is still known.
        frames[0] = interrupted;
        return 1;
    }
    return walk.count;
}

std::uint64_t interruptedAt(const void *ucontextPointer) {
    const auto *uc = static_cast<const ucontext_t *>(ucontextPointer);
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uc->uc_mcontext.pc;
#else
    (void)uc;
    return 0;
#endif
}

// ---- names of functions ----
//
// A frame is named after the function of its module's dynamic symbol table
// (what the module exports) whose range holds it. The loader has mapped that
// table; it is read here with guarded reads into static buffers. dladdr would
// search the same table, but it takes the loader's lock, which the crashed
// thread or a thread the watchdog stopped may hold. Names stay mangled:
// demangling allocates on the heap, which a crash may have broken or left
// locked; c++filt turns them back. A function the module does not export
// (static, in an anonymous namespace, or in the program itself) gets no name
// rather than that of the exported one before it.

ElfW(Phdr) g_programHeaders[64];
ElfW(Dyn) g_dynamic[64];
ElfW(Sym) g_symbolChunk[512];
std::uint32_t g_hashChunk[1024];
char g_symbolName[512];

// The number of entries of a symbol table indexed by a GNU hash table: one
// past the last symbol of the longest bucket's chain.
std::uint64_t gnuHashSymbolCount(std::uint64_t table) {
    std::uint32_t head[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (!guardedRead(table, head, sizeof head)) return 0;
    const std::uint64_t buckets = table + sizeof head + std::uint64_t{head[2]} * sizeof(ElfW(Addr));
    std::uint32_t last = 0;
    for (std::uint32_t first = 0; first < head[0];) {
        const std::uint32_t n = head[0] - first < 1024 ? head[0] - first : 1024;
        if (!guardedRead(buckets + std::uint64_t{first} * 4, g_hashChunk, n * 4u)) return 0;
        for (std::uint32_t i = 0; i < n; ++i) last = g_hashChunk[i] > last ? g_hashChunk[i] : last;
        first += n;
    }
    if (last < head[1]) return head[1];
    const std::uint64_t chains = buckets + std::uint64_t{head[0]} * 4;
    for (std::uint32_t index = last; index - last < (1u << 16); ++index) {
        std::uint32_t hash = 0;
        if (!guardedRead(chains + std::uint64_t{index - head[1]} * 4, &hash, 4)) return 0;
        if (hash & 1u) return std::uint64_t{index} + 1;
    }
    return 0;
}

// Finds module `m`'s dynamic symbol table from its ELF header, mapped at the
// module's first address.
void loadSymbolTable(int m) {
    SymbolTable &table = g_symbolTables[m];
    table = SymbolTable{};
    table.looked = true;
    const ModuleRow &row = g_modules[m];
    ElfW(Ehdr) header;
    if (!guardedRead(row.base, &header, sizeof header)) return;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phnum == 0 || header.e_phnum > 64) {
        return;
    }
    if (!guardedRead(row.base + header.e_phoff, g_programHeaders, header.e_phnum * sizeof(ElfW(Phdr)))) return;
    bool haveBias = false;
    std::uint64_t dynamic = 0;
    std::uint64_t dynamicCount = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        const ElfW(Phdr) &ph = g_programHeaders[i];
        if (ph.p_type == PT_LOAD && !haveBias) {
            // The first segment maps the start of the file, where the module
            // begins in memory.
            table.bias = row.base - (ph.p_vaddr - ph.p_offset);
            haveBias = true;
        } else if (ph.p_type == PT_DYNAMIC) {
            dynamic = ph.p_vaddr;
            dynamicCount = ph.p_memsz / sizeof(ElfW(Dyn));
        }
    }
    if (!haveBias || dynamic == 0) return;
    // The loader has turned most table addresses into addresses in memory;
    // where it has not, they are still relative to the module.
    const auto inMemory = [&](std::uint64_t address) { return address >= table.bias ? address : address + table.bias; };
    std::uint64_t hash = 0, gnuHash = 0;
    for (std::uint64_t first = 0; first < dynamicCount && first < 4096;) {
        const std::uint64_t n = dynamicCount - first < 64 ? dynamicCount - first : 64;
        if (!guardedRead(table.bias + dynamic + first * sizeof(ElfW(Dyn)), g_dynamic, n * sizeof(ElfW(Dyn)))) return;
        bool end = false;
        for (std::uint64_t i = 0; i < n && !end; ++i) {
            const ElfW(Dyn) &entry = g_dynamic[i];
            switch (entry.d_tag) {
            case DT_NULL: end = true; break;
            case DT_SYMTAB: table.symbols = inMemory(entry.d_un.d_ptr); break;
            case DT_STRTAB: table.names = inMemory(entry.d_un.d_ptr); break;
            case DT_STRSZ: table.namesSize = entry.d_un.d_val; break;
            case DT_HASH: hash = inMemory(entry.d_un.d_ptr); break;
            case DT_GNU_HASH: gnuHash = inMemory(entry.d_un.d_ptr); break;
            case DT_SYMENT:
                if (entry.d_un.d_val != sizeof(ElfW(Sym))) return;
                break;
            default: break;
            }
        }
        if (end) break;
        first += n;
    }
    const auto inside = [&](std::uint64_t address) { return address >= row.base && address - row.base < row.size; };
    if (!inside(table.symbols) || !inside(table.names) || table.namesSize == 0) return;
    if (gnuHash && inside(gnuHash)) {
        table.count = gnuHashSymbolCount(gnuHash);
    } else if (hash && inside(hash)) {
        std::uint32_t head[2];  // buckets, chain entries (one per symbol)
        if (guardedRead(hash, head, sizeof head)) table.count = head[1];
    }
    table.usable = table.count > 0;
}

// The exported function of module `m` whose code holds `address`: its name
// into `name` and its start into `start`; false when there is none.
bool exportedFunctionAt(int m, std::uint64_t address, char *name, std::size_t capacity, std::uint64_t &start) {
    SymbolTable &table = g_symbolTables[m];
    if (!table.looked) loadSymbolTable(m);
    if (!table.usable) return false;
    bool found = false;
    bool foundGlobal = false;
    std::uint32_t nameAt = 0;
    for (std::uint64_t first = 0; first < table.count;) {
        const std::uint64_t n = table.count - first < 512 ? table.count - first : 512;
        if (!guardedRead(table.symbols + first * sizeof(ElfW(Sym)), g_symbolChunk, n * sizeof(ElfW(Sym)))) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            const ElfW(Sym) &symbol = g_symbolChunk[i];
            const int type = ELF64_ST_TYPE(symbol.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0) continue;
            const std::uint64_t from = table.bias + symbol.st_value;
            if (address < from || address - from >= symbol.st_size) continue;
            // Of two names for one function, the global one, not the weak.
            const bool global = ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL;
            if (found && !(global && !foundGlobal) && !(global == foundGlobal && from > start)) continue;
            found = true;
            foundGlobal = global;
            start = from;
            nameAt = symbol.st_name;
        }
        first += n;
    }
    if (!found || nameAt >= table.namesSize) return false;
    std::size_t size = capacity - 1;
    if (table.namesSize - nameAt < size) size = table.namesSize - nameAt;
    if (!guardedRead(table.names + nameAt, name, size)) return false;
    name[size] = 0;
    return name[0] != 0;
}

int moduleOf(std::uint64_t address) {
    for (int i = 0; i < g_moduleCount; ++i) {
        if (address >= g_modules[i].base && address - g_modules[i].base < g_modules[i].size) return i;
    }
    return -1;
}

// ---- other threads ----

void captureHandler(int, siginfo_t *, void *ucontext) {
    const int saved = errno;
    std::uint64_t word = g_capture.load(std::memory_order_acquire);
    if ((word & 7) == kCaptureAsked && g_captureTid.load() == currentTid()) {
        const std::uint64_t request = word >> 3;
        if (g_capture.compare_exchange_strong(word, captureWord(request, kCaptureWalking))) {
            std::uint64_t frames[kMaxFrames];
            const int count = walkOwnStack(interruptedAt(ucontext), frames, kMaxFrames);
            std::uint64_t walking = captureWord(request, kCaptureWalking);
            // Handed over only while the reporter still waits for this answer.
            if (g_capture.compare_exchange_strong(walking, captureWord(request, kCapturePublishing))) {
                std::memcpy(g_capturedFrames, frames, sizeof(std::uint64_t) * static_cast<std::size_t>(count));
                g_capturedCount = count;
                g_capture.store(captureWord(request, kCaptureDone), std::memory_order_release);
            }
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

// Asks `tid` to walk its stack into `frames`; the number of frames, or -1
// when it does not answer in time.
int captureThread(pid_t tid, std::uint64_t *frames) {
    if (g_captureSignal == 0 || blocksCapture(tid)) return -1;
    const std::uint64_t request = ++g_captureRequest;
    g_captureTid.store(tid);
    g_capture.store(captureWord(request, kCaptureAsked), std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, g_captureSignal) != 0) {
        g_capture.store(kCaptureIdle);
        return -1;
    }
    const std::uint64_t start = monotonicMs();
    for (;;) {
        std::uint64_t word = g_capture.load(std::memory_order_acquire);
        if (word == captureWord(request, kCaptureDone)) {
            const int count = g_capturedCount;
            std::memcpy(frames, g_capturedFrames, sizeof(std::uint64_t) * static_cast<std::size_t>(count));
            g_capture.store(kCaptureIdle);
            return count;
        }
        const std::uint64_t state = word & 7;
        // Gives up after half a second, unless the answer is being handed
        // over right now (a copy of a few hundred bytes).
        if (monotonicMs() - start >= 500 && (state == kCaptureAsked || state == kCaptureWalking) &&
            g_capture.compare_exchange_strong(word, kCaptureIdle)) {
            return -1;
        }
        if (state == kCapturePublishing) {
            sched_yield();
        } else {
            sleepMs(1);
        }
    }
}

void writeThreadBlock(pid_t tid, pid_t reporter, const CrashInfo *crash) {
    char name[128];
    threadName(tid, name, sizeof name);
    Text header = beginLine();
    header.str("-- thread ").dec(static_cast<std::uint64_t>(tid)).str(" \"").str(name).str("\"");
    if (tid == g_mainTid.load()) header.str(" [main thread: the platform, the UI and the application code]");
    if (tid == reporter) header.str(crash ? " [CRASHED HERE]" : " [watchdog]");
    endLine(header, true);

    int count = 0;
    if (tid == reporter) {
        if (crash) {
            count = crash->frameCount;
            std::memcpy(g_frames, crash->frames, sizeof(std::uint64_t) * static_cast<std::size_t>(count));
        }
    } else {
        count = captureThread(tid, g_frames);
    }
    if (count <= 0) {
        Text line = beginLine();
        line.str("   (no context)");
        endLine(line);
        return;
    }
    for (int i = 0; i < count; ++i) {
        char where[128];
        describeAddress(g_frames[i], g_modules, g_moduleCount, where);
        Text line = beginLine();
        line.str("   #").dec(static_cast<std::uint64_t>(i), 2).str(" ").str(where);
        // Below the first frame an address is where a call returns to, which
        // may be just past the end of its function (a call that never
        // returns): the function is the one holding the call.
        const std::uint64_t inside = i == 0 ? g_frames[i] : g_frames[i] - 1;
        const int m = moduleOf(inside);
        std::uint64_t start = 0;
        if (m >= 0 && exportedFunctionAt(m, inside, g_symbolName, sizeof g_symbolName, start)) {
            line.str(" ").str(g_symbolName).str("+0x").hex(g_frames[i] - start, 1);
        }
        endLine(line);
    }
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
        char where[128];
        describeAddress(crash->ip, g_modules, g_moduleCount, where);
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
    // A fault while this thread walks its stack ends the walk, not the process.
    if (t_walkEscape) siglongjmp(*t_walkEscape, 1);
    if (g_crashed.exchange(true)) {
        // Another thread is reporting the first crash and will end the
        // process; only the first one is reported.
        for (;;) pause();
    }
    CrashInfo crash;
    crash.signal = signal;
    crash.access = accessOf(signal, ucontext);
    crash.faultAddress = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    crash.ip = interruptedAt(ucontext);
    crash.frameCount = walkOwnStack(crash.ip, crash.frames, kMaxFrames);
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
