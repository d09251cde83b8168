#pragma once

#include "core/error_guard.h"

#include <QString>
#include <QStringList>

#include <optional>

// A failure of the preferences store (the file cannot be read or written).
class PrefsError : public AppException {
public:
    using AppException::AppException;
};

// The persistent key-value store of texts, text lists, integers and flags,
// kept in the INI file that AppPaths names. Every write is on disk when the
// call returns: the program ends without teardown, so nothing may wait for a
// later flush. Main thread only.
class Prefs final {
public:
    Prefs() = delete;

    static bool contains(const QString &key);
    static std::optional<QString> getString(const QString &key);
    static std::optional<QStringList> getStringList(const QString &key);
    // None when absent or not a whole number.
    static std::optional<qint64> getInt(const QString &key);
    // None when absent or not a flag.
    static std::optional<bool> getBool(const QString &key);
    static QStringList keys();

    // Each write raises PrefsError when the file cannot be written.
    static void setString(const QString &key, const QString &value);
    static void setStringList(const QString &key, const QStringList &value);
    static void setInt(const QString &key, qint64 value);
    static void setBool(const QString &key, bool value);
    static void remove(const QString &key);

    // Drops the open store, so the next call opens AppPaths::settingsFile()
    // anew (tests switch homes with it).
    static void reopen();
};
