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
#include <functional>
#include <optional>
#include <utility>

// A file or parameter set that cannot be used. The message texts are part of
// the interface: the MP4 writer hands them on as its result.
class H264FormatError : public AppException {
public:
    using AppException::AppException;
};

// The frame rate of `frames` pictures over a clip's duration: frames ÷
// duration when that is above 1 s and gives a rate strictly between 5 and
// 120; 25 otherwise and when no duration is known.
double h264FrameRate(qsizetype frames, std::optional<double> durationSeconds);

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
    // h264FrameRate of frames().
    double fps(std::optional<double> durationSeconds) const { return h264FrameRate(frames(), durationSeconds); }

    // NAL unit number `index`; its type is meaningful only when it is not
    // empty (every unit of an access unit is at least one byte long).
    QByteArrayView nal(qsizetype index) const {
        return QByteArrayView(data.constData() + nalStarts[index], nalEnds[index] - nalStarts[index]);
    }
    int nalType(qsizetype index) const { return static_cast<quint8>(data.at(nalStarts[index])) & 0x1F; }
};

// Cuts NAL units, given in file order, into access units (pictures). A slice
// whose first_mb_in_slice is 0 (top bit of its second byte set) begins a new
// picture; any other unit ends one. SEI units travel with the picture that
// follows them; SEI that no picture follows is dropped. The first SPS and PPS
// are remembered. The in-memory parse and the streaming scan both cut with
// it, so a file gives the same pictures either way. `Unit` is whatever the
// caller needs to find a unit again.
template <typename Unit>
class H264PictureCutter {
public:
    using Sink = std::function<void(QList<Unit> &&units, bool key)>;
    explicit H264PictureCutter(Sink sink) : _sink(std::move(sink)) {}

    // `size` after trailing zeros are cut; an empty unit is skipped.
    // `firstSlice` is read only for slices of at least two bytes.
    void add(const Unit &unit, qint64 size, int type, bool firstSlice) {
        if (size <= 0) return;
        if (type == 1 || type == 5) {
            if (_inPicture && size >= 2 && firstSlice) close();
            _current.append(unit);
            if (type == 5) _key = true;
            _inPicture = true;
            return;
        }
        if (_inPicture) close();
        if (type == 7 && !_sps)
            _sps = unit;
        else if (type == 8 && !_pps)
            _pps = unit;
        else if (type == 6)
            _current.append(unit);
        _inPicture = false;
    }
    void finish() {
        if (_inPicture) close();
    }
    const std::optional<Unit> &sps() const { return _sps; }
    const std::optional<Unit> &pps() const { return _pps; }

private:
    void close() {
        _sink(std::exchange(_current, {}), _key);
        _key = false;
    }
    Sink _sink;
    QList<Unit> _current;
    bool _key = false;
    bool _inPicture = false;
    std::optional<Unit> _sps;
    std::optional<Unit> _pps;
};

class QIODevice;

// Where the pictures of a raw H.264 file lie, found by reading it once in
// pieces of bounded size: memory grows with the number of units, not with
// the bytes. A writer reads the file a second time and copies the units from
// their offsets. The pictures, parameter sets and format errors are those of
// H264AnnexB::parse on the same bytes.
struct H264StreamLayout {
    struct Unit {
        qint64 start = 0;  // offset of the header byte
        qint64 size = 0;
        quint8 header = 0;
    };
    // A parameter set longer than this is not kept whole (the MP4 writer
    // refuses anything above 65535 bytes).
    static constexpr qint64 kParamSetKeep = 0x10000;

    qint64 bytesRead = 0;
    // The first SPS and PPS, header byte included: at most kParamSetKeep
    // bytes of each, and their whole sizes.
    QByteArray sps;
    qint64 spsSize = 0;
    QByteArray pps;
    qint64 ppsSize = 0;
    // The units of the pictures from the first IDR picture on, in file order.
    QList<Unit> units;
    // Per picture: the index in `units` just past its last unit, and whether
    // it holds an IDR slice.
    QList<qsizetype> pictureEnds;
    QList<bool> pictureKeys;

    qsizetype frames() const { return pictureEnds.size(); }

    // Reads `in` to its end in pieces of `pieceBytes`; `afterPiece`, when
    // set, hears the bytes read so far after each piece. None and `error`
    // set on a format error; raises AppException when the device cannot be
    // read.
    static std::optional<H264StreamLayout> scan(QIODevice &in, QString *error = nullptr,
                                                qint64 pieceBytes = 1 << 20,
                                                const std::function<void(qint64)> &afterPiece = {});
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
