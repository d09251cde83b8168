/*
 * Wraps a raw H.264 stream into an MP4 laid out as ftyp, moov and mdat, with one video track, one
 * chunk and one sample per picture. Two writers share prepareTrack, addSample and headOf:
 * muxAnnexB works on bytes in memory, while muxH264ToMp4Sync scans a file for its layout and reads
 * it again to copy the units. The sample tables must be complete before the head is built, because
 * moov stands before the data it describes. remuxH264ToMp4 runs the file writer on a worker thread
 * and caches its output beside a stamp of the source. A refused stream comes back as result text,
 * an I/O failure as an exception.
 */
#include "stream/mp4_mux.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "stream/h264_annexb.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>


using namespace Qt::Literals::StringLiterals;

namespace {

// The largest value that a 32-bit box size or chunk offset can hold.
constexpr quint64 kMaxBox = 0xFFFFFFFFull;
// A threshold, not a cap: buffers are tested after an append, so they can pass it by the length of
// what was just added.
constexpr qsizetype kFlushBytes = 1048576;

// Growable byte buffer with big-endian appenders.
class Bytes {
public:
    Bytes &u8(quint64 v) { return raw(v, 1); }
    Bytes &u16(quint64 v) { return raw(v, 2); }
    Bytes &u24(quint64 v) { return raw(v, 3); }
    Bytes &u32(quint64 v) { return raw(v, 4); }
    // The array type admits only four-character codes at compile time; the terminating zero is not
    // written.
    Bytes &fourcc(const char (&code)[5]) {
        _b.append(code, 4);
        return *this;
    }
    Bytes &zeros(qsizetype n) {
        _b.append(n, '\0');
        return *this;
    }
    Bytes &add(QByteArrayView bytes) {
        _b.append(bytes);
        return *this;
    }
    qsizetype size() const { return _b.size(); }
    void reserve(qsizetype n) { _b.reserve(n); }
    QByteArray take() { return std::exchange(_b, QByteArray()); }
    const QByteArray &bytes() const { return _b; }
    // resize(0) keeps the allocated memory for the next round of appends.
    void clear() { _b.resize(0); }

private:
    // Writes the low `n` bytes, highest first, and silently drops anything above them: raw(0x0140,
    // 2) gives 01 40. `n` must not exceed 4, the size of `out`.
    Bytes &raw(quint64 v, int n) {
        char out[4];
        for (int i = 0; i < n; ++i) out[i] = char((v >> (8 * (n - 1 - i))) & 0xFF);
        _b.append(out, n);
        return *this;
    }
    QByteArray _b;
};

// The size field counts its own eight header bytes, so an empty body gives a size of 8. It stands
// before the body, which is why boxes are built from the inside out.
QByteArray box(const char (&type)[5], const QByteArray &body) {
    Bytes b;
    b.reserve(body.size() + 8);
    b.u32(quint64(body.size()) + 8).fourcc(type).add(body);
    return b.take();
}

// A box whose body starts with a version byte, here 0, and 24 bits of flags; with an empty body it
// is 12 bytes long.
QByteArray full(const char (&type)[5], quint32 flags, const QByteArray &body) {
    Bytes b;
    b.reserve(body.size() + 4);
    b.u8(0).u24(flags).add(body);
    return box(type, b.take());
}

// The identity matrix. The first two columns are 16.16 fixed point (1.0 is 0x00010000), the last
// is 2.30 (1.0 is 0x40000000).
void unityMatrix(Bytes &b) {
    b.u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000);
}

// Everything the moov box says about the stream.
struct Track {
    quint64 frames = 0;
    // Ticks of the 90 kHz media clock per picture, the same for all of them: 3600 at 25 frames per
    // second.
    quint64 sampleDelta = 0;
    quint64 mediaDuration = 0;
    // The same length as `mediaDuration`, but in milliseconds, the unit mvhd and tkhd use here.
    quint64 movieDuration = 0;
    QList<quint32> sampleSizes;
    // Sample numbers of the key pictures, counted from 1 and ascending.
    QList<quint32> syncSamples;
    H264Sps sps;
    // Both are views into the parsed file or the scanned layout, which must outlive every moov()
    // call on this track.
    QByteArrayView spsNal;
    QByteArrayView ppsNal;
};

QByteArray avcC(const Track &t) {
    Bytes b;
    // The 0xFF ends in the two bits for four-byte unit lengths, which is what both writers put
    // before each unit; changing one means changing the other. The 0xE1 announces one SPS.
    b.u8(1).u8(t.sps.profileIdc).u8(t.sps.profileCompat).u8(t.sps.levelIdc).u8(0xFF).u8(0xE1);
    b.u16(quint64(t.spsNal.size())).add(t.spsNal).u8(1).u16(quint64(t.ppsNal.size())).add(t.ppsNal);
    const int profile = t.sps.profileIdc;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        // Two-bit and three-bit fields; a value beyond them cannot spill into
        // the reserved bits.
        b.u8(0xFC | (quint64(t.sps.chromaFormatIdc) & 0x03));
        // Depths are stored less 8, so 8-bit video gives 0xF8 and 10-bit video 0xFA.
        b.u8(0xF8 | (quint64(t.sps.bitDepthLuma - 8) & 0x07));
        b.u8(0xF8 | (quint64(t.sps.bitDepthChroma - 8) & 0x07));
        // No SPS extension units follow.
        b.u8(0);
    }
    return box("avcC", b.take());
}

QByteArray stbl(const Track &t, quint32 chunkOffset) {
    Bytes avc1;
    // The 1 points at the single dref entry. Width and height fit 16 bits because the SPS parser
    // admits at most 16384.
    avc1.zeros(6).u16(1).u16(0).u16(0).zeros(12).u16(t.sps.width).u16(t.sps.height);
    // 72 dpi in both directions as 16.16 fixed point, one frame per sample, an empty 32-byte
    // compressor name and a depth of 24 bits.
    avc1.u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF).add(avcC(t));
    Bytes stsd;
    stsd.u32(1).add(box("avc1", avc1.take()));

    Bytes stts;
    // One run covers all samples, as they share the same duration.
    stts.u32(1).u32(t.frames).u32(t.sampleDelta);
    Bytes stss;
    stss.reserve(4 + 4 * t.syncSamples.size());
    stss.u32(quint64(t.syncSamples.size()));
    for (quint32 n : t.syncSamples) stss.u32(n);
    Bytes stsc;
    // One rule: from chunk 1 on, a chunk holds all the samples and uses sample description 1. The
    // single stco offset below relies on it.
    stsc.u32(1).u32(1).u32(t.frames).u32(1);
    Bytes stsz;
    stsz.reserve(8 + 4 * t.sampleSizes.size());
    // A common size of 0 says that a size per sample follows.
    stsz.u32(0).u32(t.frames);
    for (quint32 size : t.sampleSizes) stsz.u32(size);
    Bytes stco;
    stco.u32(1).u32(chunkOffset);

    Bytes body;
    body.add(full("stsd", 0, stsd.take()))
        .add(full("stts", 0, stts.take()))
        .add(full("stss", 0, stss.take()))
        .add(full("stsc", 0, stsc.take()))
        .add(full("stsz", 0, stsz.take()))
        .add(full("stco", 0, stco.take()));
    return box("stbl", body.take());
}

QByteArray moov(const Track &t, quint32 chunkOffset) {
    Bytes mvhd;
    // The zero creation and modification times carry no clock reading, so the same stream and
    // duration give the same bytes. 1000 is the timescale, followed by a playback rate of 1.0 and
    // a volume of 1.0.
    mvhd.u32(0).u32(0).u32(1000).u32(t.movieDuration).u32(0x00010000).u16(0x0100).u16(0).u32(0).u32(0);
    unityMatrix(mvhd);
    // The next free track number; the only track is number 1.
    mvhd.zeros(24).u32(2);

    Bytes tkhd;
    tkhd.u32(0).u32(0).u32(1).u32(0).u32(t.movieDuration).u32(0).u32(0).u16(0).u16(0).u16(0).u16(0);
    unityMatrix(tkhd);
    // 16.16 fixed point: a width of 640 is written as 0x02800000.
    tkhd.u32(quint64(t.sps.width) * 65536).u32(quint64(t.sps.height) * 65536);

    Bytes mdhd;
    // Uses the 90 kHz clock in which `sampleDelta` is counted. 0x55C4 is the packed language code
    // "und", undetermined.
    mdhd.u32(0).u32(0).u32(90000).u32(t.mediaDuration).u16(0x55C4).u16(0);
    Bytes hdlr;
    // The view of the literal ends before its zero byte, so the terminator of the name is added by
    // hand.
    hdlr.u32(0).fourcc("vide").zeros(12).add("VideoHandler").u8(0);

    Bytes vmhd;
    vmhd.u16(0).u16(0).u16(0).u16(0);
    Bytes dref;
    // Flag 1 says that the media lies in this same file, so the entry carries no location.
    dref.u32(1).add(full("url ", 1, QByteArray()));
    Bytes minf;
    minf.add(full("vmhd", 1, vmhd.take())).add(box("dinf", full("dref", 0, dref.take()))).add(stbl(t, chunkOffset));

    Bytes mdia;
    mdia.add(full("mdhd", 0, mdhd.take())).add(full("hdlr", 0, hdlr.take())).add(box("minf", minf.take()));
    Bytes trak;
    // Flags 3 mark the track as enabled and used in the presentation.
    trak.add(full("tkhd", 3, tkhd.take())).add(box("mdia", mdia.take()));
    Bytes body;
    body.add(full("mvhd", 0, mvhd.take())).add(box("trak", trak.take()));
    return box("moov", body.take());
}

QByteArray ftyp() {
    Bytes b;
    b.fourcc("isom").u32(512).fourcc("isom").fourcc("iso2").fourcc("avc1").fourcc("mp41");
    return box("ftyp", b.take());
}

void writeAll(QIODevice &file, const char *data, qsizetype size) {
    // A short write counts as a failure too. Only file devices have a name to report; the
    // in-memory buffer appears as "output".
    if (file.write(data, size) != size) {
        const auto *named = qobject_cast<const QFileDevice *>(&file);
        throw AppException(u"cannot write %1: %2"_s.arg(named ? named->fileName() : u"output"_s, file.errorString()));
    }
}

// What the worker hands back: the writer's result text, or the failure it raised.
struct MuxOutcome {
    QString result;
    // Empty when the writer returned normally, and `result` may still be a refusal then.
    QString error;
};

// The source as it was when its MP4 was made. A cached MP4 is only served
// for the very file it came from: clips of different cameras or days may
// share a file name.
struct SourceStamp {
    QString path;
    qint64 size = 0;
    qint64 modifiedMs = 0;

    static SourceStamp of(const QFileInfo &info) {
        return {info.absoluteFilePath(), info.size(), info.lastModified().toMSecsSinceEpoch()};
    }
    QByteArray toJson() const {
        QJsonObject o;
        o.insert(u"source"_s, path);
        o.insert(u"size"_s, size);
        o.insert(u"modified"_s, modifiedMs);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    bool matches(const QString &sidecarPath) const {
        QFile file(sidecarPath);
        // A missing, unreadable or oversized sidecar counts as a mismatch, which costs a new
        // conversion and nothing else.
        if (!file.open(QIODevice::ReadOnly) || file.size() > 65536) return false;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        // The default of -1 keeps an absent field from passing as the value 0.
        return o.value(u"source"_s).toString() == path && o.value(u"size"_s).toInteger(-1) == size &&
               o.value(u"modified"_s).toInteger(-1) == modifiedMs;
    }
};

// The body of the one-shot worker: whatever the writer raises comes back as
// text, since it cannot cross the thread as an exception.
MuxOutcome muxInWorker(QString sourcePath, QString partPath, std::optional<double> seconds) {
    // A refusal travels in `result` like a success; only what was raised lands in `error`.
    try {
        return {muxH264ToMp4Sync(sourcePath, partPath, seconds), {}};
    } catch (const AppException &e) {
        return {{}, e.message()};
    } catch (const std::exception &e) {
        return {{}, QString::fromLocal8Bit(e.what())};
    } catch (...) {
        return {{}, u"unknown error"_s};
    }
}

QString sourceNameOf(const QString &path) {
    const QString name = QFileInfo(QDir::fromNativeSeparators(path)).fileName();
    return name.isEmpty() ? u"clip.h264"_s : name;
}

// The parameter sets and timing of a stream, once every check has passed:
// none and the result text when the stream cannot be wrapped.
std::optional<QString> prepareTrack(Track &t, double &fps, qsizetype frames, std::optional<double> durationSeconds,
                                    qint64 spsSize, qint64 ppsSize, QByteArrayView spsNal, QByteArrayView ppsNal) {
    // avcC holds each parameter set behind a 16-bit length. Checked before the
    // SPS is parsed, so a huge one costs no work.
    if (spsSize > 0xFFFF || ppsSize > 0xFFFF) return u"SPS/PPS too long for avcC"_s;
    QString error;
    const std::optional<H264Sps> sps = H264Sps::tryParse(spsNal, &error);
    if (!sps) return error;
    t.sps = *sps;
    t.spsNal = spsNal;
    t.ppsNal = ppsNal;
    t.frames = quint64(frames);
    fps = h264FrameRate(frames, durationSeconds);
    // Rounded to whole ticks: 29.97 frames per second gives 3003. A rate strictly between 5 and
    // 120 keeps the result between 750 and 18000.
    t.sampleDelta = quint64(std::llround(90000.0 / fps));
    t.mediaDuration = t.frames * t.sampleDelta;
    // Adding half the divisor rounds to the nearest millisecond: 1502 ticks are 16.69 ms and
    // become 17.
    t.movieDuration = (t.mediaDuration * 1000 + 45000) / 90000;
    t.sampleSizes.reserve(frames);
    return std::nullopt;
}

// Adds one sample to the tables; false when the samples no longer fit a
// 32-bit mdat.
bool addSample(Track &t, quint64 &total, quint64 size, bool key) {
    total += size;
    // The 8 is the mdat header. `total` has already grown when this fails, so the caller must give
    // up on the track.
    if (total + 8 > kMaxBox) return false;
    t.sampleSizes.append(quint32(size));
    // Read after the append, the list's size is the number of this sample counted from 1.
    if (key) t.syncSamples.append(quint32(t.sampleSizes.size()));
    return true;
}

// ftyp, moov and the mdat header, or none when the tables push the chunk
// offset past 32 bits.
std::optional<QByteArray> headOf(const Track &t, quint64 total) {
    QByteArray head = ftyp();
    // The offset has a fixed width, so a moov built with 0 is as long as the final one. This
    // breaks the circle between the table that holds the offset and the offset that depends on the
    // table's size.
    const qsizetype moovSize = moov(t, 0).size();
    // The chunk offset is a 32-bit field too: with millions of tiny samples
    // the tables alone could push it past.
    const quint64 chunkOffset = quint64(head.size()) + quint64(moovSize) + 8;
    // Tests the end of the media data, not just its start. With the 32-byte ftyp and a moov of 700
    // bytes the data starts at 32 + 700 + 8 = 740.
    if (chunkOffset + total > kMaxBox) return std::nullopt;
    head += moov(t, quint32(chunkOffset));
    Bytes mdat;
    mdat.u32(total + 8).fourcc("mdat");
    head += mdat.take();
    return head;
}

QString okText(const Track &t, double fps) {
    // remuxH264ToMp4 recognises success by the leading "ok", so no refusal text may begin with it.
    return u"ok frames=%1 fps=%2 %3x%4"_s.arg(t.frames).arg(fps, 0, 'f', 2).arg(t.sps.width).arg(t.sps.height);
}

const QString kTooLarge = u"too large for 32-bit mdat"_s;

std::function<void(int, qint64)> &readObserver() {
    // One observer for the whole process, read on the worker thread without a lock; set it only
    // while no conversion is running.
    static std::function<void(int, qint64)> observer;
    return observer;
}
const QString kSourceChanged = u"源文件在读取时被改动"_s;

// The writer over bytes in memory. `openOutput` is called only once every
// check has passed, so a refused input leaves nothing behind.
QString muxAnnexB(const QByteArray &bytes, std::optional<double> durationSeconds,
                  const std::function<QIODevice &()> &openOutput) {
    QString error;
    const std::optional<H264AnnexB> file = H264AnnexB::tryParse(bytes, &error);
    if (!file) return error;
    Track t;
    double fps = 25.0;
    if (auto refused = prepareTrack(t, fps, file->frames(), durationSeconds, file->sps.size(), file->pps.size(),
                                    file->sps, file->pps))
        return *refused;
    quint64 total = 0;
    // Pictures before the first IDR are left out, since a decoder cannot start on them. The
    // writing loop below must cover the same range in the same order, or the size table no longer
    // matches the data.
    for (qsizetype k = file->firstIdrUnit; k < file->accessUnits.size(); ++k) {
        quint64 size = 0;
        // A four-byte length replaces the start code of each unit: units of 100 and 50 bytes make
        // a sample of 158.
        for (qsizetype n : file->accessUnits[k]) size += quint64(file->nalEnds[n] - file->nalStarts[n]) + 4;
        if (!addSample(t, total, size, file->keyUnits[k])) return kTooLarge;
    }
    const std::optional<QByteArray> head = headOf(t, total);
    if (!head) return kTooLarge;

    QIODevice &out = openOutput();
    writeAll(out, head->constData(), head->size());
    Bytes buffer;
    // Small clips reserve just what they need, larger ones at most 1114112 bytes.
    buffer.reserve(qsizetype(std::min<quint64>(total, kFlushBytes + 65536)));
    for (qsizetype k = file->firstIdrUnit; k < file->accessUnits.size(); ++k) {
        for (qsizetype n : file->accessUnits[k]) {
            const QByteArrayView unit = file->nal(n);
            buffer.u32(quint64(unit.size())).add(unit);
        }
        if (buffer.size() > kFlushBytes) {
            writeAll(out, buffer.bytes().constData(), buffer.size());
            buffer.clear();
        }
    }
    // Writes what the last flush left over, possibly nothing.
    writeAll(out, buffer.bytes().constData(), buffer.size());
    return okText(t, fps);
}

// The source read a second time, front to back, to copy the units the scan
// found. Every unit must still sit behind its start code with the header
// byte the scan saw; anything else means the file changed in between.
class SourceCopier {
public:
    SourceCopier(QFile &in, QIODevice &out) : _in(in), _out(out) {
        _read.resize(kPieceBytes);
        _write.reserve(kFlushBytes + 65536);
    }

    // False when the unit is not where the scan found it.
    bool copyUnit(const H264StreamLayout::Unit &unit) {
        // Goes to the three bytes 00 00 01 before the header; a longer start code's extra zero is
        // passed over as filler. The file is only read forward, so units must be copied in file
        // order.
        if (!skipTo(unit.start - 3)) return false;
        char code[3];
        if (!take(code, 3) || code[0] != 0 || code[1] != 0 || code[2] != 1) return false;
        _pendingHeader = unit.header;
        _checkHeader = true;
        appendLength(unit.size);
        qint64 left = unit.size;
        // A unit can stretch over several pieces, so it is copied in as many parts as the read
        // buffer yields.
        while (left > 0) {
            if (!fill()) return false;
            const qint64 n = std::min<qint64>(left, _readEnd - _readAt);
            const char *p = _read.constData() + _readAt;
            if (_checkHeader) {
                // Compared once per unit, on its first byte and before any of its content is
                // appended.
                if (quint8(p[0]) != _pendingHeader) return false;
                _checkHeader = false;
            }
            _write.append(p, qsizetype(n));
            _readAt += qsizetype(n);
            _pos += n;
            left -= n;
            if (_write.size() > kFlushBytes) flush();
        }
        return true;
    }

    void flush() {
        // Besides the threshold in copyUnit, the caller has to run this after the last unit, or
        // the tail of the data is lost.
        writeAll(_out, _write.constData(), _write.size());
        _write.resize(0);
    }

private:
    static constexpr qsizetype kPieceBytes = 1 << 20;

    // Big-endian, as MP4 requires. Four bytes are enough because addSample has already limited the
    // sum of all units.
    void appendLength(qint64 size) {
        const char b[4] = {char((size >> 24) & 0xFF), char((size >> 16) & 0xFF), char((size >> 8) & 0xFF),
                           char(size & 0xFF)};
        _write.append(b, 4);
    }

    // Reads on when everything read so far is used; false at the end.
    bool fill() {
        if (_readAt < _readEnd) return true;
        const qint64 n = _in.read(_read.data(), _read.size());
        // A read error is raised, whereas a plain end of file returns false and ends up as a
        // changed source.
        if (n < 0) throw AppException(u"cannot read %1: %2"_s.arg(_in.fileName(), _in.errorString()));
        _readAt = 0;
        _readEnd = qsizetype(n);
        _readTotal += n;
        if (readObserver()) readObserver()(2, _readTotal);
        return n > 0;
    }

    bool skipTo(qint64 offset) {
        while (_pos < offset) {
            if (!fill()) return false;
            const qint64 n = std::min<qint64>(offset - _pos, _readEnd - _readAt);
            _readAt += qsizetype(n);
            _pos += n;
        }
        // Already standing past `offset` gives false, since the copier never seeks back.
        return _pos == offset;
    }

    bool take(char *out, int n) {
        // Taken byte by byte because a start code may lie across two pieces.
        for (int i = 0; i < n; ++i) {
            if (!fill()) return false;
            out[i] = _read[_readAt++];
            ++_pos;
        }
        return true;
    }

    QFile &_in;
    QIODevice &_out;
    QByteArray _read;
    qsizetype _readAt = 0;
    qsizetype _readEnd = 0;
    qint64 _pos = 0;  // file offset of _read[_readAt]
    qint64 _readTotal = 0;
    QByteArray _write;
    quint8 _pendingHeader = 0;
    bool _checkHeader = false;
};

// Removes the temporary output unless it was renamed into place.
struct TemporaryOutput {
    QFile file;
    bool kept = false;
    explicit TemporaryOutput(const QString &path) : file(path) {}
    ~TemporaryOutput() {
        if (kept) return;
        // Closed before the removal, since Windows does not delete a file that is still open.
        file.close();
        QFile::remove(file.fileName());
    }
};

}  // namespace

QString muxH264ToMp4Sync(const QString &inputPath, const QString &outputPath, std::optional<double> durationSeconds) {
    // First pass: where the pictures are, without holding the file.
    QFile input(inputPath);
    if (!input.open(QIODevice::ReadOnly))
        throw AppException(u"cannot read %1: %2"_s.arg(inputPath, input.errorString()));
    // The reference for the later size checks: after the scan and again after the copy.
    const qint64 sizeBefore = input.size();
    QString error;
    std::optional<H264StreamLayout> layout;
    try {
        const std::function<void(int, qint64)> observer = readObserver();
        layout = H264StreamLayout::scan(input, &error, 1 << 20, [&observer](qint64 bytes) {
            if (observer) observer(1, bytes);
        });
    } catch (const AppException &) {
        // The scan knows only a device, so its failure is raised again with the path and the
        // device's error.
        throw AppException(u"cannot read %1: %2"_s.arg(inputPath, input.errorString()));
    }
    if (!layout) return error;
    // The tables below would not match samples read from another file.
    if (layout->bytesRead != sizeBefore || input.size() != sizeBefore) return kSourceChanged;

    Track t;
    double fps = 25.0;
    if (auto refused = prepareTrack(t, fps, layout->frames(), durationSeconds, layout->spsSize, layout->ppsSize,
                                    layout->sps, layout->pps))
        return *refused;
    quint64 total = 0;
    qsizetype first = 0;
    for (qsizetype k = 0; k < layout->frames(); ++k) {
        const qsizetype end = layout->pictureEnds[k];
        quint64 size = 0;
        // `first` and `end` bound the units of one picture: with `pictureEnds` 3 and 5, the
        // pictures are units 0 to 2 and 3 to 4.
        for (qsizetype u = first; u < end; ++u) size += quint64(layout->units[u].size) + 4;
        first = end;
        if (!addSample(t, total, size, layout->pictureKeys[k])) return kTooLarge;
    }
    const std::optional<QByteArray> head = headOf(t, total);
    if (!head) return kTooLarge;

    // Second pass: the samples, through a temporary file beside the output,
    // so that nothing half-written ever stands under the output's name.
    if (readObserver()) readObserver()(2, 0);
    // The scan left the file at its end, while the copier counts its offsets from 0.
    if (!input.seek(0)) throw AppException(u"cannot read %1: %2"_s.arg(inputPath, input.errorString()));
    // From here on its destructor removes the temporary file on each early return or exception.
    TemporaryOutput out(outputPath + u".tmp"_s);
    if (!out.file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AppException(u"cannot write %1: %2"_s.arg(out.file.fileName(), out.file.errorString()));
    writeAll(out.file, head->constData(), head->size());
    SourceCopier copier(input, out.file);
    for (const H264StreamLayout::Unit &unit : std::as_const(layout->units)) {
        if (!copier.copyUnit(unit)) return kSourceChanged;
    }
    copier.flush();
    // Bytes appended behind the last unit would escape copyUnit; the size shows them.
    if (input.size() != sizeBefore) return kSourceChanged;
    input.close();
    // Buffered data can still fail to reach the disk here, and close() returns no result that
    // would tell.
    if (!out.file.flush()) throw AppException(u"cannot write %1: %2"_s.arg(out.file.fileName(), out.file.errorString()));
    out.file.close();
    std::error_code ec;
    // Replaces an existing output, which QFile::rename would refuse to do.
    std::filesystem::rename(out.file.fileName().toStdU16String(), outputPath.toStdU16String(), ec);
    if (ec)
        throw AppException(u"cannot write %1: %2"_s.arg(outputPath, QString::fromLocal8Bit(ec.message().c_str())));
    // Set only after the rename; until then the destructor treats the file as unfinished.
    out.kept = true;
    return okText(t, fps);
}

void setMp4MuxReadObserverForTests(std::function<void(int pass, qint64 bytesRead)> observer) {
    readObserver() = std::move(observer);
}

QString muxH264ToMp4Bytes(const QByteArray &input, std::optional<double> durationSeconds, QByteArray *output) {
    // Writes straight into the caller's array. It is opened, and thereby emptied, only when all
    // checks have passed, so a refusal leaves the old content in place.
    QBuffer out(output);
    return muxAnnexB(input, durationSeconds, [&]() -> QIODevice & {
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        return out;
    });
}

bool isRawH264Path(const QString &path) {
    const QString lower = path.toLower();
    return lower.endsWith(u".h264"_s) || lower.endsWith(u".264"_s);
}

QString mp4CacheStem(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // A dot in first place is not an extension: "a.b.h264" gives "a.b", but ".h264" stays whole.
    return dot >= 1 ? fileName.left(dot) : fileName;
}

// Returns the path of the MP4, or none after logging the reason; no exception leaves it. The
// parameters are taken by value because the coroutine goes on using them after it was suspended.
QCoro::Task<std::optional<QString>> remuxH264ToMp4(QString sourcePath,
                                                   std::optional<std::chrono::microseconds> clipDuration) {
    try {
        const QString tempDir = AppPaths::tempDir();
        const QString sourceName = sourceNameOf(sourcePath);
        // "x.h264" and "x.264" share one output name, as do equal names from different folders;
        // the stamp tells them apart.
        const QString outputPath = tempDir + u"/mp4_cache/"_s + mp4CacheStem(sourceName) + u".mp4"_s;
        const QString sidecarPath = outputPath + u".src"_s;

        const QFileInfo source(sourcePath);
        if (!source.isFile()) throw AppException(u"no such file: "_s + sourcePath);
        // Taken before the conversion, so a source changed meanwhile no longer matches its stamp
        // on the next call.
        const SourceStamp stamp = SourceStamp::of(source);
        const QFileInfo output(outputPath);
        // Equal times do not count as newer, so such a file is converted again.
        if (output.exists() && output.size() > 0 && output.lastModified() > source.lastModified() &&
            stamp.matches(sidecarPath)) {
            appPrint(u"[REMUX] reuse "_s + outputPath);
            co_return outputPath;
        }

        if (!QDir().mkpath(output.absolutePath())) throw AppException(u"cannot create "_s + output.absolutePath());
        // The writer works in a ".tmp" beside this name, so the output goes from ".part.tmp" to
        // ".part" and then to its final name.
        const QString partPath = outputPath + u".part"_s;
        std::optional<double> seconds;
        // A length under 1 ms counts as unknown. Longer ones are cut to whole milliseconds:
        // 12345678 µs becomes 12.345 s.
        if (clipDuration && *clipDuration >= std::chrono::milliseconds(1))
            seconds = double(std::chrono::duration_cast<std::chrono::milliseconds>(*clipDuration).count()) / 1000.0;

        const qint64 started = AppClock::monotonicMs();
        // Built as a named future first: temporaries inside a co_await
        // expression are destroyed twice by g++ 12.
        QFuture<MuxOutcome> worker = QtConcurrent::run(muxInWorker, sourcePath, partPath, seconds);
        const MuxOutcome outcome = co_await worker;
        if (!outcome.error.isEmpty()) throw AppException(outcome.error);
        const QString &result = outcome.result;
        // A refused stream is an expected result and is logged as such, apart from the exceptions
        // handled below.
        if (!result.startsWith(u"ok"_s)) {
            appPrint(u"[REMUX] mp4 failed "_s + sourceName + u": "_s + result);
            co_return std::nullopt;
        }

        // The old stamp goes first: a crash before the new one is written
        // leaves an MP4 that is not reused, never one reused for the wrong file.
        if (QFile::exists(sidecarPath) && !QFile::remove(sidecarPath))
            throw AppException(u"cannot remove "_s + sidecarPath);
        std::error_code ec;
        std::filesystem::rename(partPath.toStdU16String(), outputPath.toStdU16String(), ec);
        if (ec)
            throw AppException(u"cannot rename %1: %2"_s.arg(partPath, QString::fromLocal8Bit(ec.message().c_str())));
        QSaveFile sidecar(sidecarPath);
        const QByteArray json = stamp.toJson();
        // QSaveFile puts the stamp in place only on commit(). If that fails, the call gives none
        // although the MP4 exists, and the next call converts again for lack of a stamp.
        if (!sidecar.open(QIODevice::WriteOnly) || sidecar.write(json) != json.size() || !sidecar.commit())
            throw AppException(u"cannot write %1: %2"_s.arg(sidecarPath, sidecar.errorString()));

        appPrint(u"[REMUX] "_s + sourceName + u" -> mp4 "_s + result + u" in "_s +
                 QString::number(AppClock::monotonicMs() - started) + u"ms"_s);
        co_return outputPath;
    } catch (const AppException &e) {
        appPrint(u"[REMUX] mp4 error: "_s + e.message());
    } catch (const std::exception &e) {
        appPrint(u"[REMUX] mp4 error: "_s + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        appPrint(u"[REMUX] mp4 error: unknown error"_s);
    }
    co_return std::nullopt;
}
