#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The application's list of licence notices for third-party artwork and
// code, shown by the licences page.
struct LicenceEntry {
    QStringList packages;
    QString text;
};

class LicenceRegistry final {
public:
    LicenceRegistry() = delete;
    static void add(const LicenceEntry &entry);
    static QList<LicenceEntry> entries();
    static void resetForTests();
};

// Adds the notice of the password field's eye artwork, once per process.
void registerPasswordEyeIconLicense();
