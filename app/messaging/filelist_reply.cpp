/*
 * Reads a device's file-list replies into outline rows or into entries with a path and a size.
 * readFilelistPage picks the form in a fixed order: "files", then an "hh" array, then the grouped
 * form. Below it the helpers skip elements of the wrong shape, while strictInteger throws Rejected
 * for a bad number. Both public readers catch that, drop what was read so far and hand back the
 * reason, so the exception doesn't leave them.
 */
#include "messaging/filelist_reply.h"

#include "core/model_json.h"
#include "messaging/device_status.h"

#include <array>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// Thrown inside this file only, to leave a reply at its first field of the
// wrong kind; the public readers turn it into their `rejection`.
struct Rejected {
    QString reason;
};

// A number field of a reply: none for null, the truncated number otherwise;
// any other kind refuses the reply.
std::optional<qint64> strictInteger(const OrderedJson &value, const QString &where) {
    // Null passes through as none, and each caller decides what that means: 0 for counts and
    // sizes, -1 for a start second, still none for a row index.
    const StrictInteger read = readStrictInteger(value);
    if (read.wrongKind)
        throw Rejected{u"file-list reply: %1 is not an integer: %2"_s.arg(where, model_json::excerpt(value))};
    return read.value;
}

// The text form of an element; null gives the empty text.
QString elementText(const OrderedJson &value) {
    return value.isNull() ? QString() : model_json::textForm(value);
}

// The text form of a key's value; empty when absent or null.
QString keyText(const OrderedJson &object, const QString &key) {
    return model_json::text(object, key).value_or(QString());
}

OrderedJson entry(const QString &path, qint64 size) {
    OrderedJson object = OrderedJson::object();
    object.insert(u"path"_s, path);
    object.insert(u"size"_s, size);
    return object;
}

// One outline row by the row rules; none when the row is skipped.
std::optional<TeslaOutlineRow> readRow(const OrderedJson &element) {
    if (!element.isArray() || element.size() < 2) return std::nullopt;
    TeslaOutlineRow row;
    row.label = elementText(element.at(0));
    // Comes before the number fields, so a row without a label is merely skipped, even when its
    // count is of a kind that would refuse the whole reply.
    if (row.label.isEmpty()) return std::nullopt;
    row.count = strictInteger(element.at(1), u"outline row count"_s).value_or(0);
    // The last two elements are optional: ["2024-05-01_13", 4] gives count 4, kinds 0 and no row
    // index.
    if (element.size() >= 3) row.kinds = strictInteger(element.at(2), u"outline row kinds"_s).value_or(0);
    if (element.size() >= 4) row.rowIndex = strictInteger(element.at(3), u"outline row index"_s);
    return row;
}

// Two digits, zero-padded; longer numbers are written in full.
QString twoDigits(qint64 value) {
    return u"%1"_s.arg(value, 2, 10, QChar(u'0'));
}

constexpr qint64 kMiB = 1048576;
// Sizes both tables below and caps the camera loop, whose index goes into them unchecked; the
// three must change together.
constexpr int kCompactCameras = 6;
// The letter of each camera index in the device's own file names; index 3
// has none.
constexpr std::array<const char16_t *, kCompactCameras> kCameraLetters = {u"F", u"B", u"S", nullptr, u"L", u"R"};
// Same index order as the letters and as the sizes in a clip. These names have no gap, so they
// also serve the index that lacks a letter.
constexpr std::array<const char16_t *, kCompactCameras> kCameraNames = {
    u"front", u"back", u"left_pillar", u"right_pillar", u"left_repeater", u"right_repeater"};

// The loose entries under "o": [name, size in bytes].
void readLooseEntries(const OrderedJson &reply, const QString &prefix, QList<OrderedJson> &files) {
    const OrderedJson &loose = reply[u"o"_s];
    if (!loose.isArray()) return;
    for (const OrderedJson &element : loose.toArray()) {
        if (!element.isArray() || element.size() == 0) continue;
        const QString name = elementText(element.at(0));
        if (name.isEmpty()) continue;
        // An entry without a size is kept and listed with 0 bytes.
        const qint64 size =
            element.size() >= 2 ? strictInteger(element.at(1), u"entry size"_s).value_or(0) : 0;
        files.append(entry(prefix + name, size));
    }
}

// The compact hour form: per hour, per start second, one size in MiB per camera.
QList<OrderedJson> readCompactHours(const OrderedJson &reply, const QString &folder) {
    QList<OrderedJson> files;
    for (const OrderedJson &hourEntry : reply[u"hh"_s].toArray()) {
        if (!hourEntry.isObject()) continue;
        const QString hour = keyText(hourEntry, u"h"_s);
        if (hour.isEmpty()) continue;
        const OrderedJson &clips = hourEntry[u"g"_s];
        if (!clips.isArray()) continue;
        const QString filePrefix = keyText(hourEntry, u"p"_s);
        QString date;
        QString hh;
        // Cuts by position and doesn't look at the separators: "2024-05-01_13" gives date
        // "20240501" and hh "13". A shorter label leaves date empty, which forces the long name
        // form below.
        if (hour.size() >= 13) {
            date = hour.mid(0, 4) + hour.mid(5, 2) + hour.mid(8, 2);
            hh = hour.mid(11, 2);
        }
        for (const OrderedJson &clip : clips.toArray()) {
            if (!clip.isArray() || clip.size() < 2) continue;
            // A null second turns into -1 and is skipped like a negative one, whereas a text here
            // refuses the reply.
            const qint64 secs = strictInteger(clip.at(0), u"clip start second"_s).value_or(-1);
            if (secs < 0) continue;
            const OrderedJson &sizes = clip.at(1);
            if (!sizes.isArray()) continue;
            // The start counts seconds within the hour: 754 gives minute "12" and second "34".
            const QString mm = twoDigits(secs / 60);
            const QString ss = twoDigits(secs % 60);
            // Sizes past the sixth are ignored, and a shorter list simply yields fewer files.
            const qsizetype cameras = std::min<qsizetype>(kCompactCameras, sizes.size());
            for (qsizetype i = 0; i < cameras; ++i) {
                const OrderedJson &sizeValue = sizes.at(i);
                const qint64 mib = strictInteger(sizeValue, u"clip size"_s).value_or(0);
                // Null, zero or a negative size means no file for this camera; the others of the
                // clip are still read.
                if (mib <= 0) continue;
                // Guards the multiplication by kMiB further down. The largest size that passes is
                // 8796093022207; one more would be exactly 2^63 bytes and overflow.
                if (mib > std::numeric_limits<qint64>::max() / kMiB)
                    throw Rejected{u"file-list reply: clip size %1 MiB has no byte count"_s.arg(mib)};
                const char16_t *letter = kCameraLetters[std::size_t(i)];
                QString name;
                // With prefix "A", hour "2024-05-01_13" and second 754, camera 0 becomes
                // "A_20240501_131234_F.mp4". Without a prefix, or for camera 3, the long form is
                // used, as in "2024-05-01_13-12-34-right_pillar.mp4".
                if (!filePrefix.isEmpty() && !date.isEmpty() && letter)
                    name = filePrefix + u'_' + date + u'_' + hh + mm + ss + u'_' + QString::fromUtf16(letter) + u".mp4"_s;
                else
                    name = hour + u'-' + mm + u'-' + ss + u'-' + QString::fromUtf16(kCameraNames[std::size_t(i)]) + u".mp4"_s;
                // The folder is joined without a separator, so the path has a slash there only if
                // "d" ends with one.
                files.append(entry(folder + name, mib * kMiB));
            }
        }
    }
    readLooseEntries(reply, folder, files);
    return files;
}

// One entry of the grouped form: [name, size in bytes].
void addEntry(const OrderedJson &element, const QString &folder, const QString &groupPrefix,
              QList<OrderedJson> &files) {
    if (!element.isArray() || element.size() == 0) return;
    const QString name = elementText(element.at(0));
    if (name.isEmpty()) return;
    const qint64 size = element.size() >= 2 ? strictInteger(element.at(1), u"entry size"_s).value_or(0) : 0;
    files.append(entry(folder + groupPrefix + name, size));
}

std::optional<QList<OrderedJson>> readGrouped(const OrderedJson &reply, const QString &folder) {
    QList<OrderedJson> files;
    const OrderedJson &groups = reply[u"g"_s];
    if (groups.isArray()) {
        for (const OrderedJson &group : groups.toArray()) {
            if (!group.isObject()) continue;
            const QString title = keyText(group, u"t"_s);
            // The dash belongs to the prefix, so members of an untitled group keep their bare
            // name.
            const QString groupPrefix = title.isEmpty() ? QString() : title + u'-';
            const OrderedJson &members = group[u"c"_s];
            if (!members.isArray()) continue;
            for (const OrderedJson &member : members.toArray()) addEntry(member, folder, groupPrefix, files);
        }
    }
    const OrderedJson &loose = reply[u"o"_s];
    if (loose.isArray())
        for (const OrderedJson &element : loose.toArray()) addEntry(element, folder, QString(), files);
    if (!files.isEmpty()) return files;
    // Tells an empty page from no page. Any "g" key, whatever its value, makes the reply a page
    // with no entries; without it, a reply whose "o" yields nothing gives none.
    if (reply.contains(u"g"_s)) return QList<OrderedJson>();
    return std::nullopt;
}

}  // namespace

OrderedJson TeslaOutlineRow::toJson() const {
    OrderedJson row = OrderedJson::array();
    row.append(label);
    row.append(count);
    // Written even when 0, because readRow finds the fields by position and the index must stay
    // fourth.
    row.append(kinds);
    row.append(rowIndex ? OrderedJson(*rowIndex) : OrderedJson());
    return row;
}

std::optional<TeslaOutlineRow> TeslaOutlineRow::fromJson(const OrderedJson &row) {
    // Uses the same rules as a device's row, but a bad number costs only this row here, not a
    // whole reply.
    try {
        return readRow(row);
    } catch (const Rejected &) {
        return std::nullopt;
    }
}

FilelistOutlineRead readFilelistOutline(const OrderedJson &reply) {
    FilelistOutlineRead read;
    const OrderedJson &hours = reply[u"hh"_s];
    if (!hours.isArray()) return read;
    try {
        for (const OrderedJson &element : hours.toArray())
            if (std::optional<TeslaOutlineRow> row = readRow(element)) read.rows.append(std::move(*row));
    } catch (const Rejected &rejected) {
        // Rows read before the bad one go too: if the third of three fails, the caller gets none,
        // not two.
        read.rows.clear();
        read.rejection = rejected.reason;
    }
    return read;
}

FilelistPageRead readFilelistPage(const OrderedJson &reply) {
    FilelistPageRead read;
    const OrderedJson &listed = reply[u"files"_s];
    // Wins over "hh" and "g" when several are present. Its objects are not checked for numbers, so
    // this form is never rejected, and an empty array gives an empty page, not none.
    if (listed.isArray()) {
        QList<OrderedJson> files;
        for (const OrderedJson &element : listed.toArray())
            if (element.isObject()) files.append(element);
        read.files = std::move(files);
        return read;
    }
    const QString folder = keyText(reply, u"d"_s);
    try {
        // An outline reply holds arrays under this key, a page holds objects; readCompactHours
        // skips hours that are not objects.
        if (reply[u"hh"_s].isArray())
            read.files = readCompactHours(reply, folder);
        else
            read.files = readGrouped(reply, folder);
    } catch (const Rejected &rejected) {
        read.files.reset();
        read.rejection = rejected.reason;
    }
    return read;
}
