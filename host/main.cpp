// The program: starts Qt, opens the main window, loads the app library and
// runs the event loop. When the loop ends the process ends at once, without
// teardown, so nothing can hang the exit.

#include "core/host_interface.h"
#include "host_window.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLibrary>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#if defined(Q_OS_LINUX)
#include <dlfcn.h>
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

[[noreturn]] void endProcess(int code) {
    std::fflush(nullptr);
    if (g_context.flushLogs) g_context.flushLogs();
    std::fflush(nullptr);
    std::_Exit(code);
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

// Test-only: with RAVO_HOST_TEST_FIRST_FRAME set, report the first frame;
// with RAVO_HOST_TEST_CLOSE_MS set, report the window and close it that many
// milliseconds after it was shown; with RAVO_HOST_TEST_THROW set, throw from
// an event handler first.
void armTestHooks(HostWindow &window) {
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_FIRST_FRAME")) new FirstFrameReport(&window);
    bool ok = false;
    const int closeMs = qEnvironmentVariableIntValue("RAVO_HOST_TEST_CLOSE_MS", &ok);
    if (!ok) return;
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_THROW")) {
        QTimer::singleShot(0, &window, [] { throw std::runtime_error("host test: thrown in an event handler"); });
    }
    QTimer::singleShot(closeMs, &window, [&window] {
        qInfo("[HOST] window title=%s x=%d y=%d width=%d height=%d visible=%d state=%d",
              qPrintable(window.windowTitle()), window.x(), window.y(), window.width(), window.height(),
              window.isVisible() ? 1 : 0, int(window.windowState()));
        window.close();
    });
}

// The app library's folder before Qt can tell it: the library and what it
// links take tens of milliseconds to load, and QApplication's set-up of the
// platform takes longer, so the two run at once. Empty where the program's
// path cannot be had this early; the library is then loaded after.
QString earlyLibraryPath() {
#if defined(Q_OS_LINUX)
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!program.isEmpty()) return QFileInfo(program).absolutePath() + QStringLiteral("/data/app");
#endif
    return {};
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
}  // namespace

int main(int argc, char **argv) {
    prepareFontConfiguration();
    const QString early = earlyLibraryPath();
    std::thread loader;
    if (!early.isEmpty()) {
        // Qt takes the first thread that asks for its thread data as its
        // main thread: that must be this one, not the loader.
        (void)QThread::currentThread();
        // A failure here is met again, and reported, by the load below.
        loader = std::thread([early] { QLibrary(early).load(); });
    }
    HostApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ravo_app"));
    QApplication::setOrganizationName(QStringLiteral("Veyra"));

    g_context.arguments = QCoreApplication::arguments().mid(1);

    auto *window = new HostWindow();  // never destroyed: the process ends without teardown
    g_context.setContent = [window](QWidget *content) { window->setContent(content); };
    g_context.showWindow = [window] {
        window->showFirstFrame();
        armTestHooks(*window);
    };

    if (loader.joinable()) loader.join();
    QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app"));
    if (!library.load()) {
        std::fprintf(stderr, "ravo_app: cannot load the app library: %s\n", qPrintable(library.errorString()));
        endProcess(1);
    }
    auto entry = reinterpret_cast<AppEntryFunction>(library.resolve(kAppEntrySymbol));
    if (!entry) {
        std::fprintf(stderr, "ravo_app: the app library has no entry %s\n", kAppEntrySymbol);
        endProcess(1);
    }
    entry(&g_context);

    QApplication::exec();
    endProcess(0);
}
