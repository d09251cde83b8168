/*
 * Keeps one terminal id per process in a file-wide optional, filled on first use, so an id exists
 * even when the preferences throw. loadAppFlag can replace an id already handed out, so it belongs
 * before the first use. With Store::later, a flag carries the unsaved state to storePending.
 */
#include "cloud/app_terminal.h"

#include "core/app_log.h"
#include "core/prefs.h"

#include <QRandomGenerator>
#include <QString>

#include <exception>
#include <optional>

namespace {
std::optional<int> g_appSessionId;
}  // namespace

int AppTerminal::_appSessionId() {
    // bounded(65535u) yields 0 to 65534, so adding 1 gives 1 to 65535.
    if (!g_appSessionId) g_appSessionId = int(QRandomGenerator::system()->bounded(65535u)) + 1;
    return *g_appSessionId;
}

namespace {
bool g_storePending = false;

void logFailure(const std::exception &e) {
    appPrint(QStringLiteral("[APPFLAG] 读取/保存终端号失败,本次用临时号 %1: %2")
                 .arg(AppTerminal::_appSessionId())
                 .arg(QString::fromUtf8(e.what())));
}
}  // namespace

void AppTerminal::loadAppFlag(Store store) {
    const QString key = QString::fromLatin1(kTerminalIdKey);
    try {
        const std::optional<qint64> stored = Prefs::getInt(key);
        bool fresh = false;
        // A stored 0 or 70000 counts as missing and is overwritten by the drawn id.
        if (stored && *stored >= 1 && *stored <= 65535) {
            g_appSessionId = int(*stored);
            g_storePending = false;
        } else {
            fresh = true;
            if (store == Store::now) {
                Prefs::setInt(key, _appSessionId());
            } else {
                (void)_appSessionId();
                g_storePending = true;
            }
        }
        appPrint(QStringLiteral("[APPFLAG] 终端号=%1(%2)")
                     .arg(_appSessionId())
                     .arg(fresh ? QStringLiteral("新生成") : QStringLiteral("本地读回")));
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void AppTerminal::storePending() {
    if (!g_storePending) return;
    // Cleared before the write: a write that throws is logged once, and a later call does not
    // repeat it.
    g_storePending = false;
    try {
        Prefs::setInt(QString::fromLatin1(kTerminalIdKey), _appSessionId());
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void AppTerminal::resetForTests() {
    g_appSessionId.reset();
    g_storePending = false;
}
