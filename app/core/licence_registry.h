#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The application's list of licence notices for third-party artwork and
// code, shown by the licences page.
struct LicenceEntry {
    QStringList packages;
    QString text;
    // The licence's short name for the list ("Apache-2.0"); empty leaves it
    // to the text.
    QString licence{};
};

class LicenceRegistry final {
public:
    LicenceRegistry() = delete;
    static void add(const LicenceEntry &entry);
    static QList<LicenceEntry> entries();
    static void resetForTests();

    // The third-party libraries the program links or opens itself, and the
    // character map it carries: each one's copyright notice followed by the
    // full text of every licence the notice names. Shipping them requires
    // these notices. Built when asked, not at start.
    static QList<LicenceEntry> libraries();
};

// Adds the notice of the password field's eye artwork, once per process.
void registerPasswordEyeIconLicense();
