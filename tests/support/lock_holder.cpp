/*
 * Runs a separate probe program that takes file locks, so tests can meet locks owned by another
 * process. hold() starts it and waits for its word, end() closes its input and waits for it to
 * exit, and check() uses a short-lived process of its own.
 */
#include "support/lock_holder.h"

using namespace Qt::Literals::StringLiterals;

namespace {
// Real time, generous: the probe is a sanitized program started on a
// machine that may be busy.
constexpr int kProbeWaitMs = 30'000;
}  // namespace

LockHolder::~LockHolder() {
    // Still running when end() was not called or timed out.
    if (_process.state() == QProcess::NotRunning) return;
    _process.kill();
    _process.waitForFinished(kProbeWaitMs);
}

QString LockHolder::hold(const QStringList &paths) {
    _process.start(_program, QStringList{u"hold"_s} + paths);
    if (!_process.waitForStarted(kProbeWaitMs)) return u"the probe did not start: "_s + _process.errorString();
    // The answer may arrive in pieces, so output is gathered until a newline, a timeout or the
    // probe's exit.
    QByteArray said;
    while (!said.contains('\n') && _process.waitForReadyRead(kProbeWaitMs)) said += _process.readAllStandardOutput();
    if (said.trimmed() != "HELD")
        return u"the probe said: "_s + QString::fromUtf8(said) + QString::fromUtf8(_process.readAllStandardError());
    return {};
}

bool LockHolder::end() {
    if (_process.state() == QProcess::NotRunning) return true;
    _process.closeWriteChannel();
    // False also when the probe crashed or returned an error.
    return _process.waitForFinished(kProbeWaitMs) && _process.exitStatus() == QProcess::NormalExit &&
           _process.exitCode() == 0;
}

QString LockHolder::check(const QString &program, const QString &path) {
    QProcess probe;
    probe.start(program, {u"check"_s, path});
    if (!probe.waitForFinished(kProbeWaitMs)) return u"the probe did not finish: "_s + probe.errorString();
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}
