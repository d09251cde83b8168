#pragma once

#include <QString>
#include <QTemporaryDir>

// A home of the test's own: documents, pictures, temporary folder and the
// preferences file all under one temporary folder, removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString root() const { return _dir.path(); }
    QString documents() const { return root() + QStringLiteral("/Documents"); }
    QString pictures() const { return root() + QStringLiteral("/Pictures"); }
    QString temp() const { return root() + QStringLiteral("/tmp"); }
    QString settingsFile() const { return root() + QStringLiteral("/config/settings.ini"); }

private:
    QTemporaryDir _dir;
};
