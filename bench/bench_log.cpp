// Throughput of the logging path: the print hook as a whole, the in-memory
// log plus the log file on their own, and reading back a file for a report.

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/file_logger.h"
#include "core/log_buffer.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Real time, but no timers: there is no event loop here, so lines reach the
// file through the 40-line batches only.
class BenchClock final : public ClockSource {
public:
    qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    void arm(ClockTimer *, qint64) override {}
    void disarm(ClockTimer *) override {}
};

// A logger writing into a folder of its own for the length of one benchmark.
class LogSandbox {
public:
    LogSandbox() {
        AppClock::install(&_clock);
        AppPaths::setDocumentsDir(_dir.path());
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
        _ok = FileLogger::init().has_value();
    }
    ~LogSandbox() {
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
        AppPaths::resetForTests();
        AppClock::install(nullptr);
    }
    bool ok() const { return _ok && _dir.isValid(); }
    QString path() const { return _dir.path(); }

private:
    BenchClock _clock;
    QTemporaryDir _dir;
    bool _ok = false;
};

// The console part of appPrint goes to /dev/null while the loop runs, so the
// benchmark's own report stays readable.
class MuteStdout {
public:
#ifdef Q_OS_UNIX
    MuteStdout() {
        std::fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~MuteStdout() {
        std::fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
    }

private:
    int _saved = -1;
#endif
};

QString sampleLine(int length) {
    QString text = QStringLiteral("[BENCH] device 0123456789abcdef0123456789abcdef status ");
    while (text.size() < length) text += QStringLiteral("key=value ");
    return text.left(length);
}

void BM_BufferAndFile(benchmark::State &state) {
    LogSandbox sandbox;
    if (!sandbox.ok()) {
        state.SkipWithError("no log file");
        return;
    }
    const QString text = sampleLine(int(state.range(0)));
    for (auto _ : state) {
        LogBuffer::add(text);
        FileLogger::write(text);
    }
    FileLogger::flushNow();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (text.size() + 16));
}
BENCHMARK(BM_BufferAndFile)->Arg(80)->Arg(1000);

void BM_AppPrint(benchmark::State &state) {
    LogSandbox sandbox;
    if (!sandbox.ok()) {
        state.SkipWithError("no log file");
        return;
    }
    const QString text = sampleLine(int(state.range(0)));
    {
        MuteStdout mute;
        for (auto _ : state) appPrint(text);
    }
    FileLogger::flushNow();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppPrint)->Arg(80);

// A 4 MiB file of 80-character lines, read back as a report would.
void BM_CollectRecentLogLines(benchmark::State &state) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/applog_2026-12-14_100000.txt");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the sample file");
            return;
        }
        const QByteArray text = sampleLine(65).toUtf8();
        qint64 written = 0;
        for (int i = 0; written < FileLogger::kRotateAt; ++i) {
            const QTime t = QTime(10, 0).addMSecs(i * 37);
            const QByteArray line = '[' + t.toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + "] " + text + '\n';
            f.write(line);
            written += line.size();
        }
    }
    const qint64 cutoff = QDateTime(QDate(2026, 12, 14), QTime(9, 50)).toMSecsSinceEpoch();
    qint64 lines = 0;
    for (auto _ : state) {
        const QStringList out = collectRecentLogLines({path}, cutoff);
        lines = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["lines"] = double(lines);
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}
BENCHMARK(BM_CollectRecentLogLines)->Unit(benchmark::kMillisecond);

}  // namespace
