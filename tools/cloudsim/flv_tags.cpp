/*
 * Writes FLV headers and tags as bytes, and reads tags back from pieces cut at arbitrary points.
 * The reader joins each piece to its buffer, gets past the file header once if it expects one,
 * cuts off the whole tags and leaves an unfinished one for the next call. Bytes it cannot take
 * make it fail for good. A whole file goes through the same reader in one call.
 */
#include "flv_tags.h"

namespace cloudsim {

namespace {

void putU24(QByteArray &out, quint32 v) {
    out.append(char((v >> 16) & 0xff));
    out.append(char((v >> 8) & 0xff));
    out.append(char(v & 0xff));
}

void putU32(QByteArray &out, quint32 v) {
    out.append(char((v >> 24) & 0xff));
    putU24(out, v);
}

quint32 u24(const char *p) {
    return quint32(quint8(p[0])) << 16 | quint32(quint8(p[1])) << 8 | quint8(p[2]);
}

// Tags larger than this are taken for garbage: a picture of the device's
// live stream is a few tens of kilobytes.
constexpr quint32 maxTagBytes = 4 * 1024 * 1024;

}  // namespace

QByteArray FlvTag::bytes() const {
    QByteArray out;
    out.reserve(11 + data.size() + 4);
    out.append(char(type));
    putU24(out, quint32(data.size()));
    putU24(out, timestampMs & 0xffffff);
    // The top byte follows the lower three: 0x01020304 goes out as 02 03 04 01.
    out.append(char((timestampMs >> 24) & 0xff));
    putU24(out, 0);  // stream id
    out.append(data);
    // Counts the tag's 11 header bytes but not these four: a body of 5 gives 16.
    putU32(out, quint32(11 + data.size()));
    return out;
}

QByteArray flvHeader(quint8 flags) {
    QByteArray out("FLV\x01", 4);
    out.append(char(flags));
    putU32(out, 9);
    putU32(out, 0);
    return out;
}

bool FlvTagReader::feed(const QByteArray &bytes, QList<FlvTag> *tags) {
    if (_failed) return false;
    _buffer.append(bytes);
    qsizetype pos = 0;
    if (_needHeader && !_headerSeen) {
        if (_buffer.size() < 13) return true;
        if (!_buffer.startsWith("FLV") || quint8(_buffer[3]) != 1) {
            _failed = true;
            return false;
        }
        _flags = quint8(_buffer[4]);
        const quint32 headerSize = quint32(quint8(_buffer[5])) << 24 | u24(_buffer.constData() + 6);
        if (headerSize < 9 || headerSize > 64) {
            _failed = true;
            return false;
        }
        if (_buffer.size() < qsizetype(headerSize) + 4) return true;
        pos = headerSize + 4;
        _headerSeen = true;
    }
    while (_buffer.size() - pos >= 11) {
        const char *p = _buffer.constData() + pos;
        const quint8 type = quint8(p[0]) & 0x1f;
        const quint32 size = u24(p + 1);
        // Checked before the body is waited for, so a garbage size cannot make the buffer grow up
        // to it.
        if ((type != FlvTag::audio && type != FlvTag::video && type != FlvTag::script) || size > maxTagBytes) {
            _failed = true;
            return false;
        }
        if (_buffer.size() - pos < qsizetype(11 + size + 4)) break;
        FlvTag tag;
        tag.type = type;
        tag.timestampMs = u24(p + 4) | quint32(quint8(p[7])) << 24;
        tag.data = _buffer.mid(pos + 11, size);
        if (tags) tags->append(tag);
        pos += 11 + size + 4;
    }
    _buffer.remove(0, pos);
    return true;
}

bool readFlvTags(const QByteArray &file, QList<FlvTag> *tags, quint8 *flags) {
    FlvTagReader reader;
    QList<FlvTag> out;
    // Left-over bytes mean the file stops inside a tag. `tags` and `flags` are set only on
    // success.
    if (!reader.feed(file, &out) || !reader.headerSeen() || reader.pendingBytes() != 0) return false;
    if (tags) *tags = out;
    if (flags) *flags = reader.headerFlags();
    return true;
}

}  // namespace cloudsim
