#pragma once

// Reader of raw H.264 files (the Annex B byte stream devices record): NAL
// units, access units, the first parameter sets and the first IDR picture,
// and the sequence parameter set fields an MP4 sample description needs.
//
// Everything here reads bytes that come from devices and the cloud: any
// input gives a parsed result or a format error, never a read past the data.

#include "core/error_guard.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// A file or parameter set that cannot be used. The message texts are part of
// the interface: the MP4 writer hands them on as its result.
class H264FormatError : public AppException {
public:
    using AppException::AppException;
};

// One parsed file; not changed after parsing.
class H264AnnexB {
public:
    // The whole file as read (implicitly shared, never copied).
    QByteArray data;
    // Per NAL unit: offset of its header byte, and offset just past its end.
    QList<qsizetype> nalStarts;
    QList<qsizetype> nalEnds;
    // The first SPS and PPS of the file, header byte included; views into `data`.
    QByteArrayView sps;
    QByteArrayView pps;
    // Access units in file order, each the indices of its NAL units.
    QList<QList<qsizetype>> accessUnits;
    // Parallel to `accessUnits`: holds at least one IDR slice.
    QList<bool> keyUnits;
    qsizetype firstIdrUnit = 0;

    // Raises H264FormatError: "no NAL units", "missing SPS/PPS", "no IDR frame".
    static H264AnnexB parse(const QByteArray &bytes);
    // The same without raising: none and `error` set on a format error.
    static std::optional<H264AnnexB> tryParse(const QByteArray &bytes, QString *error = nullptr);

    // Access units from the first IDR picture to the end; earlier ones are
    // never counted or written.
    qsizetype frames() const { return accessUnits.size() - firstIdrUnit; }
    // Frames ÷ the clip's duration when that is above 1 s and gives a rate
    // strictly between 5 and 120; 25 otherwise and when no duration is known.
    double fps(std::optional<double> durationSeconds) const;

    // NAL unit number `index`; its type is meaningful only when it is not
    // empty (every unit of an access unit is at least one byte long).
    QByteArrayView nal(qsizetype index) const {
        return QByteArrayView(data.constData() + nalStarts[index], nalEnds[index] - nalStarts[index]);
    }
    int nalType(qsizetype index) const { return static_cast<quint8>(data.at(nalStarts[index])) & 0x1F; }
};

// The fields of a sequence parameter set that the MP4 writer uses.
class H264Sps {
public:
    quint8 profileIdc = 0;
    quint8 profileCompat = 0;
    quint8 levelIdc = 0;
    // Exp-Golomb values of up to 33 bits, so wider than int. 1, 8 and 8 when
    // the profile does not carry them.
    qint64 chromaFormatIdc = 1;
    qint64 bitDepthLuma = 8;
    qint64 bitDepthChroma = 8;
    // After cropping, 1 to 16384.
    int width = 0;
    int height = 0;

    // `nal` is the whole SPS NAL unit, header byte included. Raises
    // H264FormatError: "SPS truncated", "SPS: bad exp-golomb",
    // "SPS: bad picture size WxH".
    static H264Sps parse(QByteArrayView nal);
    static std::optional<H264Sps> tryParse(QByteArrayView nal, QString *error = nullptr);

    // The payload after the header byte with emulation prevention bytes removed.
    static QByteArray rbsp(QByteArrayView nal);
};
