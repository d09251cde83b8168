#include "core/error_guard.h"

#include "core/file_logger.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
std::atomic<int> g_reported{0};

QString demangleFrame(const char *symbol) {
    // glibc writes "module(mangled+offset) [address]".
    const QByteArray line(symbol);
    const int open = line.indexOf('(');
    const int plus = line.indexOf('+', open);
    if (open < 0 || plus < 0 || plus == open + 1) return QString::fromLocal8Bit(line);
    const QByteArray mangled = line.mid(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !name) return QString::fromLocal8Bit(line);
    return QString::fromLocal8Bit(line.left(open + 1)) + QString::fromUtf8(name.get())
           + QString::fromLocal8Bit(line.mid(plus));
}
}  // namespace

QString currentStackTrace(int skipFrames) {
    void *frames[64];
    const int count = backtrace(frames, 64);
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    QStringList lines;
    for (int i = skipFrames; i < count; ++i) {
        const QString frame = symbols ? demangleFrame(symbols.get()[i]) : QStringLiteral("?");
        lines << QStringLiteral("#%1 %2").arg(i - skipFrames).arg(frame);
    }
    return lines.join(QLatin1Char('\n'));
}

AppException::AppException(QString message)
    : _message(std::move(message)), _utf8(_message.toUtf8()), _trace(currentStackTrace(2)) {}

QString errorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppException &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString ErrorGuard::fatalText(std::exception_ptr error) {
    QString what;
    QString trace;
    try {
        std::rethrow_exception(error);
    } catch (const AppException &e) {
        what = e.message();
        trace = e.trace();
    } catch (const std::exception &e) {
        what = QString::fromUtf8(e.what());
    } catch (...) {
        what = QStringLiteral("unknown error");
    }
    // Errors that are not ours carry no stack of their own; the stack of the
    // place that caught them still tells which task failed.
    if (trace.isEmpty()) trace = currentStackTrace(2);
    return QStringLiteral("[FATAL] ") + what + QLatin1Char('\n') + trace;
}

void ErrorGuard::report(std::exception_ptr error) {
    g_reported.fetch_add(1);
    const QString text = fatalText(error);
    const QByteArray utf8 = text.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
    // Deliberately not through the print hook: the in-memory log leaves it out.
    FileLogger::write(text);
    // Such lines explain failures; they must not wait in the buffer.
    FileLogger::flushNow();
}

void ErrorGuard::run(const std::function<void()> &fn) {
    try {
        fn();
    } catch (...) {
        report(std::current_exception());
    }
}

int ErrorGuard::reportedCount() { return g_reported.load(); }

namespace {
QCoro::Task<> guarded(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        ErrorGuard::report(std::current_exception());
    }
}
}  // namespace

void startDetached(QCoro::Task<> task) {
    // The wrapper runs on by itself once its Task handle is dropped.
    auto wrapper = guarded(std::move(task));
    (void)wrapper;
}
