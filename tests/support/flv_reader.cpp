/*
 * Parses FLV bytes held in memory by walking offsets, with each check of the remaining length
 * placed before the reads that rely on it. read() cuts a stream into tags; the body of a script
 * tag then goes to readMeta(), and the tag list to toAnnexB(), which unpacks frames through
 * videoUnits() and joins units through annexB(). Nothing throws: a failure comes back as an error
 * text, a false `ok` or an empty list, and what was parsed before it is often kept.
 */
#include "support/flv_reader.h"

#include <bit>

namespace flvtest {
namespace {

// Big-endian, so 00 01 02 with width 3 gives 258. Widths above 4 would lose the top bytes, and the
// bounds are the caller's to check.
std::uint32_t be(const QByteArray &b, qsizetype at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | std::uint8_t(b[at + i]);
    return v;
}

}  // namespace

Stream read(const QByteArray &bytes, bool withFileHeader) {
    Stream s;
    qsizetype at = 0;
    if (withFileHeader) {
        // 13 is the 9-byte header plus the zero previous-tag size ahead of the first tag. The
        // flags byte must be exactly 1, video alone: a header that also announces audio is
        // refused.
        if (bytes.size() < 13 || !bytes.startsWith("FLV") || bytes[3] != 1 || bytes[4] != 1 || be(bytes, 5, 4) != 9 ||
            be(bytes, 9, 4) != 0) {
            s.error = QStringLiteral("bad file header");
            return s;
        }
        s.hasFileHeader = true;
        at = 13;
    }
    while (at < bytes.size()) {
        if (bytes.size() - at < 11) {
            s.error = QStringLiteral("cut tag header at %1").arg(at);
            return s;
        }
        Tag tag;
        tag.type = std::uint8_t(bytes[at]);
        const qsizetype size = be(bytes, at + 1, 3);
        // The timestamp's low 24 bits come first and its top 8 bits in the byte after them: 01 00
        // 00 02 reads as 0x02010000.
        tag.timestampMs = be(bytes, at + 4, 3) | (std::uint32_t(std::uint8_t(bytes[at + 7])) << 24);
        if (be(bytes, at + 8, 3) != 0) {
            s.error = QStringLiteral("stream id not 0 at %1").arg(at);
            return s;
        }
        if (bytes.size() - at < 11 + size + 4) {
            s.error = QStringLiteral("cut tag body at %1").arg(at);
            return s;
        }
        tag.body = bytes.mid(at + 11, size);
        // The trailing size counts the 11-byte tag header and the body but not itself: a 5-byte
        // body is followed by 16, and the next tag begins 20 bytes on.
        if (be(bytes, at + 11 + size, 4) != std::uint32_t(size + 11)) {
            s.error = QStringLiteral("bad previous-tag size at %1").arg(at);
            return s;
        }
        s.tags.append(tag);
        at += 11 + size + 4;
    }
    return s;
}

// -1 stands for a missing key, so a stored -1 looks the same; of duplicate keys the first one
// counts.
double Meta::value(const QString &key) const {
    const qsizetype i = keys.indexOf(key);
    return i < 0 ? -1 : values[i];
}

Meta readMeta(const QByteArray &body) {
    Meta m;
    // 18 bytes come before the first entry: string marker, 2-byte length, the 10-byte name, the
    // array marker and a 4-byte count.
    if (body.size() < 18 || body[0] != 0x02 || be(body, 1, 2) != 10 || body.mid(3, 10) != "onMetaData" ||
        body[13] != 0x08)
        return m;
    const std::uint32_t count = be(body, 14, 4);
    qsizetype at = 18;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (body.size() - at < 2) return m;
        const qsizetype len = be(body, at, 2);
        // After the name come a zero marker (a number) and 8 bytes of double, hence the 9.
        if (body.size() - at < 2 + len + 9 || body[at + 2 + len] != 0) return m;
        m.keys.append(QString::fromLatin1(body.mid(at + 2, len)));
        const std::uint64_t bits = (std::uint64_t(be(body, at + 3 + len, 4)) << 32) | be(body, at + 7 + len, 4);
        m.values.append(std::bit_cast<double>(bits));
        at += 2 + len + 9;
    }
    // Only the 3-byte end marker 00 00 09 may remain. On any earlier return `ok` stays false,
    // though the entries read so far are kept.
    m.ok = body.size() - at == 3 && be(body, at, 3) == 9;
    return m;
}

QList<QByteArray> videoUnits(const QByteArray &body) {
    QList<QByteArray> units;
    qsizetype at = 5;
    while (at + 4 <= body.size()) {
        const qsizetype len = be(body, at, 4);
        // One overrunning length drops the units already found too, as do stray bytes at the end.
        // A body without units also gives an empty list, so callers can't tell these apart.
        if (body.size() - at - 4 < len) return {};
        units.append(body.mid(at + 4, len));
        at += 4 + len;
    }
    if (at != body.size()) return {};
    return units;
}

QByteArray annexB(const QList<QByteArray> &units) {
    QByteArray out;
    // The explicit length is needed: taken as a C string, the literal would end at its first zero
    // byte.
    for (const QByteArray &u : units) out += QByteArray("\0\0\0\1", 4) + u;
    return out;
}

QByteArray toAnnexB(const QList<Tag> &tags, QString *error) {
    QByteArray out;
    const auto fail = [&](const QString &why) {
        // The first message wins and `error` is never cleared, so the caller passes in an empty
        // string. The returns below hand back the stream built up to the failure.
        if (error && error->isEmpty()) *error = why;
    };
    for (const Tag &tag : tags) {
        if (tag.type != 9 || tag.body.size() < 5) continue;
        const int codec = tag.body[0] & 0x0F;
        const QByteArray &b = tag.body;
        // The body's second byte is 0 for a sequence header and 1 for a frame; tags with other
        // values are passed over.
        if (b[1] == 0 && codec == 7) {
            // avcC: one SPS and one PPS as this project writes them.
            if (b.size() < 16) return fail(QStringLiteral("short avcC")), out;
            // The SPS length follows the 5-byte tag header and 6 bytes of avcC. With a 10-byte SPS
            // at 13, the PPS count is at 23, its length at 24 and its data at 26.
            const qsizetype spsLen = be(b, 11, 2);
            if (b.size() < 16 + spsLen) return fail(QStringLiteral("short avcC")), out;
            const qsizetype ppsLen = be(b, 14 + spsLen, 2);
            if (b.size() != 16 + spsLen + ppsLen) return fail(QStringLiteral("avcC size")), out;
            out += annexB({b.mid(13, spsLen), b.mid(16 + spsLen, ppsLen)});
        } else if (b[1] == 0 && codec == 12) {
            // hvcC: arrays after the 23-byte head.
            if (b.size() < 5 + 23) return fail(QStringLiteral("short hvcC")), out;
            qsizetype at = 5 + 23;
            const int arrays = std::uint8_t(b[5 + 22]);
            for (int a = 0; a < arrays; ++a) {
                if (b.size() - at < 3) return fail(QStringLiteral("short hvcC array")), out;
                const int n = int(be(b, at + 1, 2));
                // Steps over the array's type byte and its 2-byte unit count; units are written in
                // the record's order, whatever their type.
                at += 3;
                for (int k = 0; k < n; ++k) {
                    if (b.size() - at < 2) return fail(QStringLiteral("short hvcC unit")), out;
                    const qsizetype len = be(b, at, 2);
                    if (b.size() - at - 2 < len) return fail(QStringLiteral("short hvcC unit")), out;
                    out += annexB({b.mid(at + 2, len)});
                    at += 2 + len;
                }
            }
            if (at != b.size()) return fail(QStringLiteral("hvcC size")), out;
        } else if (b[1] == 1) {
            const QList<QByteArray> units = videoUnits(b);
            if (units.isEmpty()) return fail(QStringLiteral("bad video tag")), out;
            out += annexB(units);
        }
    }
    return out;
}

}  // namespace flvtest
