#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// Turns a raw H.264 Annex B stream that arrives in pieces of any size into an
// FLV stream at a fixed 25 frames per second, so a player can start on a clip
// that is still downloading. The output does not depend on how the input was
// cut into pieces. Only the first SPS and PPS of the stream are used.
class H264FlvStreamer {
public:
    explicit H264FlvStreamer(std::optional<double> durationSeconds = std::nullopt);

    // The FLV bytes that this piece completed (possibly none). Empty pieces
    // and calls after finish() change nothing.
    QByteArray add(QByteArrayView piece);
    // The FLV bytes of the last NAL unit and picture; later calls give none.
    QByteArray finish();

    // Pictures written so far; also the index of the next one.
    qint64 frameCount() const { return _frameCount; }
    // Input bytes held back: the NAL unit being collected and the units of
    // the picture being collected.
    qint64 heldBytes() const;

private:
    // Content of the NAL unit being collected up to its last non-zero byte;
    // the zeros after it are only counted, since most of them turn out to be
    // a start code's. A unit that can never fit in a tag keeps only its
    // first two bytes, which is all the grouping reads.
    struct OpenUnit {
        QByteArray bytes;
        bool oversize = false;
    };

    void consume(const char *data, qsizetype size);
    void closeUnit(bool keepTrailingZeros);
    void nal(QByteArray unit, bool oversize);
    void flushAu();
    void emitFrame();
    void writeHeader();

    std::optional<double> _durationSeconds;
    bool _open = false;  // a start code has been seen; a unit is being collected
    OpenUnit _unit;
    qint64 _zeros = 0;  // zero bytes since the last non-zero byte of the input
    std::optional<QByteArray> _sps;
    std::optional<QByteArray> _pps;
    QList<QByteArray> _auNals;
    qint64 _auBodySize = 5;  // the video tag body of the picture being collected
    bool _auOversize = false;
    bool _inPicture = false;
    bool _auIsKey = false;
    bool _started = false;
    bool _headerWritten = false;
    qint64 _frameCount = 0;
    bool _finished = false;
    QByteArray _out;  // output of the current call
};
