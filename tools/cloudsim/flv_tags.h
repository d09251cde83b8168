#pragma once

// FLV as the live push carries it: a 9-byte header, then tags, each followed
// by its 4-byte size. The two stand-ins read and write it with this alone
// (the device to loop its clips, the cloud to serve what the device pushes).

#include <QByteArray>
#include <QList>

namespace cloudsim {

struct FlvTag {
    static constexpr quint8 audio = 8;
    static constexpr quint8 video = 9;
    static constexpr quint8 script = 18;

    quint8 type = 0;
    quint32 timestampMs = 0;
    QByteArray data;  // the tag's body

    // H.264 in FLV: the first byte is frame type << 4 | codec 7, the second
    // the AVC packet type (0: sequence header, 1: pictures).
    bool isVideo() const { return type == video && !data.isEmpty(); }
    bool isSequenceHeader() const { return isVideo() && data.size() > 1 && quint8(data[1]) == 0; }
    bool isKeyFrame() const { return isVideo() && (quint8(data[0]) >> 4) == 1 && !isSequenceHeader(); }
    bool isPicture() const { return isVideo() && data.size() > 1 && quint8(data[1]) == 1; }

    // The tag as it goes on the wire, with the size that follows it.
    QByteArray bytes() const;
};

// The 9-byte header and the first (zero) tag size; `flags` 1 video, 4 audio.
QByteArray flvHeader(quint8 flags = 1);

// Reads tags from bytes that come in pieces. The header is expected first
// unless `expectHeader` is false.
class FlvTagReader {
public:
    explicit FlvTagReader(bool expectHeader = true) : _needHeader(expectHeader) {}

    // The whole tags the bytes completed; false when they are no FLV (then
    // the reader stays failed).
    bool feed(const QByteArray &bytes, QList<FlvTag> *tags);
    bool headerSeen() const { return _headerSeen; }
    quint8 headerFlags() const { return _flags; }
    bool failed() const { return _failed; }
    qsizetype pendingBytes() const { return _buffer.size(); }

private:
    QByteArray _buffer;
    bool _needHeader = true;
    bool _headerSeen = false;
    bool _failed = false;
    quint8 _flags = 0;
};

// Every tag of a whole FLV file; none when it is not one.
bool readFlvTags(const QByteArray &file, QList<FlvTag> *tags, quint8 *flags = nullptr);

}  // namespace cloudsim
