#pragma once

// A reader of FLV written for the tests, independent of the writers under
// test: it checks the framing of every tag and turns the video tags back into
// an Annex B stream (H.264 from avcC, H.265 from hvcC) that ffprobe and
// ffmpeg can read, since this ffmpeg cannot read H.265 in FLV.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace flvtest {

struct Tag {
    int type = 0;
    std::uint32_t timestampMs = 0;
    QByteArray body;
};

struct Stream {
    QString error;  // empty when every tag was framed right
    bool hasFileHeader = false;
    QList<Tag> tags;
    bool ok() const { return error.isEmpty(); }
};

// Tags of an FLV stream, with the 13-byte file header when `withFileHeader`
// is set (else the bytes start at a tag). Checks the header, each tag's
// stream id, the previous-tag sizes and that the data ends after a tag.
Stream read(const QByteArray &bytes, bool withFileHeader = true);

// The AMF0 onMetaData of a script tag: names and numbers in their order.
struct Meta {
    bool ok = false;
    QStringList keys;
    QList<double> values;
    double value(const QString &key) const;
};
Meta readMeta(const QByteArray &body);

// Annex B of the video tags: the parameter sets of each sequence header,
// then the units of each frame, each behind a four-byte start code.
// `error` is set when a tag's units overrun it or a record is malformed.
QByteArray toAnnexB(const QList<Tag> &tags, QString *error = nullptr);

// The units of one video tag body (after its 5-byte header).
QList<QByteArray> videoUnits(const QByteArray &body);

// An Annex B stream from units, each behind 00 00 00 01.
QByteArray annexB(const QList<QByteArray> &units);

}  // namespace flvtest
