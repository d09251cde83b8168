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

namespace {
// The members psk, local_code, k, password, token and user_token hold secrets
// wherever they appear in a line: device messages, commands and replies are
// logged as they travel, so they are masked by name, not by where they come
// from. So do the hotspot pairing's pair (the code handed out), resp and
// nonce (a logged pair of them allows an offline guess of the device
// password) and new (a new device password) as JSON members; as words of a
// URL's query they are masked below.
//
// "key": "value" in a JSON text. The value runs to its closing quote, past
// escaped pairs, or to the end of a line that was cut off inside it; a
// number or other bare word is masked too (pair codes arrive as numbers).
const QRegularExpression &jsonMember() {
    static const QRegularExpression re(
        QString::fromUtf8(R"re((?s)("(?:psk|local_code|k|password|token|user_token|pair|resp|nonce|new)"\s*:\s*))re"
                          R"re((?:"(?:[^"\\]|\\.)*(?:"|\\?$)|[^\s,}\]"{\[]+))re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// The same member inside a JSON text that is itself a JSON text value (a
// payload carried in a reply): \"key\": \"value\". Each character of the
// inner text is one escape pair or one plain character of the outer text.
const QRegularExpression &quotedJsonMember() {
    static const QRegularExpression re(
        QString::fromUtf8(R"re((?s)(\\"(?:psk|local_code|k|password|token|user_token|pair|resp|nonce|new)\\"\s*:\s*))re"
                          R"re((?:\\"(?:\\\\(?:\\\\|\\"|\\[^"\\]|[^"\\])|\\[^"\\]|[^"\\])*(?:\\"|\\*$)|[^\s,}\]"\\{\[]+))re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// key=value, as in query strings, command lines and the app's own log lines.
const QRegularExpression &keyValue() {
    static const QRegularExpression re(
        QString::fromUtf8(R"re((?<![\w.-])((?:psk|local_code|k|password|token|user_token)=)[^&#\s"',;}\]]+)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}
}  // namespace

QString LogMask::apply(const QString &text) {
    // The pairing's answer and a new device password travel as query
    // values; as plain key=value words elsewhere (the app's own "new=" of a
    // changed value) they are no secret.
    static const QRegularExpression query(
        QStringLiteral("([?&](?:user_token|t|resp|nonce|pair|new)=)[^&#\\s\"']+"));
    static const QRegularExpression bearer(QStringLiteral("(Bearer )[A-Za-z0-9._~+/=-]+"));
    QString out = text;
    if (out.contains(QLatin1Char('='))) {
        out.replace(query, QStringLiteral("\\1***"));
        out.replace(keyValue(), QStringLiteral("\\1***"));
    }
    if (out.contains(QLatin1Char(':'))) {
        if (out.contains(QLatin1String(R"(\")"))) out.replace(quotedJsonMember(), QString::fromUtf8(R"(\1\"***\")"));
        out.replace(jsonMember(), QStringLiteral("\\1\"***\""));
    }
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

QString logEscaped(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\n': out += QStringLiteral("\\n"); continue;
        case u'\r': out += QStringLiteral("\\r"); continue;
        case u'\t': out += QStringLiteral("\\t"); continue;
        default: break;
        }
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
