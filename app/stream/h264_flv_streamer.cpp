#include "stream/h264_flv_streamer.h"

#include "core/app_log.h"
#include "stream/flv_tags.h"

#include <cstring>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// The longest NAL unit that fits a video tag on its own: the body's 5-byte
// header and the unit's 4-byte length come on top of it.
constexpr qint64 kMaxUnitSize = FlvTags::kMaxBodySize - 9;
constexpr qint64 kFrameIntervalMs = 40;  // 25 frames per second

}  // namespace

H264FlvStreamer::H264FlvStreamer(std::optional<double> durationSeconds) : _durationSeconds(durationSeconds) {}

qint64 H264FlvStreamer::heldBytes() const {
    qint64 held = _unit.bytes.size();
    for (const QByteArray &unit : _auNals) held += unit.size();
    return held;
}

QByteArray H264FlvStreamer::add(QByteArrayView piece) {
    if (_finished || piece.isEmpty()) return {};
    consume(piece.data(), piece.size());
    return std::exchange(_out, QByteArray());
}

QByteArray H264FlvStreamer::finish() {
    if (_finished) return {};
    _finished = true;
    // The last unit keeps its trailing zeros: no start code follows them.
    if (_open) closeUnit(true);
    flushAu();
    _open = false;
    _unit = {};
    _zeros = 0;
    return std::exchange(_out, QByteArray());
}

// Start codes are found by their 0x01 byte after two or more zeros, counted
// across pieces, so a start code cut between two pieces is found like any
// other and the output does not depend on where the input was cut.
void H264FlvStreamer::consume(const char *data, qsizetype size) {
    // Appends bytes to the open unit (the zeros at their end only counted).
    const auto append = [this](const char *s, qsizetype n) {
        if (n <= 0) return;
        qsizetype last = n - 1;
        while (last >= 0 && s[last] == 0) --last;
        if (last < 0) {
            _zeros += n;
            return;
        }
        if (_open && !_unit.oversize) {
            if (_unit.bytes.size() + _zeros + last + 1 > kMaxUnitSize) {
                // Too long for any tag: keep the header bytes the grouping reads.
                QByteArray head = _unit.bytes.left(2);
                for (qint64 z = _zeros; head.size() < 2 && z > 0; --z) head.append('\0');
                for (qsizetype k = 0; head.size() < 2 && k <= last; ++k) head.append(s[k]);
                _unit.bytes = head;
                _unit.oversize = true;
            } else {
                if (_zeros > 0) _unit.bytes.append(qsizetype(_zeros), '\0');
                _unit.bytes.append(s, last + 1);
            }
        }
        _zeros = n - 1 - last;
    };

    qsizetype pos = 0;
    while (pos < size) {
        const void *hit = std::memchr(data + pos, 1, size_t(size - pos));
        if (!hit) {
            append(data + pos, size - pos);
            return;
        }
        const qsizetype one = static_cast<const char *>(hit) - data;
        append(data + pos, one - pos);
        if (_zeros >= 2) {
            // The zeros before the start code belong to neither unit.
            if (_open) closeUnit(false);
            _open = true;
            _zeros = 0;
        } else {
            append(data + one, 1);
        }
        pos = one + 1;
    }
}

void H264FlvStreamer::closeUnit(bool keepTrailingZeros) {
    OpenUnit unit = std::exchange(_unit, OpenUnit());
    if (keepTrailingZeros && _zeros > 0 && !unit.oversize) {
        if (unit.bytes.size() + _zeros > kMaxUnitSize) {
            while (unit.bytes.size() < 2) unit.bytes.append('\0');
            unit.bytes.truncate(2);
            unit.oversize = true;
        } else {
            unit.bytes.append(qsizetype(_zeros), '\0');
        }
    }
    nal(std::move(unit.bytes), unit.oversize);
}

void H264FlvStreamer::nal(QByteArray unit, bool oversize) {
    if (unit.isEmpty()) return;
    const int type = std::uint8_t(unit[0]) & 0x1F;
    const auto collect = [&] {
        // A picture that cannot fit a tag is only remembered as such.
        _auBodySize += 4 + (oversize ? kMaxUnitSize + 1 : unit.size());
        if (oversize || _auBodySize > FlvTags::kMaxBodySize) _auOversize = true;
        if (_auOversize)
            _auNals.clear();
        else
            _auNals.append(std::move(unit));
    };
    if (type == 1 || type == 5) {
        // first_mb_in_slice 0 (its ue code is the single bit 1) starts a picture.
        const bool startsPicture = unit.size() >= 2 && (std::uint8_t(unit[1]) & 0x80);
        if (_inPicture && startsPicture) flushAu();
        const bool idr = type == 5;
        collect();
        _inPicture = true;
        if (idr) _auIsKey = true;
        return;
    }
    if (_inPicture) flushAu();
    if (type == 7 || type == 8) {
        std::optional<QByteArray> &slot = type == 7 ? _sps : _pps;
        if (slot) return;
        if (oversize || unit.size() > FlvTags::kMaxParameterSetSize) {
            appPrint(u"[CLOUD-H264] %1 of %2 bytes too long for the decoder configuration, ignored"_s.arg(
                type == 7 ? u"SPS"_s : u"PPS"_s, oversize ? u"over %1"_s.arg(kMaxUnitSize) : QString::number(unit.size())));
            return;
        }
        slot = std::move(unit);
        return;
    }
    // SEI travels with the picture that follows it.
    if (type == 6) collect();
}

void H264FlvStreamer::flushAu() {
    if (_inPicture) emitFrame();
    _auNals.clear();
    _auBodySize = 5;
    _auOversize = false;
    _inPicture = false;
    _auIsKey = false;
}

void H264FlvStreamer::emitFrame() {
    if (_auOversize) {
        appPrint(u"[CLOUD-H264] picture %1 too large for an FLV tag (over %2 bytes), dropped"_s.arg(_frameCount).arg(
            FlvTags::kMaxBodySize));
        return;
    }
    if (!_started) {
        if (!_auIsKey) return;
        if (!_sps || !_pps || _sps->size() < 4) return;
        _started = true;
    }
    if (!_headerWritten) {
        writeHeader();
        _headerWritten = true;
    }
    const qsizetype at = _out.size();
    _out.resize(at + FlvTags::tagSize(_auBodySize));
    FlvTags::Writer w(_out.data() + at);
    w.tagHeader(FlvTags::kVideoTag, _auBodySize, std::uint32_t(_frameCount * kFrameIntervalMs));
    w.u8(_auIsKey ? 0x17 : 0x27);
    w.u8(0x01);
    w.u24(0);
    for (const QByteArray &unit : std::as_const(_auNals)) {
        w.u32(std::uint32_t(unit.size()));
        w.bytes(unit);
    }
    w.tagEnd(_auBodySize);
    Q_ASSERT(w.pos() == _out.data() + _out.size());
    ++_frameCount;
}

void H264FlvStreamer::writeHeader() {
    const qsizetype metaBody = 1 + 2 + 10 + 1 + 4 + (_durationSeconds ? FlvTags::amfKeyNumberSize("duration") : 0) +
                               FlvTags::amfKeyNumberSize("framerate") + FlvTags::amfKeyNumberSize("videocodecid") + 3;
    const qsizetype sequenceBody = FlvTags::avcSequenceHeaderBodySize(*_sps, *_pps);
    const qsizetype at = _out.size();
    _out.resize(at + FlvTags::kFileHeaderSize + FlvTags::tagSize(metaBody) + FlvTags::tagSize(sequenceBody));
    FlvTags::Writer w(_out.data() + at);
    w.fileHeader();
    w.tagHeader(FlvTags::kScriptTag, metaBody, 0);
    w.amfString("onMetaData");
    w.u8(0x08);
    w.u32(_durationSeconds ? 3 : 2);
    if (_durationSeconds) w.amfKeyNumber("duration", *_durationSeconds);
    w.amfKeyNumber("framerate", 25.0);
    w.amfKeyNumber("videocodecid", 7.0);
    w.u24(0x000009);
    w.tagEnd(metaBody);
    w.tagHeader(FlvTags::kVideoTag, sequenceBody, 0);
    w.avcSequenceHeaderBody(*_sps, *_pps);
    w.tagEnd(sequenceBody);
    Q_ASSERT(w.pos() == _out.data() + _out.size());
}
