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
    // The eye's outlines are those of IconPark's "preview-open" and
    // "preview-close-one" icons (Apache License 2.0), which asks for its
    // notice wherever the artwork ships.
    LicenceRegistry::add({{QStringLiteral("IconPark")},
                          QStringLiteral("Password eye icon: the outlines of the \"preview-open\" and "
                                         "\"preview-close-one\" icons of IconPark, drawn with QPainter.\n"
                                         "Copyright ByteDance Inc.\n"
                                         "\n"
                                         "Licensed under the Apache License, Version 2.0 (the \"License\"); you may not "
                                         "use this file except in compliance with the License. You may obtain a copy "
                                         "of the License at\n"
                                         "\n"
                                         "    http://www.apache.org/licenses/LICENSE-2.0\n"
                                         "\n"
                                         "Unless required by applicable law or agreed to in writing, software "
                                         "distributed under the License is distributed on an \"AS IS\" BASIS, WITHOUT "
                                         "WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the "
                                         "License for the specific language governing permissions and limitations "
                                         "under the License.")});
}
