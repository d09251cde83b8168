#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

// Base of every failure the application raises on purpose. `what()` is the
// text meant for the user; the stack at the point of the throw is kept for
// the "[FATAL] " line should nobody catch it.
class AppException : public std::exception {
public:
    explicit AppException(QString message);
    const char *what() const noexcept override { return _utf8.constData(); }
    const QString &message() const { return _message; }
    const QString &trace() const { return _trace; }

private:
    QString _message;
    QByteArray _utf8;
    QString _trace;
};

// The process-wide guard for errors that no code catches. A failed task ends;
// the process goes on.
class ErrorGuard final {
public:
    ErrorGuard() = delete;

    // Writes "[FATAL] " + the error + "\n" + the stack trace to the console and
    // to the log file (not to the in-memory log) and flushes the file at once.
    static void report(std::exception_ptr error);
    // Runs `fn`; whatever escapes it is reported.
    static void run(const std::function<void()> &fn);
    // The text that `report` writes, without the console or file.
    static QString fatalText(std::exception_ptr error);
    // Number of errors reported in this process (tests read it).
    static int reportedCount();
};

// The message of a caught error: an AppException's own message, else what()
// of a standard exception, else "unknown error".
QString errorMessage(std::exception_ptr error);

// Starts a task nobody awaits. What escapes it is reported as a "[FATAL] " line
// instead of vanishing with the coroutine.
void startDetached(QCoro::Task<> task);

// The current call stack, one frame per line.
QString currentStackTrace(int skipFrames = 1);
