// The program: starts Qt, opens the main window, loads the first library
// (the first screen) and the app library, and runs the event loop. When the
// loop ends the process ends at once, without teardown, so nothing can hang
// the exit.

#include "core/host_interface.h"
#include "crash_watchdog.h"
#include "entry_arguments.h"
#include "host_window.h"

#include <QApplication>
#include <QMessageBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(Q_OS_LINUX)
#include <dlfcn.h>
#endif
#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif
#if defined(Q_OS_WIN)
#include <QAbstractNativeEventFilter>

#include "crash_watchdog_win32.h"
#include "host_win32.h"
#endif

namespace {
AppHostContext g_context;

// Qt's event delivery is where every timer, socket and window callback
// starts; what escapes one is reported and the loop goes on.
class HostApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            if (g_context.reportUncaught) {
                g_context.reportUncaught(std::current_exception());
            } else {
                std::fputs("[FATAL] uncaught error before the app library started\n", stderr);
            }
            return false;
        }
    }
};

// A test hook: how long the exit stalls before its flush ends (0: none).
int g_exitHangMs = 0;

[[noreturn]] void endProcess(int code) {
    std::fflush(nullptr);
    if (g_context.flushLogs) g_context.flushLogs();
    if (g_exitHangMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_exitHangMs));
    std::fflush(nullptr);
    std::_Exit(code);
}

// What a crash report is followed by, on the watchdog's flush thread.
void flushLogsAfterCrash() {
    if (g_context.flushLogs) g_context.flushLogs();
}

// The watchdog's probe: answered when the main loop gets to it.
void postHangProbe(std::uint64_t token) {
    QMetaObject::invokeMethod(qApp, [token] { crashwatch::HangProbeAnswered(token); }, Qt::QueuedConnection);
}

// A crashed or hung main thread cannot show a dialog, so the watchdog starts
// this program again to show it: `ravo_app --diagnostic-dialog KIND TEXT`,
// answered through the exit code. Tests answer it through
// RAVO_HOST_TEST_DIALOG_ANSWER ("ok" or "cancel"); the text goes to stderr.
int runDiagnosticDialog(int argc, char **argv) {
    const bool hang = std::strcmp(argv[2], "hang") == 0;
    const QByteArray answer = qgetenv("RAVO_HOST_TEST_DIALOG_ANSWER");
    if (!answer.isEmpty()) {
        std::fprintf(stderr, "[DIALOG] %s\n%s\n[/DIALOG]\n", argv[2], argv[3]);
        return answer == "ok" ? crashwatch::kDialogOk : crashwatch::kDialogCancel;
    }
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Critical,
                    QString::fromUtf8(hang ? crashwatch::kHangDialogTitle : crashwatch::kCrashDialogTitle),
                    QString::fromUtf8(argv[3]), hang ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.show();
    box.raise();
    box.activateWindow();
    return box.exec() == QMessageBox::Ok ? crashwatch::kDialogOk : crashwatch::kDialogCancel;
}

// A real fault, not an exception Qt's event delivery would catch. The
// sanitizers are kept out so the processor itself faults.
__attribute__((noinline, no_sanitize("address", "undefined"))) void crashOnPurpose() {
    volatile std::uintptr_t address = 0;
    *reinterpret_cast<volatile int *>(address) = 1;
}

crashwatch::WatchdogTimes watchdogTimes() {
    crashwatch::WatchdogTimes times;
    bool ok = false;
    const int threshold = qEnvironmentVariableIntValue("RAVO_HOST_TEST_HANG_THRESHOLD_MS", &ok);
    if (ok && threshold > 0) times.hangThresholdMs = static_cast<std::uint64_t>(threshold);
    const int grace = qEnvironmentVariableIntValue("RAVO_HOST_TEST_EXIT_GRACE_MS", &ok);
    if (ok && grace > 0) times.exitGraceMs = static_cast<std::uint64_t>(grace);
    return times;
}

// Prints, once, when the window paints its first frame (whichever of its
// widgets paints first): the moment a person sees the application, on the
// monotonic clock that a launcher can read too.
class FirstFrameReport : public QObject {
public:
    explicit FirstFrameReport(QWidget *window) : QObject(window), _window(window) {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == _window) {
            std::fprintf(stderr, "[HOST] first frame monotonic_ms=%lld\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count()));
            std::fflush(stderr);
            qApp->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QWidget *_window;
};

// Test-only: reports the window as it is and closes it, as a user would.
void reportAndClose(HostWindow &window) {
    qInfo("[HOST] window title=%s x=%d y=%d width=%d height=%d visible=%d state=%d",
          qPrintable(window.windowTitle()), window.x(), window.y(), window.width(), window.height(),
          window.isVisible() ? 1 : 0, int(window.windowState()));
    window.close();
}

// Test-only: with RAVO_HOST_TEST_FIRST_FRAME set, report the first frame;
// with RAVO_HOST_TEST_THROW set, throw from an event handler; with
// RAVO_HOST_TEST_CLOSE_MS set, report the window and close it that many
// milliseconds after it was shown; with RAVO_HOST_TEST_CLOSE_ON_INPUT set, do
// that when the line "close" comes on standard input, so that a test closes
// the program once it has seen what it waits for, however long that took.
void armTestHooks(HostWindow &window) {
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_FIRST_FRAME")) new FirstFrameReport(&window);
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_THROW")) {
        QTimer::singleShot(0, &window, [] { throw std::runtime_error("host test: thrown in an event handler"); });
    }
#if defined(Q_OS_UNIX)
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_CLOSE_ON_INPUT")) {
        auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
        QObject::connect(input, &QSocketNotifier::activated, &window, [&window, input] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // The test's end of the pipe closed: nobody will ask any more.
            if (n <= 0) input->setEnabled(false);
            if (n > 0 && QByteArray(buffer, int(n)).contains("close")) reportAndClose(window);
        });
    }
#endif
    bool ok = false;
    const int closeMs = qEnvironmentVariableIntValue("RAVO_HOST_TEST_CLOSE_MS", &ok);
    if (!ok) return;
    QTimer::singleShot(closeMs, &window, [&window] { reportAndClose(window); });
}

// Test-only, once the app library has started: RAVO_HOST_TEST_CRASH faults
// on the main thread, in the program itself, or inside the app library when
// it is "library" (or "library-broken-stack", with the stack pointer thrown
// away first). RAVO_HOST_TEST_HANG_MS blocks the main loop that long.
void armFaultHooks(QLibrary &library, QObject *context) {
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_CRASH")) {
        const QByteArray where = qgetenv("RAVO_HOST_TEST_CRASH");
        const auto appTestCrash = reinterpret_cast<AppTestCrashFunction>(library.resolve(kAppTestCrashSymbol));
        QTimer::singleShot(0, context, [where, appTestCrash] {
            qInfo("[HOST] test crash now");
            if (where.startsWith("library") && appTestCrash) {
                appTestCrash(where == "library-broken-stack" ? kAppTestCrashBrokenStack : kAppTestCrashFault);
            }
            crashOnPurpose();
        });
    }
    bool ok = false;
    const int hangMs = qEnvironmentVariableIntValue("RAVO_HOST_TEST_HANG_MS", &ok);
    if (ok && hangMs > 0) {
        QTimer::singleShot(0, context, [hangMs] {
            qInfo("[HOST] test hang %d ms", hangMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(hangMs));
        });
    }
}

// Loads one of the program's two libraries and gives its entry; a library
// that cannot be loaded ends the program.
AppEntryFunction loadEntry(QLibrary &library, const char *symbol) {
    if (!library.load()) {
        std::fprintf(stderr, "ravo_app: cannot load %s: %s\n", qPrintable(library.fileName()),
                     qPrintable(library.errorString()));
        endProcess(1);
    }
    auto entry = reinterpret_cast<AppEntryFunction>(library.resolve(symbol));
    if (!entry) {
        std::fprintf(stderr, "ravo_app: %s has no entry %s\n", qPrintable(library.fileName()), symbol);
        endProcess(1);
    }
    return entry;
}

// The first library's file before Qt can tell its path, so that it is mapped
// while QApplication sets up the platform. Empty where the program's path
// cannot be had this early; the library is then loaded after.
QByteArray earlyFirstLibraryFile() {
#if defined(Q_OS_LINUX)
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!program.isEmpty())
        return QFile::encodeName(QFileInfo(program).absolutePath() + QStringLiteral("/data/libapp_first.so"));
#endif
    return {};
}

// Maps the first library with the system's loader alone, as QLibrary would
// (lazy binding, its symbols kept local); QLibrary's load later finds it
// mapped. Not QLibrary itself: Qt's library and plugin loaders share state
// that is not locked while it is first set up (the registry of their logging
// categories), and QApplication loads its platform plugin through them at
// this very time: a QLibrary here broke that registry's tree and crashed the
// start now and then on a busy machine. The handle is kept, as QLibrary
// keeps the library loaded.
void mapEarly(const QByteArray &file) {
#if defined(Q_OS_LINUX)
    (void)dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL);
#else
    (void)file;
#endif
}

// Fontconfig reads and parses its whole configuration the first time it is
// asked anything: when the first screen measures its first text, on the UI
// thread, well after Qt has set up the platform. Asked here, on a thread of
// its own, it does that while Qt sets up; it is safe to call from any
// thread, and a later call finds it done. Qt has loaded the library already
// where it uses it; where it does not, there is nothing to do.
void prepareFontConfiguration() {
#if defined(Q_OS_LINUX)
    using FcInitFunction = int (*)();
    auto init = reinterpret_cast<FcInitFunction>(dlsym(RTLD_DEFAULT, "FcInit"));
    if (init) std::thread([init] { init(); }).detach();
#endif
}
#if defined(Q_OS_WIN)
// The title bar follows the system's theme while the program runs: Windows
// says so with a colourisation message to the top-level window.
class ThemeMessageFilter : public QAbstractNativeEventFilter {
public:
    explicit ThemeMessageFilter(HWND window) : _window(window) {}
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override {
        if (eventType == "windows_generic_MSG") {
            const auto *msg = static_cast<const MSG *>(message);
            if (msg->hwnd == _window) winhost::HandleThemeMessage(msg->hwnd, msg->message);
        }
        return false;
    }

private:
    HWND _window;
};
#endif
}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], crashwatch::kDialogArgument) == 0) return runDiagnosticDialog(argc, argv);
#if defined(Q_OS_WIN)
    winhost::PrepareProcess();
#endif
    crashwatch::InstallCrashHandler();
    prepareFontConfiguration();
    const QByteArray early = earlyFirstLibraryFile();
    std::thread loader;
    if (!early.isEmpty()) {
        // Qt takes the first thread that asks for its thread data as its
        // main thread: that must be this one, not the loader.
        (void)QThread::currentThread();
        // A failure here is met again, and reported, by the load below.
        loader = std::thread([early] { mapEarly(early); });
    }
    HostApplication app(argc, argv);
    // The application's name names its settings folder, which users keep;
    // what its windows show is the product's name (a dialog without a title
    // of its own is "Veyra", not "ravo_app").
    QApplication::setApplicationName(QStringLiteral("ravo_app"));
    QApplication::setApplicationDisplayName(QStringLiteral("Veyra"));
    QApplication::setOrganizationName(QStringLiteral("Veyra"));

    // After QApplication, which has taken its own options (-platform and the
    // like) out of argc and argv; on Windows the command line itself.
    for (const std::string &argument : hostentry::AppEntryArguments(argc, argv))
        g_context.arguments.append(QString::fromStdString(argument));

    auto *window = new HostWindow();  // never destroyed: the process ends without teardown
    crashwatch::InstallCrashHandler();
    crashwatch::SetCrashLogFlush(flushLogsAfterCrash);
#if defined(Q_OS_WIN)
    // The window's first rectangle in device pixels, set natively: through
    // Qt's logical pixels it would be scaled and rounded once more. The
    // watchdog probes this handle with the null message.
    const HWND handle = reinterpret_cast<HWND>(window->winId());
    winhost::PlaceMainWindow(handle);
    winhost::ApplyTitleBarTheme(handle);
    app.installNativeEventFilter(new ThemeMessageFilter(handle));
    crashwatch::StartHangWatchdog(handle, watchdogTimes());
#else
    crashwatch::StartHangWatchdog(postHangProbe, watchdogTimes());
#endif
    g_exitHangMs = qEnvironmentVariableIntValue("RAVO_HOST_TEST_EXIT_HANG_MS");
    g_context.setContent = [window](QWidget *content) { window->setContent(content); };
    g_context.showWindow = [window] {
        window->showFirstFrame();
        armTestHooks(*window);
    };

    // The first screen comes from a small library of its own, linked to Qt
    // Widgets and little else. The app library (the cloud, the devices, every
    // other screen: Qt Network and its Kerberos stack with it) took 10 to 14
    // ms to load, and Qt's own loading of its platform plugin waited for it;
    // now it loads after the first frame, unless the first screen is one of
    // its own.
    if (loader.joinable()) loader.join();
    static QLibrary first(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app_first"));
    loadEntry(first, kAppFirstEntrySymbol)(&g_context);
    const auto startApp = [window] {
        static QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app"));
        loadEntry(library, kAppEntrySymbol)(&g_context);
        armFaultHooks(library, window);
    };
    if (g_context.appNeededFirst || !g_context.afterFirstFrame) {
        startApp();
    } else {
        g_context.afterFirstFrame(startApp);
    }

    QApplication::exec();
    // A closed window is only hidden here, so the loop's end is what starts
    // the watchdog's exit count.
    crashwatch::NoteEventLoopEnded();
    endProcess(0);
}
