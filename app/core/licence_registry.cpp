#include "core/licence_registry.h"

namespace {
QList<LicenceEntry> &registry() {
    static QList<LicenceEntry> r;
    return r;
}
bool g_eyeRegistered = false;
}  // namespace

void LicenceRegistry::add(const LicenceEntry &entry) { registry().append(entry); }
QList<LicenceEntry> LicenceRegistry::entries() { return registry(); }
void LicenceRegistry::resetForTests() {
    registry().clear();
    g_eyeRegistered = false;
}

void registerPasswordEyeIconLicense() {
    if (g_eyeRegistered) return;
    g_eyeRegistered = true;
    LicenceRegistry::add({{QStringLiteral("password_eye_icon")},
                          QStringLiteral("Password eye icon artwork\n"
                                         "Drawn for Veyra; the open and closed eye outlines are "
                                         "original vector paths.\n"
                                         "Licensed for use within this application.")});
}
