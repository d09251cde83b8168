#include "stream/ts_mux.h"

#include "stream/flv_mux.h"

#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr int kPayloadSize = TsMux::kPacketSize - 4;
// The first packet of a PES carries an adaptation field of its length byte,
// its flags and the 6-byte PCR.
constexpr int kPcrFieldSize = 1 + 1 + 6;
constexpr int kFirstPayloadSize = kPayloadSize - kPcrFieldSize;
// Start code, PES packet length, flags, header length and a PTS.
constexpr int kPesHeaderSize = 6 + 3 + 5;
constexpr std::uint64_t kWrap33 = std::uint64_t(1) << 33;

// H.265 access unit delimiter (type 35, layer 0, temporal id 0) that allows
// I, P and B slices, behind a four-byte start code.
constexpr char kDelimiter[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
constexpr char kStartCode[] = {0, 0, 0, 1};

enum class Unit { Vps, Sps, Pps, Delimiter, Picture, KeyPicture };

Unit classify(std::uint8_t header) {
    const int type = (header >> 1) & 0x3F;
    switch (type) {
    case 32: return Unit::Vps;
    case 33: return Unit::Sps;
    case 34: return Unit::Pps;
    case 35: return Unit::Delimiter;
    default: return type >= 16 && type <= 21 ? Unit::KeyPicture : Unit::Picture;
    }
}

bool same(const std::optional<QByteArray> &stored, QByteArrayView unit) {
    return stored && stored->size() == unit.size() &&
           std::memcmp(stored->constData(), unit.data(), size_t(unit.size())) == 0;
}

// The bytes of one PES packet as pieces in order, copied out packet by packet
// so that the frame's units are copied once, straight into the TS packets.
class Pieces {
public:
    void add(QByteArrayView piece) {
        if (!piece.isEmpty()) _list.append(piece);
        _size += piece.size();
    }
    qsizetype size() const { return _size; }
    void copy(char *out, qsizetype n) {
        while (n > 0) {
            const QByteArrayView piece = _list[_index];
            const qsizetype take = std::min(n, piece.size() - _offset);
            std::memcpy(out, piece.data() + _offset, size_t(take));
            out += take;
            n -= take;
            _offset += take;
            if (_offset == piece.size()) {
                ++_index;
                _offset = 0;
            }
        }
    }

private:
    QVarLengthArray<QByteArrayView, 48> _list;
    qsizetype _size = 0;
    qsizetype _index = 0;
    qsizetype _offset = 0;
};

void writeHeader(char *p, int pid, bool unitStart, bool adaptation, std::uint8_t &counter) {
    p[0] = 0x47;
    p[1] = char((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = char(pid & 0xFF);
    p[3] = char((adaptation ? 0x30 : 0x10) | counter);
    counter = (counter + 1) & 0x0F;
}

// One PSI section in one packet: pointer field, the section and its CRC,
// the rest filled with 0xFF.
void writeSection(char *p, int pid, std::uint8_t &counter, QByteArrayView section) {
    writeHeader(p, pid, true, false, counter);
    p[4] = 0;
    std::memcpy(p + 5, section.data(), size_t(section.size()));
    const std::uint32_t crc = TsMux::crc32(section);
    char *c = p + 5 + section.size();
    for (int shift = 24; shift >= 0; shift -= 8) *c++ = char((crc >> shift) & 0xFF);
    std::memset(c, 0xFF, size_t(p + TsMux::kPacketSize - c));
}

void writePts(char *p, std::uint64_t pts) {
    p[0] = char(0x20 | ((pts >> 29) & 0x0E) | 1);
    p[1] = char((pts >> 22) & 0xFF);
    p[2] = char(((pts >> 14) & 0xFE) | 1);
    p[3] = char((pts >> 7) & 0xFF);
    p[4] = char(((pts << 1) & 0xFE) | 1);
}

qsizetype packetCount(qsizetype pesSize) {
    if (pesSize <= kFirstPayloadSize) return 1;
    return 1 + (pesSize - kFirstPayloadSize + kPayloadSize - 1) / kPayloadSize;
}

}  // namespace

std::uint32_t TsMux::crc32(QByteArrayView bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ std::uint8_t(b)) & 0xFF];
    return crc;
}

void TsMux::writePsi(char *&out) {
    // Program 1 on the PMT's PID.
    static constexpr char pat[] = {0x00, char(0xB0), 0x0D, 0x00, 0x01, char(0xC1), 0x00, 0x00,
                                   0x00, 0x01, char(0xE0 | (kPmtPid >> 8)), char(kPmtPid & 0xFF)};
    // Program 1, PCR on the video PID, no descriptors, one H.265 stream.
    static constexpr char pmt[] = {0x02, char(0xB0), 0x12, 0x00, 0x01, char(0xC1), 0x00, 0x00,
                                   char(0xE0 | (kVideoPid >> 8)), char(kVideoPid & 0xFF), char(0xF0), 0x00,
                                   char(kHevcStreamType), char(0xE0 | (kVideoPid >> 8)), char(kVideoPid & 0xFF),
                                   char(0xF0), 0x00};
    writeSection(out, 0, _patCounter, QByteArrayView(pat, sizeof pat));
    out += kPacketSize;
    writeSection(out, kPmtPid, _pmtCounter, QByteArrayView(pmt, sizeof pmt));
    out += kPacketSize;
}

QByteArray TsMux::prologue() {
    QByteArray out(2 * kPacketSize, Qt::Uninitialized);
    char *p = out.data();
    writePsi(p);
    return out;
}

std::optional<QByteArray> TsMux::onAccessUnit(QByteArrayView bytes, std::uint32_t timestampMs, bool isKey) {
    const QList<NalRange> ranges = FlvMux::splitAnnexB(bytes);
    if (ranges.isEmpty()) return std::nullopt;
    const auto unit = [&](qsizetype at) { return bytes.sliced(ranges[at].start, ranges[at].size()); };

    qsizetype vpsAt = -1, spsAt = -1, ppsAt = -1;
    int pictures = 0;
    bool keyPicture = false;
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        switch (classify(std::uint8_t(bytes[ranges[i].start]))) {
        case Unit::Vps: vpsAt = i; break;
        case Unit::Sps: spsAt = i; break;
        case Unit::Pps: ppsAt = i; break;
        case Unit::Delimiter: break;
        case Unit::KeyPicture: keyPicture = true; [[fallthrough]];
        case Unit::Picture: ++pictures; break;
        }
    }
    const bool key = keyPicture || isKey;
    const bool missing = !parameterSetsKnown();
    const bool changed = vpsAt >= 0 && spsAt >= 0 && ppsAt >= 0 &&
                         (missing || !same(_vps, unit(vpsAt)) || !same(_sps, unit(spsAt)) || !same(_pps, unit(ppsAt)));
    if (missing && !changed) return std::nullopt;
    if (missing && !key) return std::nullopt;
    // Stored even from a frame without a picture: TS has no header of its
    // own for them, they go out with the next frame that has one.
    if (changed) {
        _vps = unit(vpsAt).toByteArray();
        _sps = unit(spsAt).toByteArray();
        _pps = unit(ppsAt).toByteArray();
        _setsPending = true;
    }
    if (pictures == 0) return std::nullopt;
    const qint64 t = _clock.next(timestampMs);

    Pieces pes;
    char header[kPesHeaderSize] = {0, 0, 1, char(0xE0)};
    pes.add(QByteArrayView(header, kPesHeaderSize));
    pes.add(QByteArrayView(kDelimiter, sizeof kDelimiter));
    // The parameter sets travel in band: with every key frame, so that a
    // player can start there, and with the first picture after a change.
    if (key || _setsPending) {
        _setsPending = false;
        const std::pair<qsizetype, const std::optional<QByteArray> *> sets[] = {
            {vpsAt, &_vps}, {spsAt, &_sps}, {ppsAt, &_pps}};
        for (const auto &[at, stored] : sets) {
            pes.add(QByteArrayView(kStartCode, sizeof kStartCode));
            pes.add(at >= 0 ? unit(at) : QByteArrayView(**stored));
        }
    }
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        const Unit kind = classify(std::uint8_t(bytes[ranges[i].start]));
        if (kind == Unit::Vps || kind == Unit::Sps || kind == Unit::Pps || kind == Unit::Delimiter) continue;
        pes.add(QByteArrayView(kStartCode, sizeof kStartCode));
        pes.add(unit(i));
    }
    // A length the field can hold lets the demuxer hand the frame on as soon
    // as it is complete; a larger one is left open (0), as video may.
    const qsizetype pesLength = pes.size() - 6;
    const int lengthField = pesLength <= 0xFFFF ? int(pesLength) : 0;
    header[4] = char(lengthField >> 8);
    header[5] = char(lengthField & 0xFF);
    header[6] = char(0x84);  // data aligned: the packet starts with the access unit
    header[7] = char(0x80);  // a PTS, no DTS: frames come in presentation order
    header[8] = 5;
    const std::uint64_t pcrBase = std::uint64_t(t) * 90 % kWrap33;
    writePts(header + 9, std::uint64_t(t + kPtsLeadMs) * 90 % kWrap33);

    const qsizetype packets = packetCount(pes.size());
    QByteArray out((key ? 2 : 0) * kPacketSize + packets * kPacketSize, Qt::Uninitialized);
    char *p = out.data();
    if (key) writePsi(p);
    qsizetype left = pes.size();
    for (qsizetype n = 0; n < packets; ++n) {
        const bool first = n == 0;
        const qsizetype room = first ? kFirstPayloadSize : kPayloadSize;
        const qsizetype take = std::min(left, room);
        const qsizetype stuffing = room - take;
        const bool adaptation = first || stuffing > 0;
        writeHeader(p, kVideoPid, first, adaptation, _videoCounter);
        char *q = p + 4;
        if (first) {
            *q++ = char(kPcrFieldSize - 1 + stuffing);
            *q++ = char(0x10 | (key ? 0x40 : 0));  // PCR, and random access at a key frame
            *q++ = char((pcrBase >> 25) & 0xFF);
            *q++ = char((pcrBase >> 17) & 0xFF);
            *q++ = char((pcrBase >> 9) & 0xFF);
            *q++ = char((pcrBase >> 1) & 0xFF);
            *q++ = char(((pcrBase & 1) << 7) | 0x7E);
            *q++ = 0;
            std::memset(q, 0xFF, size_t(stuffing));
            q += stuffing;
        } else if (adaptation) {
            // An adaptation field of only its length byte takes one byte of
            // stuffing; a longer one has a flags byte and 0xFF after it.
            *q++ = char(stuffing - 1);
            if (stuffing > 1) {
                *q++ = 0;
                std::memset(q, 0xFF, size_t(stuffing - 2));
                q += stuffing - 2;
            }
        }
        pes.copy(q, take);
        left -= take;
        p += kPacketSize;
    }
    Q_ASSERT(p == out.data() + out.size());
    return out;
}
