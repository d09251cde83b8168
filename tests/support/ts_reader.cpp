/*
 * Walks the bytes in steps of 188 and gathers tables, PIDs and video PES packets into one Stream.
 * The PIDs are learned on the way: the PAT names the PMT's PID, the PMT names the PCR and video
 * PIDs, so video data ahead of the first PMT is passed over. Table payloads go through section(),
 * which checks their CRC. A PES is collected across packets and parsed by finishPes() once the
 * next unit start or the end of the input completes it. An error text stops the walk.
 */
#include "support/ts_reader.h"

namespace tstest {
namespace {

// Bitwise CRC, highest bit first, starting from all ones and without a final inversion. That is
// why running it over data followed by its own stored CRC gives 0.
std::uint32_t crc(const unsigned char *p, qsizetype n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < n; ++i) {
        c ^= std::uint32_t(p[i]) << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
}

// The section after the pointer field, when its CRC holds.
std::optional<QByteArray> section(const unsigned char *payload, int size) {
    if (size < 1) return std::nullopt;
    const int pointer = payload[0];
    const unsigned char *s = payload + 1 + pointer;
    const int room = size - 1 - pointer;
    // A large pointer can leave no room: with 184 payload bytes and a pointer of 183, room is 0.
    // Nothing at s is read before this check.
    if (room < 3) return std::nullopt;
    const int length = ((s[1] & 0x0F) << 8) | s[2];
    // The length counts what follows the three header bytes, including the four CRC bytes. A
    // length of 13 means 16 bytes are checked and 12 returned. A section must end within the
    // packet it starts in.
    if (3 + length > room || length < 4) return std::nullopt;
    if (crc(s, 3 + length) != 0) return std::nullopt;  // the CRC makes the whole come out 0
    return QByteArray(reinterpret_cast<const char *>(s), 3 + length - 4);
}

void finishPes(Stream &out, std::optional<Pes> &open) {
    if (!open) return;
    Pes &pes = *open;
    const QByteArray &b = pes.payload;
    const auto *d = reinterpret_cast<const unsigned char *>(b.constData());
    if (b.size() < 9 || d[0] != 0 || d[1] != 0 || d[2] != 1) {
        out.error = QStringLiteral("PES at packet %1 without start code").arg(pes.packetIndex);
        open.reset();
        return;
    }
    pes.lengthField = (d[4] << 8) | d[5];
    // The field counts the bytes after the first six, so a PES of 100 bytes carries 94. Zero means
    // no length is given. A mismatch sets the error, but the PES is still kept.
    if (pes.lengthField != 0 && pes.lengthField != b.size() - 6) {
        out.error = QStringLiteral("PES at packet %1: length field %2, %3 bytes follow")
                        .arg(pes.packetIndex)
                        .arg(pes.lengthField)
                        .arg(b.size() - 6);
    }
    pes.dataAligned = (d[6] & 0x04) != 0;
    const int headerLength = d[8];
    if ((d[7] & 0x80) && headerLength >= 5) {
        const unsigned char *t = d + 9;
        // The 33 bits sit in groups of 3, 15 and 15, each followed by a marker bit that is masked
        // or shifted out. Bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second.
        pes.pts = (std::uint64_t(t[0] & 0x0E) << 29) | (std::uint64_t(t[1]) << 22) |
                  (std::uint64_t(t[2] & 0xFE) << 14) | (std::uint64_t(t[3]) << 7) | (std::uint64_t(t[4]) >> 1);
    }
    // b and d look into this same payload, so it is replaced only after the header has been read.
    pes.payload = b.mid(9 + headerLength);
    out.video.append(pes);
    open.reset();
}

}  // namespace

Stream read(const QByteArray &bytes) {
    Stream out;
    if (bytes.size() % 188 != 0) out.error = QStringLiteral("%1 bytes are not whole packets").arg(bytes.size());
    QMap<int, int> lastCounter;
    std::optional<Pes> open;
    const auto *all = reinterpret_cast<const unsigned char *>(bytes.constData());
    for (qsizetype at = 0; at + 188 <= bytes.size() && out.ok(); at += 188, ++out.packets) {
        const unsigned char *p = all + at;
        if (p[0] != 0x47) {
            out.error = QStringLiteral("packet %1 without sync byte").arg(out.packets);
            break;
        }
        const bool unitStart = p[1] & 0x40;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        const int control = (p[3] >> 4) & 3;
        const int counter = p[3] & 0x0F;
        out.packetsPerPid[pid] += 1;
        if (control & 1) {
            // The counter moves only on packets with a payload and wraps from 15 to 0. The first
            // packet of a PID may carry any value.
            if (lastCounter.contains(pid) && counter != ((lastCounter[pid] + 1) & 0x0F)) {
                out.error = QStringLiteral("packet %1 of PID %2: counter %3 after %4")
                                .arg(out.packets)
                                .arg(pid)
                                .arg(counter)
                                .arg(lastCounter[pid]);
                break;
            }
            lastCounter[pid] = counter;
        }
        int offset = 4;
        std::optional<std::uint64_t> pcr;
        bool randomAccess = false;
        if (control & 2) {
            const int length = p[4];
            if (5 + length > 188) {
                out.error = QStringLiteral("packet %1: adaptation field too long").arg(out.packets);
                break;
            }
            if (length > 0) {
                randomAccess = p[5] & 0x40;
                if ((p[5] & 0x10) && length >= 7) {
                    const unsigned char *c = p + 6;
                    const std::uint64_t base = (std::uint64_t(c[0]) << 25) | (std::uint64_t(c[1]) << 17) |
                                               (std::uint64_t(c[2]) << 9) | (std::uint64_t(c[3]) << 1) | (c[4] >> 7);
                    const std::uint64_t ext = (std::uint64_t(c[4] & 1) << 8) | c[5];
                    // The base runs at 90 kHz and the extension at 27 MHz: base 90000 with
                    // extension 0 gives 27000000.
                    pcr = base * 300 + ext;
                }
                for (int i = 1; i < length; ++i)
                    if (i >= ((p[5] & 0x10) ? 7 : 1) && p[5 + i] != 0xFF) {
                        out.error = QStringLiteral("packet %1: stuffing that is not 0xFF").arg(out.packets);
                        break;
                    }
            }
            offset = 5 + length;
        }
        if (!(control & 1)) continue;
        const unsigned char *payload = p + offset;
        const int size = 188 - offset;
        if (pid == 0 && unitStart) {
            const std::optional<QByteArray> s = section(payload, size);
            if (!s || s->at(0) != 0x00 || s->size() < 12) {
                out.error = QStringLiteral("packet %1: bad PAT").arg(out.packets);
                break;
            }
            out.patAt.append(out.packets);
            out.pmtPid = ((quint8(s->at(10)) & 0x1F) << 8) | quint8(s->at(11));
        } else if (pid == out.pmtPid && unitStart) {
            const std::optional<QByteArray> s = section(payload, size);
            if (!s || s->at(0) != 0x02 || s->size() < 17) {
                out.error = QStringLiteral("packet %1: bad PMT").arg(out.packets);
                break;
            }
            out.pmtAt.append(out.packets);
            out.pcrPid = ((quint8(s->at(8)) & 0x1F) << 8) | quint8(s->at(9));
            const int infoLength = ((quint8(s->at(10)) & 0x0F) << 8) | quint8(s->at(11));
            // The program's descriptors lie between the 12 fixed bytes and the first stream entry,
            // the only one read.
            const qsizetype es = 12 + infoLength;
            out.streamType = quint8(s->at(es));
            out.videoPid = ((quint8(s->at(es + 1)) & 0x1F) << 8) | quint8(s->at(es + 2));
        } else if (pid == out.videoPid) {
            if (unitStart) {
                finishPes(out, open);
                open = Pes{};
                open->packetIndex = out.packets;
                open->pcr = pcr;
                open->randomAccess = randomAccess;
            } else if (!open) {
                out.error = QStringLiteral("packet %1: video data before a unit start").arg(out.packets);
                break;
            }
            open->payload.append(reinterpret_cast<const char *>(payload), size);
        }
    }
    // The last PES has no later unit start to close it.
    if (out.ok()) finishPes(out, open);
    return out;
}

}  // namespace tstest
