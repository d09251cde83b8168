// The main of every test executable: Qt on the offscreen platform, then
// GoogleTest.
#include <gtest/gtest.h>

#include "core/app_paths.h"
#include "support/loopback_stun.h"

#include <QDir>
#include <QHostAddress>
#include <QString>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <cstdio>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <cstdarg>

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>
#endif
#endif

#ifdef RAVO_TEST_WIDGETS
#include "screens/widgets/wheel_guard.h"

#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// The leaks of the libraries below that the sanitizer build reports are the
// same whether a suite runs under ctest (which names the file too) or by hand.
extern "C" const char *__lsan_default_options() { return "suppressions=" RAVO_LSAN_SUPPRESSIONS ":print_suppressions=0"; }

// The ThreadSanitizer build (scripts/tsan) likewise: the reports of the
// uninstrumented libraries that are no race of ours are suppressed, and every
// other report is listed and fails the run.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char *__tsan_default_options() {
    return "suppressions=" RAVO_TSAN_SUPPRESSIONS ":halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4";
}

// ThreadSanitizer 16 takes every clone() for a fork and does its fork
// bookkeeping around it. QProcess starts its children (the broker, the
// stand-ins) with clone(CLONE_VM | CLONE_VFORK): the child runs on the
// parent's memory and thread state, the bookkeeping is done twice on that one
// state, and the sanitizer stops the suite on its own check ("CHECK failed:
// tsan_rtl.cpp:253 ((!thr->slot)) != (0)"). Such a child only calls exec; it
// goes to the C library's clone directly, as it did before the sanitizer
// took clone() over. The sanitizer's clone is weak, so this one is used.
extern "C" int __interceptor_clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);
extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
    va_list rest;
    va_start(rest, arg);
    auto *parentTid = va_arg(rest, pid_t *);
    auto *tls = va_arg(rest, void *);
    auto *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    if (flags & CLONE_VM) {
        using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
        static const auto system = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
        return system(fn, stack, flags, arg, parentTid, tls, childTid);
    }
    return __interceptor_clone(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif
#endif

// Tests speak to loopback only. A host name other than loopback's own names
// (the machine's own name too) would go to the machine's resolver, which may
// send a packet to another machine (the
// client's built-in cloud hosts end in .invalid, but a lookup still asks the
// network): it fails at once here, as a name that does not exist fails, and
// the suite's output names it. Numeric addresses and a passive lookup ask no
// one. Every library of the process resolves through this one, since the
// program's own definition comes first.
namespace {
bool resolvesWithoutAsking(const char *node, const addrinfo *hints) {
    if (!node || (hints && (hints->ai_flags & AI_NUMERICHOST))) return true;
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, node, &v4) == 1 || inet_pton(AF_INET6, node, &v6) == 1) return true;
    for (const char *local : {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"})
        if (strcasecmp(node, local) == 0) return true;
    return false;
}
}  // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!resolvesWithoutAsking(node, hints)) {
        std::fprintf(stderr, "[TEST-NET] not looked up, tests stay on loopback: %s\n", node);
        return EAI_NONAME;
    }
    return next(node, service, hints, res);
}

QString screenShotDir() {
#ifdef RAVO_SCREENSHOT_DIR
    return QStringLiteral(RAVO_SCREENSHOT_DIR);
#else
    return QDir::tempPath() + QStringLiteral("/ravo_screens");
#endif
}

int main(int argc, char **argv) {
    // OpenSSL 3.0 frees every thread's state at exit, while a network thread
    // of Qt that is still ending frees its own again: a double free when the
    // suite returns (the program itself ends without exit handlers). Asked
    // first, OpenSSL registers no such handler; what it holds stays
    // reachable, so the leak check is unchanged.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("ravo_app_tests"));
    // Suites that link the code themselves are not beside the data folder.
    AppPaths::setModuleDir(QStringLiteral(RAVO_MODULE_DIR));
    // Flows that attach the peer-to-peer gate warm the STUN cache.
    installLoopbackStunLookup();
#ifdef RAVO_TEST_WIDGETS
    // The screens are made here, not through the library's entry: what that
    // installs on the application for every screen is installed here too.
    WheelGuard::install();
#endif
    return RUN_ALL_TESTS();
}
