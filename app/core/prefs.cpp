#include "core/prefs.h"

#include "core/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <memory>

namespace {
std::unique_ptr<QSettings> &holder() {
    static std::unique_ptr<QSettings> s;
    return s;
}

QSettings &store() {
    auto &s = holder();
    if (!s) {
        const QString path = AppPaths::settingsFile();
        QDir().mkpath(QFileInfo(path).absolutePath());
        s = std::make_unique<QSettings>(path, QSettings::IniFormat);
    }
    return *s;
}

void commit(const QString &key) {
    QSettings &s = store();
    s.sync();
    const QSettings::Status status = s.status();
    if (status != QSettings::NoError) {
        // QSettings never clears a failed status: kept, it would report every
        // later write as failed too, even once the file can be written again.
        holder().reset();
        throw PrefsError(QStringLiteral("preferences not saved (%1): %2")
                             .arg(key, status == QSettings::AccessError ? QStringLiteral("access error")
                                                                        : QStringLiteral("format error")));
    }
}
}  // namespace

bool Prefs::contains(const QString &key) { return store().contains(key); }

std::optional<QString> Prefs::getString(const QString &key) {
    const QVariant v = store().value(key);
    if (!v.isValid()) return std::nullopt;
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

std::optional<QStringList> Prefs::getStringList(const QString &key) {
    QSettings &s = store();
    const QVariant v = s.value(key);
    // The INI form writes an empty list as "@Invalid()", which reads back as
    // no value at all although the key is there.
    if (!v.isValid()) return s.contains(key) ? std::optional<QStringList>(QStringList{}) : std::nullopt;
    // A one-entry list is written as a plain text, so a text here is a list
    // of one; an empty text is the list holding one empty text.
    if (v.typeId() == QMetaType::QString) return QStringList{v.toString()};
    return v.toStringList();
}

std::optional<qint64> Prefs::getInt(const QString &key) {
    const QVariant v = store().value(key);
    if (!v.isValid()) return std::nullopt;
    bool ok = false;
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

std::optional<bool> Prefs::getBool(const QString &key) {
    const QVariant v = store().value(key);
    if (!v.isValid()) return std::nullopt;
    const QString s = v.toString().trimmed().toLower();
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
    return std::nullopt;
}

QStringList Prefs::keys() { return store().allKeys(); }

void Prefs::setString(const QString &key, const QString &value) {
    store().setValue(key, value);
    commit(key);
}

void Prefs::setStringList(const QString &key, const QStringList &value) {
    store().setValue(key, value);
    commit(key);
}

void Prefs::setInt(const QString &key, qint64 value) {
    store().setValue(key, value);
    commit(key);
}

void Prefs::setBool(const QString &key, bool value) {
    store().setValue(key, value);
    commit(key);
}

void Prefs::remove(const QString &key) {
    store().remove(key);
    commit(key);
}

void Prefs::reopen() { holder().reset(); }
