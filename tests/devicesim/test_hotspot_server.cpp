// The device's hotspot HTTP stand-in over real loopback sockets: the pair-code
// check, /api/info, file lists paged as the device pages its MQTT replies,
// /file with Range resume and every scripted fault, keep-alive and the
// journal.
#include "hotspot_server.h"
#include "filelist_pages.h"
#include "support/devicesim_fixture.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace devicesim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kHotspotServerUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// The letters are lower case on purpose of the case checks: toUpper() gives a different string,
// K3Y-8CHR, which the server must refuse. A code without letters would make those rows pass the
// right code.
const QString kCode = u"k3y-8chr"_s;
const QString kHotspotServerPath = u"TeslaCam/RecentClips/2026-12-14_10-05-00-front.mp4"_s;

// One parsed answer. When no complete head arrived, status stays 0 and headComplete false, which
// is what the scripted rows with status 0 compare against.
struct RawResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool headComplete = false;
    bool closed = false;  // the server closed the connection

    // Returns the first header of that name, ignoring case. A missing header gives an empty array,
    // so tests check for absence by comparing with an empty value.
    QByteArray header(const QByteArray &name) const {
        for (const auto &[k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A plain socket that speaks HTTP/1.1 by hand, so the tests see exactly what
// went over the wire, cut bodies and silent connections included.
class RawClient {
public:
    // Blocks for at most 3 seconds. The system completes a loopback connect for a listening port
    // by itself, so the server need not run its event loop meanwhile. A failed connect is not
    // reported here; connected() tells.
    explicit RawClient(quint16 port) {
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(3000);
    }
    bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

    // Writes a request without a body and returns at once, so several calls in a row pipeline
    // their requests on one connection. Each entry of headers is a whole "Name: value" line
    // without its line ending.
    void send(const QByteArray &target, const QList<QByteArray> &headers = {}, const QByteArray &method = "GET") {
        QByteArray r = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const QByteArray &h : headers) r += h + "\r\n";
        r += "\r\n";
        _socket.write(r);
        _socket.flush();
    }

    // Reads one response: the head, then Content-Length bytes or until the
    // server closes. Stops early after `timeoutMs`.
    // With `enoughBody` set, stops as soon as the head and that many body
    // bytes are in (for responses that stall part-way).
    RawResponse read(int timeoutMs = 5000, qint64 enoughBody = -1) {
        RawResponse out;
        // Both stay at -1 until known and are then kept, so later polls neither search for the
        // head again nor parse its length again.
        qsizetype headEnd = -1;
        qint64 length = -1;
        waitUntil(
            [&] {
                _in += _socket.readAll();
                const bool closed = _socket.state() != QAbstractSocket::ConnectedState;
                if (headEnd < 0) headEnd = _in.indexOf("\r\n\r\n");
                if (headEnd >= 0 && length < 0) length = contentLength(_in.left(headEnd));
                // The 4 is the blank line that ends the head. With the head ending at 100 and a
                // Content-Length of 5, the answer is complete once 109 bytes are in.
                if (headEnd >= 0 && _in.size() >= headEnd + 4 + length) return true;
                if (headEnd >= 0 && enoughBody >= 0 && _in.size() >= headEnd + 4 + enoughBody) return true;
                // After a close no more bytes can come, so a cut body ends the wait here instead
                // of running into the timeout.
                return closed;
            },
            timeoutMs);
        // Picks up what arrived after the last poll. If the head is still incomplete, the return
        // below leaves these bytes in the buffer for the next read() or drain().
        _in += _socket.readAll();
        // This is the state at this moment only. A server that closes right after a complete body
        // may not have been noticed yet, so tests that expect a close also call waitClosed().
        out.closed = _socket.state() != QAbstractSocket::ConnectedState;
        if (headEnd < 0) return out;
        out.headComplete = true;
        const QList<QByteArray> lines = _in.left(headEnd).split('\n');
        // "HTTP/1.1 206 Partial Content" splits into parts of which the second is 206. value()
        // yields an empty array for a missing part, so a malformed status line gives 0 rather than
        // an out-of-range access.
        out.status = lines.value(0).split(' ').value(1).toInt();
        // Starts at 1 to skip the status line. Splitting at the line feed leaves a carriage return
        // on each line, which trimmed() removes; only the first colon separates, so values may
        // contain more of them.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) out.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        // A stalled or cut body yields what has come so far: with a length of 100 and 40 body
        // bytes in, take is 40. Bytes beyond the length belong to the next answer and are not
        // taken.
        const qint64 take = qMin<qint64>(length, _in.size() - headEnd - 4);
        out.body = _in.mid(headEnd + 4, take);
        // Removes exactly this answer. The rest stays buffered, which is what lets consecutive
        // read() calls separate pipelined answers.
        _in.remove(0, headEnd + 4 + take);
        return out;
    }

    // Bytes that arrive within `ms` (for connections that should stay silent).
    QByteArray drain(int ms) {
        pumpEvents(ms);
        _in += _socket.readAll();
        QByteArray all = _in;
        _in.clear();
        return all;
    }
    // Keeps reading while it waits, so bytes sent before the close are not lost: they stay in the
    // buffer for a later drain() or read().
    bool waitClosed(int timeoutMs = 3000) {
        return waitUntil([&] {
            _in += _socket.readAll();
            return _socket.state() != QAbstractSocket::ConnectedState;
        }, timeoutMs);
    }

private:
    // A head without this header, or with a value that is no number, counts as length 0. read()
    // then returns at the end of the head and leaves what follows in the buffer, so a body
    // delimited by the close has to be collected with waitClosed() and drain().
    static qint64 contentLength(const QByteArray &head) {
        for (const QByteArray &line : head.split('\n')) {
            const QByteArray l = line.trimmed();
            // The name is matched in lower case but the value is cut from the original line; 15 is
            // the length of "content-length:" with its colon.
            if (l.toLower().startsWith("content-length:")) return l.mid(15).trimmed().toLongLong();
        }
        return 0;
    }

    QTcpSocket _socket;
    // Bytes received but not yet handed to a test. It outlives single calls because one network
    // read can hold the end of one answer and the start of the next.
    QByteArray _in;
};

// The complete header line with the right code, in the form send() expects, not just the code
// itself.
QByteArray token() {
    return "X-Local-Token: " + kCode.toUtf8();
}

// The array starts uninitialized, and the loop sets every byte before it is returned. Random
// content makes a body served from the wrong offset show up in a comparison, which a repeating
// pattern could hide.
QByteArray randomBytes(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// Starts each test with a listening server that has a pair code, a uid and one file of random
// bytes under source tf. Tests script the server directly through the member and talk to it
// through RawClient, so the order in which they queue actions and send requests decides which
// request gets which answer.
class HotspotServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // That is 307217 bytes. The odd 17 leave a short last chunk, so an error in handling the
        // remainder changes the body.
        content = randomBytes(300 * 1024 + 17);  // several chunks, not a multiple of one
        localPath = dir.filePath(u"clip.mp4"_s);
        QFile f(localPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        // Closing writes out what QFile still buffers, so the whole file is on disk before the
        // server is given its path.
        f.close();
        server.setPairCode(kCode);
        server.info().uid = kHotspotServerUid;
        server.addFile(u"tf"_s, kHotspotServerPath, localPath);
        QString error;
        // Port 0 lets the system choose a free port, so runs side by side do not collide; port()
        // then tells the real one. A failed assertion in SetUp keeps the test body from running.
        ASSERT_TRUE(server.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
        ASSERT_NE(server.port(), 0);
    }

    // Both values are percent-encoded, so characters with a meaning in a query stay part of the
    // value: "a&b=c.mp4" goes out as "a%26b%3Dc.mp4" and does not start a second parameter.
    QByteArray fileTarget(const QString &source = u"tf"_s, const QString &path = kHotspotServerPath) const {
        return "/file?source=" + QUrl::toPercentEncoding(source) + "&path=" + QUrl::toPercentEncoding(path);
    }

    QTemporaryDir dir;
    QByteArray content;
    QString localPath;
    // Declared last, so it is destroyed first: the server is gone before the temporary directory
    // removes the files it serves.
    HotspotServer server;
};

TEST(HotspotServerListen, OnlyLoopbackAddresses) {
    HotspotServer server;
    QString error;
    EXPECT_FALSE(server.start(0, QHostAddress(u"192.0.2.10"_s), &error));
    EXPECT_TRUE(error.contains(u"loopback"_s)) << error.toStdString();
    // Any would accept connections on every interface, so it is refused like a foreign address.
    // The refusals leave the object usable: the same server starts on loopback afterwards.
    EXPECT_FALSE(server.start(0, QHostAddress(QHostAddress::Any), &error));
    EXPECT_FALSE(server.isListening());
    ASSERT_TRUE(server.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
    EXPECT_EQ(server.baseUrl(), u"http://127.0.0.1:"_s + QString::number(server.port()));
    server.stop();
    EXPECT_FALSE(server.isListening());
}

// Queued replies are used once each and in order, before the server's own answer; setReply() holds
// for every request until clearReplies(). No request here carries the pair code, so /api/info has
// to answer without one.
TEST_F(HotspotServerTest, InfoDescribesTheDeviceAndCanBeScripted) {
    server.info().vehicle = u"leap"_s;
    server.info().sim = 0;
    server.info().rp = u"2026-12-14_10-05-00-front.mp4"_s;
    server.queueReply(u"/api/info"_s, CannedReply{500, "oops", "text/plain", false});
    server.queueReply(u"/api/info"_s, CannedReply{200, "[1,2]", "application/json", false});

    RawClient c(server.port());
    c.send("/api/info");
    RawResponse r = c.read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "oops");
    c.send("/api/info");
    r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[1,2]");
    c.send("/api/info");  // the queue is used up: the device's own answer
    r = c.read();
    ASSERT_EQ(r.status, 200);
    const QJsonObject info = r.json();
    EXPECT_EQ(info.value(u"uid"_s).toString(), kHotspotServerUid);
    EXPECT_EQ(info.value(u"vehicle"_s).toString(), u"leap"_s);
    EXPECT_EQ(info.value(u"ver"_s).toString(), u"2.4.1"_s);
    EXPECT_EQ(info.value(u"paired"_s).toInt(), 1);
    // The default of -1 tells a missing field from the 0 that was set; a plain toInt() would give
    // 0 for both.
    EXPECT_EQ(info.value(u"sim"_s).toInt(-1), 0);
    EXPECT_EQ(info.value(u"rp"_s).toString(), u"2026-12-14_10-05-00-front.mp4"_s);

    server.setReply(u"/api/info"_s, CannedReply{404, {}, {}, false});
    for (int i = 0; i < 2; ++i) {
        c.send("/api/info");
        EXPECT_EQ(c.read().status, 404);
    }
    server.clearReplies();
    c.send("/api/info");
    EXPECT_EQ(c.read().status, 200);
    // Three requests up to the device's own answer, two that got 404 and one after clearReplies()
    // make six: canned answers are recorded too.
    EXPECT_EQ(server.journal(u"/api/info"_s).size(), 6);

    // Paths the stand-in does not serve itself answer only what is canned.
    server.queueReply(u"/api/unserved"_s, CannedReply{200, "{}"});
    c.send("/api/unserved");
    EXPECT_EQ(c.read().status, 200);
    c.send("/api/unserved");
    EXPECT_EQ(c.read().status, 404);
    EXPECT_EQ(server.connectionCount(), 1);  // keep-alive throughout
}

TEST_F(HotspotServerTest, LiveStreamNeedsThePairCodeInItsQuery) {
    struct Case {
        const char *name;
        QByteArray target;
        int expected;
    };
    const QList<Case> cases{
        {"no t", "/live.flv", 403},
        {"empty t", "/live.flv?t=", 403},
        {"wrong t", "/live.flv?t=other", 403},
        {"code in another case", "/live.flv?t=" + QUrl::toPercentEncoding(kCode.toUpper()), 403},
        {"code as header only", "/live.flv", 403},
        {"right t", "/live.flv?t=" + QUrl::toPercentEncoding(kCode), 200},
    };
    server.setLiveFile(localPath);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        // The right X-Local-Token header goes along in every row, so the 403 rows also show that
        // the header does not stand in for t on this path.
        client.send(c.target, {token()});
        const RawResponse r = client.read();
        EXPECT_EQ(r.status, c.expected);
        if (c.expected == 200) {
            EXPECT_EQ(r.header("Content-Type"), "video/x-flv");
            EXPECT_EQ(r.body, content);
        }
    }
    // No live file: nothing to serve.
    server.setLiveFile(QString());
    RawClient client(server.port());
    client.send("/live.flv?t=" + QUrl::toPercentEncoding(kCode));
    EXPECT_EQ(client.read().status, 404);
}

// The first request takes the cut, the second the 404, and the third finds the live queue empty
// and gets the whole file. The busy action queued for /file must still be pending after all three.
TEST_F(HotspotServerTest, LiveStreamFollowsItsOwnScriptAndIgnoresRange) {
    server.setLiveFile(localPath);
    server.queueLiveAction(FileAction::cutAfter(1000));
    server.queueLiveAction(FileAction::withStatus(404, "{}"));
    // /file's queue is not used by the live stream, nor the other way round.
    server.queueFileAction(FileAction::busy());
    const QByteArray live = "/live.flv?t=" + QUrl::toPercentEncoding(kCode);

    RawClient a(server.port());
    a.send(live);
    RawResponse r = a.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content.left(1000));
    EXPECT_TRUE(r.closed);

    RawClient b(server.port());
    b.send(live);
    EXPECT_EQ(b.read().status, 404);
    // Sent on the connection that just got the 404, which therefore has to stay open. The Range is
    // ignored: status 200, the body from byte 0 and no Content-Range.
    b.send(live, {"Range: bytes=100-"});
    r = b.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);
    EXPECT_TRUE(r.header("Content-Range").isEmpty());
    EXPECT_EQ(server.pendingFileActions(), 1);

    // Paced like /file.
    server.setChunkSize(32 * 1024);
    server.setChunkDelayMs(20);
    server.queueLiveAction(FileAction::stallAfter(64 * 1024));
    b.send(live);
    // The stall comes after two chunks of 32 KiB. Without the second argument read() would wait
    // for the rest of the body until its timeout.
    r = b.read(3000, 64 * 1024);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content.left(64 * 1024));
    // The silence is much longer than the 20 ms between chunks, so this is a stall and not just
    // pacing.
    EXPECT_TRUE(b.drain(150).isEmpty());
    // Releasing a stall ends the connection; it does not send the rest of the body.
    server.releaseStalls();
    EXPECT_TRUE(b.waitClosed());
}

namespace {

// One FLV tag with its trailing previous-tag size.
QByteArray flvTag(quint8 type, const QByteArray &data, quint32 ts) {
    QByteArray t;
    // The tag header is 11 bytes: the type, the data size in three bytes with the highest first,
    // four timestamp bytes and a three-byte stream id of zero.
    t += char(type);
    t += char(data.size() >> 16);
    t += char(data.size() >> 8);
    t += char(data.size());
    // FLV stores the low 24 bits of the timestamp first and the top 8 bits after them. A timestamp
    // of 160 becomes 00 00 A0 and then 00.
    t += char(ts >> 16);
    t += char(ts >> 8);
    t += char(ts);
    t += char(ts >> 24);
    t += QByteArray(3, '\0');
    t += data;
    // Counts the tag's header and data but not these four bytes themselves: 20 data bytes give 31.
    const quint32 prev = quint32(11 + data.size());
    t += char(prev >> 24);
    t += char(prev >> 16);
    t += char(prev >> 8);
    t += char(prev);
    return t;
}

}  // namespace

TEST_F(HotspotServerTest, APacedLiveStreamHandsOverOnePictureTagPerInterval) {
    // Header, metadata, the decoder set-up, then five pictures.
    QByteArray flv = QByteArray("FLV\x01\x01\x00\x00\x00\x09", 9) + QByteArray(4, '\0');
    flv += flvTag(18, QByteArray(20, 'm'), 0);
    // In such a video tag the second data byte is 0 for the decoder set-up and 1 for a picture, so
    // this tag must not count as a picture. The explicit length is needed because the literal
    // contains zero bytes, at which a plain conversion would stop.
    flv += flvTag(9, QByteArray("\x17\x00\x00\x00\x00", 5) + QByteArray(30, 'c'), 0);
    // Each picture has its own length and fill letter, so a lost, repeated or swapped tag changes
    // the bytes compared below. The timestamps run 0, 40, 80, 120, 160.
    for (int i = 0; i < 5; ++i)
        flv += flvTag(9, QByteArray(i == 0 ? "\x17\x01" : "\x27\x01", 2) + QByteArray(100 + i, char('a' + i)),
                      quint32(i * 40));
    const QString path = dir.filePath(u"live.flv"_s);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(flv);
    }
    server.setLiveFile(path);
    server.setLiveTagIntervalMs(40);
    QList<int> pictures;
    QElapsedTimer clock;
    QList<qint64> at;
    // The callback holds references to locals of this test, while the server is a fixture member
    // and outlives them. No paced stream may still be writing pictures when the test body ends.
    server.onLivePictureWritten = [&](int picture) {
        pictures.append(picture);
        at.append(clock.elapsed());
    };
    RawClient c(server.port());
    clock.start();
    c.send("/live.flv?t=" + QUrl::toPercentEncoding(kCode));
    // The paced stream has no Content-Length, so only the close marks its end. waitClosed()
    // collects the bytes and drain(0) then hands them over in one piece, head included.
    ASSERT_TRUE(c.waitClosed(5000));
    const QByteArray wire = c.drain(0);
    const qsizetype headEnd = wire.indexOf("\r\n\r\n");
    ASSERT_GT(headEnd, 0);
    EXPECT_TRUE(wire.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(wire.left(headEnd).contains("Content-Type: video/x-flv"));
    EXPECT_FALSE(wire.left(headEnd).toLower().contains("content-length"));
    EXPECT_EQ(wire.mid(headEnd + 4), flv);
    EXPECT_EQ(pictures, (QList<int>{0, 1, 2, 3, 4}));
    // Never early: picture i goes at i intervals after the stream's start,
    // which came after this clock's. (Measured from the first picture, a busy
    // machine that held the server between its start and the first picture's
    // report made a later picture look early.)
    ASSERT_EQ(at.size(), 5);
    // Picture 4, for example, may not be reported before 160 ms. There is no upper limit, so a
    // slow machine cannot fail the check.
    for (int i = 1; i < 5; ++i) EXPECT_GE(at[i], i * 40) << i;

    // The wrong code is still refused; a scripted fault still wins.
    RawClient refused(server.port());
    refused.send("/live.flv?t=other");
    EXPECT_EQ(refused.read().status, 403);
    server.queueLiveAction(FileAction::withStatus(404, "{}"));
    RawClient scripted(server.port());
    scripted.send("/live.flv?t=" + QUrl::toPercentEncoding(kCode));
    EXPECT_EQ(scripted.read().status, 404);
}

TEST_F(HotspotServerTest, CameraSwitchNeedsThePairCodeAndIsNoted) {
    RawClient c(server.port());
    c.send("/api/cam?cam=back");
    EXPECT_EQ(c.read().status, 403);
    c.send("/api/cam?cam=back", {"X-Local-Token: wrong"});
    EXPECT_EQ(c.read().status, 403);
    EXPECT_TRUE(server.cameraRequests().isEmpty());
    c.send("/api/cam?cam=left_repeater", {token()});
    EXPECT_EQ(c.read().status, 200);
    server.queueReply(u"/api/cam"_s, CannedReply{500, "{}"});
    c.send("/api/cam?cam=front", {token()});
    EXPECT_EQ(c.read().status, 500);
    // Only requests with the right code are noted, and a canned 500 does not prevent it: front is
    // listed although its request failed. The journal, in contrast, counts all four.
    EXPECT_EQ(server.cameraRequests(), (QStringList{u"left_repeater"_s, u"front"_s}));
    EXPECT_EQ(server.journal(u"/api/cam"_s).size(), 4);
}

// Each row sends a list request and a file request on one connection. The busy action makes an
// admitted file request answer 503, so admission shows both in the status and in the number of
// actions left. The row without a device code sends an empty token, and two empty values must not
// count as a match.
TEST_F(HotspotServerTest, PairCodeGuardsListsAndFiles) {
    struct Case {
        const char *name;
        QString serverCode;
        QList<QByteArray> headers;
        int expected;
    };
    const QList<Case> cases{
        {"no header", kCode, {}, 403},
        {"wrong code", kCode, {"X-Local-Token: other"}, 403},
        {"code in another case", kCode, {"X-Local-Token: " + kCode.toUpper().toUtf8()}, 403},
        {"header name in lower case", kCode, {"x-local-token: " + kCode.toUtf8()}, 200},
        {"no code set on the device", QString(), {"X-Local-Token: "}, 403},
        {"right code", kCode, {token()}, 200},
    };
    server.setFiles(u"tf"_s, {SimFile{kHotspotServerPath, 10, 1, u"2026-12-14 10"_s}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.setPairCode(c.serverCode);
        server.queueFileAction(FileAction::busy());
        RawClient client(server.port());
        client.send("/api/filelist?source=tf&page=0", c.headers);
        EXPECT_EQ(client.read().status, c.expected);
        client.send(fileTarget(), c.headers);
        const RawResponse file = client.read();
        // A refused request leaves the scripted action for the next one.
        EXPECT_EQ(file.status, c.expected == 403 ? 403 : 503);
        EXPECT_EQ(server.pendingFileActions(), c.expected == 403 ? 1 : 0);
        // A refused row leaves its busy action behind; without this the next row would start with
        // two and its count would be wrong.
        server.clearFileActions();
    }
}

TEST_F(HotspotServerTest, FileListsArePagedAsTheDevicePagesItsMqttReplies) {
    QList<SimFile> files;
    for (int i = 0; i < 5; ++i)
        files.append(SimFile{u"TeslaCam/RecentClips/2026-12-14_10-0%1-00-front.mp4"_s.arg(i), 1000 + i, 1,
                             u"2026-12-14 10"_s});
    files.append(SimFile{u"TeslaCam/SentryClips/2026-12-14_11-00-00-front.mp4"_s, 2000, 4, u"2026-12-14 11"_s});
    server.setFiles(u"tf"_s, files);
    server.setFiles(u"usb"_s, files.mid(0, 1));
    // Six files at two per page fill pages 0 to 2, so page 2 is the last one and must report eof
    // with two files.
    server.setPageSize(2);

    struct Case {
        QByteArray query;
        QString source;
        int page;
    };
    const QList<Case> cases{
        {"source=tf&page=0", u"tf"_s, 0},     {"source=tf&page=2", u"tf"_s, 2},    {"source=tf&page=-2", u"tf"_s, -2},
        {"source=tf&page=-5", u"tf"_s, -5},   {"source=tf&page=-17", u"tf"_s, -17}, {"source=usb&page=0", u"usb"_s, 0},
        {"page=1", u"tf"_s, 1},  // source defaults to tf
    };
    RawClient c(server.port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.query.toStdString());
        c.send("/api/filelist?" + k.query, {token()});
        const RawResponse r = c.read();
        ASSERT_EQ(r.status, 200);
        FilelistRequest req;
        req.source = k.source;
        req.page = k.page;
        // The usb source holds only the first entry, so an answer taken from the wrong source
        // differs from the expected one.
        const QList<SimFile> listed = k.source == u"usb" ? files.mid(0, 1) : files;
        EXPECT_EQ(r.json(), buildFilelistReplies(kHotspotServerUid, listed, 2, req).value(0));
    }
    // Spot checks of the shapes, independent of the builder.
    c.send("/api/filelist?source=tf&page=2", {token()});
    QJsonObject last = c.read().json();
    EXPECT_EQ(last.value(u"msg_type"_s).toString(), u"filelist_page"_s);
    EXPECT_EQ(last.value(u"uid"_s).toString(), kHotspotServerUid);
    EXPECT_EQ(last.value(u"files"_s).toArray().size(), 2);
    EXPECT_EQ(last.value(u"total_files"_s).toInt(), 6);
    EXPECT_TRUE(last.value(u"eof"_s).toBool());
    c.send("/api/filelist?source=tf&page=-5", {token()});
    last = c.read().json();
    EXPECT_EQ(last.value(u"msg_type"_s).toString(), u"filelist_outline"_s);
    EXPECT_EQ(last.value(u"hh"_s).toArray(), (QJsonArray{QJsonValue(QJsonArray{u"2026-12-14 11"_s, 1, 4, 1})}));

    c.send("/api/filelist?source=tf&page=x", {token()});
    EXPECT_EQ(c.read().status, 400);

    // A provider takes the place of the stored lists: its object is sent as it is, and nullopt
    // becomes 404. The queued reply further down still goes before it.
    server.setFilelistProvider([](const FilelistRequest &r) -> std::optional<QJsonObject> {
        if (r.page == 7) return std::nullopt;
        return QJsonObject{{u"msg_type"_s, u"filelist_page"_s}, {u"page"_s, r.page}, {u"source"_s, r.source}};
    });
    c.send("/api/filelist?source=usb&page=-3", {token()});
    EXPECT_EQ(c.read().json(),
              (QJsonObject{{u"msg_type"_s, u"filelist_page"_s}, {u"page"_s, -3}, {u"source"_s, u"usb"_s}}));
    c.send("/api/filelist?source=usb&page=7", {token()});
    EXPECT_EQ(c.read().status, 404);
    server.queueReply(u"/api/filelist"_s, CannedReply{500, "busy", "text/plain", false});
    c.send("/api/filelist?source=usb&page=1", {token()});
    EXPECT_EQ(c.read().status, 500);
}

// All requests share one connection, so each answer must have exactly the announced length or the
// next one would be misread. Resuming at 1000 must give "bytes 1000-307216/307217" and 306217
// bytes; resuming at the last byte gives a single byte.
TEST_F(HotspotServerTest, FileServesWholeAndResumedBodies) {
    const qint64 size = content.size();
    struct Case {
        const char *name;
        QList<QByteArray> headers;
        int status;
        QByteArray contentRange;
        qint64 from;
    };
    const QList<Case> cases{
        {"whole", {token()}, 200, {}, 0},
        {"resume", {token(), "Range: bytes=1000-"}, 206, "bytes 1000-" + QByteArray::number(size - 1) + '/' +
                                                             QByteArray::number(size), 1000},
        {"resume at the last byte", {token(), "Range: bytes=" + QByteArray::number(size - 1) + '-'}, 206,
         "bytes " + QByteArray::number(size - 1) + '-' + QByteArray::number(size - 1) + '/' + QByteArray::number(size),
         size - 1},
        {"range of another form is ignored", {token(), "Range: items=3-"}, 200, {}, 0},
    };
    RawClient c(server.port());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.send(fileTarget(), k.headers);
        const RawResponse r = c.read();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("Content-Range"), k.contentRange);
        EXPECT_EQ(r.header("Content-Length").toLongLong(), size - k.from);
        EXPECT_TRUE(r.body == content.mid(k.from)) << r.body.size();
        EXPECT_FALSE(r.closed);
    }
    // The first offset past the end, one more than the last valid start tested above, has nothing
    // to send and must give 416 rather than an empty 206.
    c.send(fileTarget(), {token(), "Range: bytes=" + QByteArray::number(size) + '-'});
    EXPECT_EQ(c.read().status, 416);
    c.send(fileTarget(u"usb"_s), {token()});
    EXPECT_EQ(c.read().status, 404);
    c.send(fileTarget(), {token()}, "POST");
    EXPECT_EQ(c.read().status, 405);

    const QList<FileResponseEnd> ends = server.fileResponses();
    // Seven requests were sent but only six leave an entry. Entries follow the request order, so
    // the first two belong to the whole and the resumed download.
    ASSERT_EQ(ends.size(), 6);
    EXPECT_TRUE(ends[0].complete);
    EXPECT_EQ(ends[0].bodyBytesSent, size);
    EXPECT_EQ(ends[1].status, 206);
    EXPECT_EQ(ends[1].bodyBytesSent, size - 1000);
}

TEST_F(HotspotServerTest, ScriptedFileActionsAreUsedInOrder) {
    const qint64 size = content.size();
    struct Case {
        const char *name;
        FileAction action;
        QByteArray range;  // sent as "Range: bytes=<range>" when not empty
        int status;        // 0: no head at all
        qint64 from;       // where the body starts in the file
        // -1 means the body is not checked, for answers that carry no file data. Otherwise it
        // counts from the row's start: a cut after 70000 on a resume at 100 delivers bytes 100 to
        // 70099.
        qint64 bodyBytes;  // body bytes that arrive
        bool closed;       // the server closed the connection
        QByteArray contentRange;
    };
    const QByteArray sz = QByteArray::number(size);
    const QList<Case> cases{
        {"cut", FileAction::cutAfter(5000), {}, 200, 0, 5000, true, {}},
        {"cut a resumed body", FileAction::cutAfter(70000), "100-", 206, 100, 70000, true,
         "bytes 100-" + QByteArray::number(size - 1) + '/' + sz},
        {"cut before the body", FileAction::cutAfter(0), {}, 200, 0, 0, true, {}},
        {"busy", FileAction::busy(), "100-", 503, 0, -1, false, {}},
        {"range ignored", FileAction::ignoreRange(), "100-", 200, 0, size, false, {}},
        {"answered from elsewhere", FileAction::startAt(2000), "100-", 206, 2000, size - 2000, false,
         "bytes 2000-" + QByteArray::number(size - 1) + '/' + sz},
        {"206 without a Range", FileAction::startAt(0), {}, 206, 0, size, false,
         "bytes 0-" + QByteArray::number(size - 1) + '/' + sz},
        {"other status", FileAction::withStatus(500, "x"), {}, 500, 0, -1, false, {}},
        {"closed before the head", FileAction::closeBeforeHead(), {}, 0, 0, -1, true, {}},
        {"closed after a whole answer", FileAction::closeAfterBody(), {}, 200, 0, size, true, {}},
        {"bytes as they stand", FileAction::raw("HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n"), {}, 299, 0, 0,
         true, {}},
        {"normal again", FileAction::normal(), "7-", 206, 7, size - 7, false,
         "bytes 7-" + QByteArray::number(size - 1) + '/' + sz},
    };
    // All actions are queued before the first request, so the table order is the order of use.
    // Each row must use up exactly one action, or every later row would get its neighbour's
    // answer.
    for (const Case &k : cases) server.queueFileAction(k.action);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new connection per row, because several actions close theirs.
        RawClient c(server.port());
        QList<QByteArray> headers{token()};
        if (!k.range.isEmpty()) headers.append("Range: bytes=" + k.range);
        c.send(fileTarget(), headers);
        RawResponse r = c.read();
        if (k.closed) c.waitClosed();
        ASSERT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("Content-Range"), k.contentRange);
        if (k.bodyBytes >= 0) {
            EXPECT_EQ(r.body.size(), k.bodyBytes);
            EXPECT_TRUE(r.body == content.mid(k.from, k.bodyBytes));
        }
        // r.closed is what read() saw and connected() is the state now. Both are needed, since a
        // close after a complete body may only be noticed during waitClosed().
        EXPECT_EQ(r.closed || !c.connected(), k.closed);
    }
    EXPECT_EQ(server.pendingFileActions(), 0);
    RawClient c(server.port());  // the queue is used up
    c.send(fileTarget(), {token()});
    EXPECT_EQ(c.read().body.size(), size);
}

// A device ends kept-alive connections it no longer wants between requests;
// an answer under way is not cut.
TEST_F(HotspotServerTest, IdleConnectionsAreClosedAndAnswersUnderWayGoOn) {
    RawClient idle(server.port());
    idle.send(fileTarget(), {token()});
    const RawResponse whole = idle.read();
    ASSERT_EQ(whole.status, 200);
    ASSERT_FALSE(whole.closed);
    // Queued after the first download has finished, so the stall falls to the busy connection and
    // the other one is left idle between requests.
    server.queueFileAction(FileAction::stallAfter(4096));
    RawClient busy(server.port());
    busy.send(fileTarget(), {token()});
    ASSERT_EQ(busy.read(5000, 4096).status, 200);
    ASSERT_EQ(server.openConnections(), 2);

    EXPECT_EQ(server.closeIdleConnections(), 1);
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(busy.connected());
    EXPECT_EQ(server.openConnections(), 1);
    // The stalled connection is still in the middle of its answer and must not be counted as idle,
    // even though nothing moves on it.
    EXPECT_EQ(server.closeIdleConnections(), 0);
    server.releaseStalls();
    EXPECT_TRUE(busy.waitClosed());
}

TEST_F(HotspotServerTest, StalledConnectionsStayOpenAndSilentUntilReleased) {
    server.queueFileAction(FileAction::stallBeforeHead());
    server.queueFileAction(FileAction::stallAfter(4096));
    server.queueFileAction(FileAction::stallAfter(0));
    server.queueReply(u"/api/info"_s, CannedReply{200, {}, {}, true});

    RawClient before(server.port());
    before.send(fileTarget(), {token()});
    // Besides checking the silence, this wait lets the server take the first queued action before
    // the next client sends, so each client gets the stall meant for it.
    EXPECT_TRUE(before.drain(150).isEmpty());

    RawClient after(server.port());
    after.send(fileTarget(), {token(), "Range: bytes=10-"});
    const RawResponse partial = after.read(5000, 4096);
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.body.size(), 4096);
    EXPECT_TRUE(partial.body == content.mid(10, 4096));

    RawClient headOnly(server.port());
    headOnly.send(fileTarget(), {token()});
    // With 0 body bytes asked for, read() returns as soon as the head is complete.
    const RawResponse head = headOnly.read(5000, 0);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());

    RawClient info(server.port());
    info.send("/api/info");
    EXPECT_TRUE(info.drain(100).isEmpty());

    for (RawClient *c : {&before, &after, &headOnly, &info}) EXPECT_TRUE(c->connected());
    EXPECT_TRUE(after.drain(100).isEmpty());  // nothing more comes
    EXPECT_EQ(server.openConnections(), 4);
    server.releaseStalls();
    for (RawClient *c : {&before, &after, &headOnly, &info}) EXPECT_TRUE(c->waitClosed());

    const QList<FileResponseEnd> ends = server.fileResponses();
    // Only the three /file requests leave an entry; the stalled /api/info does not. Released
    // stalls count as incomplete, and bodyBytesSent leaves out the head.
    ASSERT_EQ(ends.size(), 3);
    for (const FileResponseEnd &e : ends) EXPECT_FALSE(e.complete);
    EXPECT_EQ(ends[1].bodyBytesSent, 4096);
}

TEST_F(HotspotServerTest, JournalKeepsEveryRequestAsSent) {
    QSignalSpy spy(&server, &HotspotServer::requestReceived);
    RawClient c(server.port());
    // The wrong code gets the request refused, yet it must be recorded. The journal keeps the
    // target as sent, while the query values are decoded: "a%2Fb" becomes "a/b".
    c.send("/api/filelist?source=usb&page=-16&x=a%2Fb", {"X-Local-Token: wrong", "Accept: */*", "x-extra: 1"});
    c.read();
    c.send("/api/info");
    c.read();
    RawClient other(server.port());
    other.send(fileTarget(u"tf"_s, u"TeslaCam/Saved Clips/a&b=c.mp4"_s), {token()});
    other.read();

    const QList<HotspotRequest> j = server.journal();
    ASSERT_EQ(j.size(), 3);
    ASSERT_EQ(spy.size(), 3);
    EXPECT_EQ(j[0].method, "GET");
    EXPECT_EQ(j[0].target, "/api/filelist?source=usb&page=-16&x=a%2Fb");
    EXPECT_EQ(j[0].path, u"/api/filelist"_s);
    EXPECT_EQ(j[0].query, (HotspotQueryList{{u"source"_s, u"usb"_s}, {u"page"_s, u"-16"_s}, {u"x"_s, u"a/b"_s}}));
    // Names keep their spelling and order as sent; only the lookup through header() ignores case.
    const HotspotHeaderList expectedHeaders{
        {"Host", "127.0.0.1"}, {"X-Local-Token", "wrong"}, {"Accept", "*/*"}, {"x-extra", "1"}};
    EXPECT_EQ(j[0].headers, expectedHeaders);
    EXPECT_EQ(j[0].header("x-local-token"), QByteArray("wrong"));
    EXPECT_EQ(j[0].connectionId, j[1].connectionId);
    EXPECT_NE(j[1].connectionId, j[2].connectionId);
    EXPECT_EQ(j[2].queryValue(u"path"_s), u"TeslaCam/Saved Clips/a&b=c.mp4"_s);
    EXPECT_LT(j[0].seq, j[1].seq);
    EXPECT_GT(j[0].receivedAtMs, 0);
    EXPECT_EQ(spy.at(2).at(0).value<HotspotRequest>().seq, j[2].seq);

    server.clearJournal();
    c.send("/api/info");
    c.read();
    ASSERT_EQ(server.journal().size(), 1);
    // Clearing empties the list but does not restart the numbering, so a sequence number taken
    // before a clear can still be compared with later ones.
    EXPECT_EQ(server.journal().front().seq, j[2].seq + 1);
}

TEST_F(HotspotServerTest, PipelinedRequestsAreAnsweredInOrder) {
    // Small chunks spread an answer over many writes: the 7217 bytes from offset 300000 take
    // eight. The later requests can then arrive while the first answer is still being written, and
    // must not mix with it.
    server.setChunkSize(1000);
    RawClient c(server.port());
    c.send(fileTarget(), {token(), "Range: bytes=300000-"});
    c.send("/api/info");
    // Asks the server to close after this answer; the two before it must leave the connection
    // open.
    c.send(fileTarget(), {token(), "Connection: close"});
    const RawResponse a = c.read();
    const RawResponse b = c.read();
    const RawResponse d = c.read();
    EXPECT_EQ(a.status, 206);
    EXPECT_TRUE(a.body == content.mid(300000));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.json().value(u"uid"_s).toString(), kHotspotServerUid);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body.size(), content.size());
    EXPECT_TRUE(c.waitClosed());
}

// Runs the resume through Qt's own HTTP client, so the answers are also checked by a strict,
// independent parser and not only by RawClient.
TEST_F(HotspotServerTest, QtClientResumesADownload) {
    server.setChunkDelayMs(1);
    server.setChunkSize(32 * 1024);
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(server.baseUrl() + QString::fromLatin1(fileTarget())));
    req.setRawHeader("X-Local-Token", kCode.toUtf8());
    req.setRawHeader("Range", "bytes=4096-");
    QNetworkReply *reply = nam.get(req);
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10000));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
    EXPECT_EQ(reply->rawHeader("content-range"),
              "bytes 4096-" + QByteArray::number(content.size() - 1) + '/' + QByteArray::number(content.size()));
    EXPECT_TRUE(reply->readAll() == content.mid(4096));
    reply->deleteLater();
}

// Both transports of one device: what the hotspot answers is what the
// device publishes on up/filelist for the same page (the request id aside,
// which only the MQTT request carries).
TEST(HotspotServerWorld, ListsWhatTheDevicePublishesOverMqtt) {
    RAVO_REQUIRE_MOSQUITTO();
    DeviceWorld world;
    QString error;
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    QList<SimFile> files;
    for (int i = 0; i < 7; ++i)
        files.append(SimFile{u"TeslaCam/SavedClips/2026-12-14_0%1-00-00/front.mp4"_s.arg(i), 100 * i, i % 2 ? 2 : 1,
                             u"2026-12-14 0%1"_s.arg(i / 3)});
    world.setFiles(u"tf"_s, files);
    // Seven files at three per page give pages 0 to 2 with 3, 3 and 1 files. Page 3 in the list
    // below is past the end and must still match on both transports.
    world.setPageSize(3);
    ASSERT_TRUE(world.hotspot().isListening());
    EXPECT_EQ(world.hotspot().host(), u"127.0.0.1"_s);

    RawClient c(world.hotspot().port());
    for (const int page : {0, 1, 2, 3, -2, -3, -4, -5, -16, -18, -19}) {
        SCOPED_TRACE(page);
        FilelistRequest req;
        req.reqId = u"000a-test_tf"_s;
        req.source = u"tf"_s;
        req.page = page;
        // Empties the list of sent messages, so the size check below sees this page's reply alone.
        world.device().clearSent();
        ASSERT_TRUE(world.device().publishFilelistReply(req));
        ASSERT_EQ(world.device().sent().size(), 1);
        QJsonObject overMqtt = world.device().sent().front().json();
        // take() checks the id and removes it, so that the remaining objects can be compared as a
        // whole. On the hotspot side the same call finds no id and yields an empty string.
        EXPECT_EQ(overMqtt.take(u"req_id"_s).toString(), req.reqId);

        c.send("/api/filelist?source=tf&page=" + QByteArray::number(page),
               {"X-Local-Token: " + world.pairCode().toUtf8()});
        const RawResponse r = c.read();
        ASSERT_EQ(r.status, 200);
        QJsonObject overHotspot = r.json();
        EXPECT_EQ(overHotspot.take(u"req_id"_s).toString(), QString());
        EXPECT_EQ(overHotspot, overMqtt);
    }
}

}  // namespace
