#include "core/licence_registry.h"

#include "core/l10n.h"
#include "core/licences/licence_texts.h"

#include <initializer_list>

using namespace Qt::Literals::StringLiterals;

namespace {
QList<LicenceEntry> &registry() {
    static QList<LicenceEntry> r;
    return r;
}
bool g_eyeRegistered = false;

QString embedded(QByteArrayView name) { return QString::fromUtf8(LicenceTexts::text(name)); }

// Without the empty lines before and the white space after it; a first line
// keeps its indent (licence titles are centred with spaces).
QString block(QString text) {
    qsizetype start = 0;
    while (start < text.size() && text[start] == u'\n') ++start;
    qsizetype end = text.size();
    while (end > start && text[end - 1].isSpace()) --end;
    return text.sliced(start, end - start);
}

// A notice and the full licences after it, each set off by a rule.
QString withLicences(const QString &notice, std::initializer_list<QByteArrayView> licences) {
    const QString rule = u"\n\n"_s + QString(72, u'-') + u"\n\n"_s;
    QString text = block(notice);
    for (QByteArrayView licence : licences) text += rule + block(embedded("common/" + licence.toByteArray()));
    return text + u'\n';
}
}  // namespace

void LicenceRegistry::add(const LicenceEntry &entry) { registry().append(entry); }
QList<LicenceEntry> LicenceRegistry::entries() { return registry(); }
void LicenceRegistry::resetForTests() {
    registry().clear();
    g_eyeRegistered = false;
}

QList<LicenceEntry> LicenceRegistry::libraries() {
    // Debian's copyright files name the licences; the full texts are those
    // they point at in /usr/share/common-licenses. libmpv's and FFmpeg's say
    // that Debian's binaries are under the GPL (version 2 or 3 or later).
    return {
        {{u"Qt Core"_s, u"Qt GUI"_s, u"Qt Widgets"_s, u"Qt Network"_s, u"Qt Concurrent"_s, u"Qt OpenGL"_s,
          u"Qt OpenGL Widgets"_s, u"Qt D-Bus"_s},
         withLicences(embedded("qt-base"), {"LGPL-3", "GPL-3", "GPL-2"}), u"LGPL-3.0"_s},
        {{u"Qt Multimedia"_s}, withLicences(embedded("qt-multimedia"), {"LGPL-3", "GPL-3", "GPL-2"}), u"LGPL-3.0"_s},
        {{u"QCoro"_s}, withLicences(embedded("qcoro"), {}), u"MIT"_s},
#ifdef RAVO_LINKS_MIMALLOC
        // The C allocator, linked into the program (not into the sanitizer
        // builds, nor on Windows).
        {{u"mimalloc"_s}, withLicences(embedded("mimalloc"), {}), u"MIT"_s},
#endif
        {{u"libmosquitto"_s}, withLicences(embedded("mosquitto"), {}), u"EPL-2.0 / EDL-1.0"_s},
        {{u"OpenSSL"_s}, withLicences(embedded("openssl"), {"Apache-2.0"}), u"Apache-2.0"_s},
        {{u"libmpv"_s}, withLicences(embedded("mpv"), {"GPL-2", "GPL-3", "LGPL-2.1"}), u"GPL / LGPL-2.1+"_s},
        {{u"FFmpeg"_s}, withLicences(embedded("ffmpeg"), {"GPL-2", "GPL-3", "LGPL-2.1"}), u"GPL / LGPL-2.1+"_s},
        {{u"zxing-cpp"_s}, withLicences(embedded("zxing-cpp"), {"Apache-2.0", "LGPL-2.1", "LGPL-3"}), u"Apache-2.0"_s},
        {{u"libsecret"_s}, withLicences(embedded("libsecret"), {"LGPL-2.1"}), u"LGPL-2.1+"_s},
        {{u"OpenCC"_s}, withLicences(L10n::hantCharactersNotice(), {"Apache-2.0"}), u"Apache-2.0"_s},
    };
}

void registerPasswordEyeIconLicense() {
    if (g_eyeRegistered) return;
    g_eyeRegistered = true;
    // The eye's outlines are those of IconPark's "preview-open" and
    // "preview-close-one" icons (Apache License 2.0), which asks for its
    // notice wherever the artwork ships.
    LicenceRegistry::add({{QStringLiteral("IconPark")},
                          withLicences(QStringLiteral(
                                           "Password eye icon: the outlines of the \"preview-open\" and "
                                           "\"preview-close-one\" icons of IconPark, drawn with QPainter.\n"
                                           "Copyright ByteDance Inc.\n"
                                           "\n"
                                           "Licensed under the Apache License, Version 2.0 (the \"License\"); you may "
                                           "not use this file except in compliance with the License. You may obtain a "
                                           "copy of the License at\n"
                                           "\n"
                                           "    http://www.apache.org/licenses/LICENSE-2.0\n"
                                           "\n"
                                           "Unless required by applicable law or agreed to in writing, software "
                                           "distributed under the License is distributed on an \"AS IS\" BASIS, "
                                           "WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. "
                                           "See the License for the specific language governing permissions and "
                                           "limitations under the License."),
                                       {"Apache-2.0"}),
                          u"Apache-2.0"_s});
}
