#include "models/device_storage_source.h"

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

DeviceStorageSource parseDeviceStorageSource(const std::optional<QString> &text) {
    // Exact match only: the devices and the cloud write the word in lower case,
    // and the TF card is the medium every device has.
    return text && *text == u"usb"_s ? DeviceStorageSource::usb : DeviceStorageSource::tf;
}

QString deviceStorageSourceWord(DeviceStorageSource source) {
    return source == DeviceStorageSource::usb ? u"usb"_s : u"tf"_s;
}

QString toString(DeviceStorageSource source) { return u"DeviceStorageSource."_s + deviceStorageSourceWord(source); }

QString normalizeStoragePath(const QString &path) {
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || trimmed == u"/"_s) return u"/"_s;
    const QStringList pieces = trimmed.split(u'/', Qt::SkipEmptyParts);
    return u"/"_s + pieces.join(u'/');
}

QString storageMediaKey(DeviceStorageSource source, const QString &path) {
    return deviceStorageSourceWord(source) + u'|' + normalizeStoragePath(path);
}

bool isVideoStorageFile(const QString &name) {
    static const QStringList endings = {u".mp4"_s, u".avi"_s, u".mov"_s, u".ts"_s,
                                        u".h264"_s, u".h265"_s, u".hevc"_s};
    const QString lower = name.toLower();
    for (const QString &ending : endings) {
        if (lower.endsWith(ending)) return true;
    }
    return false;
}

QString formatStorageSize(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * 1024;
    constexpr qint64 gib = mib * 1024;
    // 'f' formatting rounds and never groups thousands, whatever the locale.
    if (bytes >= gib) return QString::number(double(bytes) / double(gib), 'f', 2) + u" GB"_s;
    if (bytes >= mib) return QString::number(double(bytes) / double(mib), 'f', 1) + u" MB"_s;
    if (bytes < kib) return QString::number(bytes) + u" B"_s;
    return QString::number(double(bytes) / double(kib), 'f', 1) + u" KB"_s;
}

QString formatClipClock(const QDateTime &time) {
    // A date-time that does not exist has no fields to show.
    if (!time.isValid()) return {};
    const QDate d = time.date();
    const QTime t = time.time();
    const auto two = [](int n) { return QString::number(n).rightJustified(2, u'0'); };
    return QString::number(d.year()) + u'-' + two(d.month()) + u'-' + two(d.day()) + u' ' + two(t.hour()) + u':'
           + two(t.minute()) + u':' + two(t.second());
}
