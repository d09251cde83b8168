#include "core/app_log.h"

#include "core/file_logger.h"
#include "core/log_buffer.h"

#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>

namespace {
QMutex g_secretsMutex;
QSet<QString> &secrets() {
    static QSet<QString> s;
    return s;
}

thread_local bool t_inPrint = false;
}  // namespace

QString LogMask::apply(const QString &text) {
    static const QRegularExpression query(QStringLiteral("([?&](?:user_token|t)=)[^&#\\s\"']+"));
    static const QRegularExpression bearer(QStringLiteral("(Bearer )[A-Za-z0-9._~+/=-]+"));
    QString out = text;
    if (out.contains(QLatin1Char('='))) out.replace(query, QStringLiteral("\\1***"));
    if (out.contains(QLatin1String("Bearer "))) out.replace(bearer, QStringLiteral("\\1***"));
    QMutexLocker lock(&g_secretsMutex);
    for (const QString &secret : std::as_const(secrets())) {
        if (out.contains(secret)) out.replace(secret, QStringLiteral("***"));
    }
    return out;
}

void LogMask::registerSecret(const QString &value) {
    if (value.size() < 4) return;
    QMutexLocker lock(&g_secretsMutex);
    secrets().insert(value);
}

void LogMask::forgetSecret(const QString &value) {
    QMutexLocker lock(&g_secretsMutex);
    secrets().remove(value);
}

void LogMask::resetForTests() {
    QMutexLocker lock(&g_secretsMutex);
    secrets().clear();
}

void appPrint(const QString &text) {
    // A Qt warning raised while printing must not print itself again.
    if (t_inPrint) return;
    t_inPrint = true;
    const QString masked = LogMask::apply(text);
    const QByteArray utf8 = masked.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
    LogBuffer::add(masked);
    FileLogger::write(masked);
    t_inPrint = false;
}

namespace {
void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message) {
    switch (type) {
    case QtWarningMsg:
        appPrint(QStringLiteral("[QT] warning: ") + message);
        break;
    case QtCriticalMsg:
        appPrint(QStringLiteral("[QT] critical: ") + message);
        break;
    case QtFatalMsg:
        appPrint(QStringLiteral("[QT] fatal: ") + message);
        FileLogger::flushNow();
        break;
    default:
        // The application's own lines and Qt's debug lines alike.
        appPrint(message);
        break;
    }
}
}  // namespace

void installQtMessageRouting() { qInstallMessageHandler(qtMessageHandler); }
