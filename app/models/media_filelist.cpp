/*
 * Turns one entry of a device's file list into a typed item and back into JSON. The QJsonObject
 * overload only converts its argument; the OrderedJson one checks the object, fills in defaults
 * and hands the fields to the constructor, which normalises the path. Both record types share one
 * video test.
 */
#include "models/media_filelist.h"

#include "core/model_json.h"

using namespace Qt::Literals::StringLiterals;

namespace {
// Without a "/" lastIndexOf gives -1, so mid(0) returns the whole path; after a trailing "/"
// nothing is left and the result is empty.
QString lastPiece(const QString &path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// The name may be a camera label without a file extension, so the path's last piece is tried as
// well.
bool videoByNameOrPath(const QString &name, const QString &path) {
    return isVideoStorageFile(name) || isVideoStorageFile(lastPiece(path));
}
}  // namespace

bool DeviceStorageEntry::isVideo() const { return videoByNameOrPath(name, path); }

MediaFilelistItem::MediaFilelistItem(DeviceStorageSource source, const QString &path, QString name, qint64 size)
    : source(source), path(normalizeStoragePath(path)), name(std::move(name)), size(size) {}

MediaFilelistItem MediaFilelistItem::fromJson(const OrderedJson &object) {
    const QString record = u"file-list item"_s;
    model_json::requireObject<MediaFormatError>(object, record);
    const QString rawPath = model_json::text(object, u"path"_s).value_or(u"/"_s);
    // Without a name the device meant the file the path points at; the path
    // as received, so that "a/b/" names nothing rather than "b".
    QString name = model_json::text(object, u"name"_s).value_or(lastPiece(rawPath));
    return MediaFilelistItem(parseDeviceStorageSource(model_json::text(object, u"source"_s)), rawPath,
                             std::move(name),
                             model_json::integer<MediaFormatError>(object, u"size"_s, record).value_or(0));
}

MediaFilelistItem MediaFilelistItem::fromJson(const QJsonObject &object) {
    return fromJson(OrderedJson::fromQJsonValue(object));
}

OrderedJson MediaFilelistItem::toJson() const {
    return OrderedJson(OrderedJson::Object{
        {u"source"_s, deviceStorageSourceWord(source)},
        {u"path"_s, path},
        {u"name"_s, name},
        {u"size"_s, size},
    });
}

bool MediaFilelistItem::isVideo() const { return videoByNameOrPath(name, path); }

DeviceStorageEntry MediaFilelistItem::toStorageEntry() const { return DeviceStorageEntry{name, path, size}; }
