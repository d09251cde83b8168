/*
 * Checks the test for whether a media file is complete, and the sorting of player error texts. Two
 * helpers build small MP4 boxes in memory; the first test writes them to a temporary directory and
 * expects the direct probe and the task-based one to give the same answer. The second test needs
 * no files: it runs each text through three classifiers and compares the answers with a table.
 */
#include "core/broken_media.h"
#include "playback/media_probe.h"

#include "support/task_runner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The size written in the header and the bytes that follow are independent once payload is given:
// box("mdat", 1000, 8) claims 1000 bytes but is 16 long, as in a cut-off file. Without payload the
// box is filled to its size, and a size below 8 adds nothing.
QByteArray box(const char *type, quint32 size, int payload = -1) {
    QByteArray out(8, '\0');
    qToBigEndian(size, out.data());
    out.replace(4, 4, QByteArray(type, 4));
    out.append(QByteArray(payload < 0 ? int(size >= 8 ? size - 8 : 0) : payload, 'x'));
    return out;
}

// A 32-bit size of 1 says that the real size is in the 64 bits after the type. The header is thus
// 16 bytes, and size must be at least 16, or the unsigned subtraction wraps.
QByteArray largeBox(const char *type, quint64 size) {
    QByteArray out(16, '\0');
    qToBigEndian(quint32(1), out.data());
    out.replace(4, 4, QByteArray(type, 4));
    qToBigEndian(size, out.data() + 8);
    out.append(QByteArray(int(size - 16), 'x'));
    return out;
}

}  // namespace

TEST(MediaProbe, MovieHeaderWalk) {
    QTemporaryDir dir;
    QByteArray sixtyFour;
    // 64 boxes of 8 bytes make 512 bytes; the first 504 hold 63, which puts a following moov 64th.
    for (int i = 0; i < 64; ++i) sixtyFour += box("free", 8);
    struct Case {
        const char *name;
        QString file;
        QByteArray bytes;
        bool complete;
    };
    // The 4 GiB case keeps only the first 8 bytes of a large box and appends the size 2^32 by
    // hand, so the file stays tiny; its low 32 bits are zero.
    const Case cases[] = {
        {"15 bytes", u"a.mp4"_s, QByteArray(15, 'x'), false},
        {"moov first, 16 bytes", u"b.mp4"_s, box("moov", 100, 8), true},
        {"capital extension is examined", u"c.MP4"_s, box("ftyp", 32) + box("mdat", 1000, 8), false},
        {"mdat past the end", u"d.mov"_s, box("ftyp", 32) + box("mdat", 1000, 8), false},
        {"moov at the end", u"e.m4v"_s, box("ftyp", 32) + box("mdat", 40) + box("moov", 8), true},
        {"64-bit size of 4 GiB", u"f.mp4"_s, box("ftyp", 16) + largeBox("mdat", 16).left(8) + QByteArray("\0\0\0\1\0\0\0\0", 8) + box("moov", 8), false},
        {"64-bit size below 4 GiB", u"g.mp4"_s, box("ftyp", 16) + largeBox("mdat", 24) + box("moov", 8), true},
        {"size 0 before moov", u"h.mp4"_s, box("ftyp", 16) + box("mdat", 0, 8) + box("moov", 8), false},
        {"size 4", u"i.mp4"_s, box("ftyp", 16) + box("mdat", 4, 8) + box("moov", 8), false},
        {"moov as the 65th box", u"j.mp4"_s, sixtyFour + box("moov", 8) + QByteArray(8, 'x'), false},
        {"moov as the 64th box", u"k.mp4"_s, sixtyFour.left(63 * 8) + box("moov", 8) + QByteArray(8, 'x'), true},
        {"raw H.264 is not read", u"l.h264"_s, QByteArray(3, 'x'), true},
        {"FLV is not read", u"m.flv"_s, QByteArray(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.file);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.bytes);
        // Closing flushes the buffered bytes, so the probes see the whole file.
        out.close();
        EXPECT_EQ(mediaFileLooksCompleteNow(path), c.complete);
        EXPECT_EQ(runTask(mediaFileLooksComplete(path)), c.complete);
    }
    // Cannot be examined: handed to the player.
    const QString unreadable = dir.filePath(u"locked.mp4"_s);
    QFile locked(unreadable);
    ASSERT_TRUE(locked.open(QIODevice::WriteOnly));
    locked.write(box("ftyp", 32));
    locked.close();
    locked.setPermissions(QFileDevice::Permissions());
    // An account such as root can open the file despite its permissions, so the expectation holds
    // only where opening really fails.
    if (!QFile(unreadable).open(QIODevice::ReadOnly)) {
        EXPECT_TRUE(mediaFileLooksCompleteNow(unreadable));
    }
    EXPECT_TRUE(mediaFileLooksCompleteNow(dir.filePath(u"missing.mp4"_s)));
}

TEST(MediaProbe, ErrorClassifiers) {
    struct Case {
        QString text;
        bool media, stream, incomplete;
    };
    // Case matters differently per classifier: "PREMATURE END" still counts as a media error,
    // while "Incomplete MP4 on device" is no incomplete-clip message.
    const Case cases[] = {
        {u""_s, false, false, false},
        {u"Failed to recognize file format."_s, true, true, false},
        {u"moov atom not found"_s, true, true, false},
        {u"Invalid data found when processing input"_s, true, true, false},
        {u"PREMATURE END of stream"_s, true, false, false},
        {u"no video or audio streams selected"_s, true, false, false},
        {u"could not open codec"_s, true, false, false},
        {u"loading failed"_s, false, false, false},
        {u"job failed: incomplete mp4"_s, false, false, true},
        {u"Incomplete MP4 on device"_s, false, false, false},
        {brokenMediaMessage(), false, false, true},
        {brokenMediaShortMessage(), false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(isBrokenMediaError(c.text), c.media);
        EXPECT_EQ(isBrokenStreamError(c.text), c.stream);
        EXPECT_EQ(isIncompleteClipMessage(c.text), c.incomplete);
    }
    EXPECT_EQ(QString::fromUtf8(IncompleteClipException().what()), brokenMediaMessage());
}
