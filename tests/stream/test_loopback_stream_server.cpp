// The loopback helper on real sockets: what reaches the handler, and what is
// answered before it.

#include "stream/loopback_stream_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Both fields change as Qt delivers events; the tests wait for ended, set once the connection has
// closed, before they read received.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    bool ended = false;
    explicit Client(quint16 port) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { ended = true; });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }
};

class LoopbackStreamServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.listen();
        // The handler keeps a copy, so an empty seen means that no request got through. It must
        // also answer, since the tests wait for the connection to end.
        server.onRequest = [this](const LoopbackStreamRequest &r) {
            seen = r;
            LoopbackStreamServer::answer(r.socket, 200);
        };
    }
    LoopbackStreamServer server;
    std::optional<LoopbackStreamRequest> seen;
};

TEST_F(LoopbackStreamServerTest, ListensOnLoopbackWithAnUnguessableTokenInItsUrl) {
    EXPECT_TRUE(server.isListening());
    EXPECT_GT(server.port(), 0);
    const QUrl url(server.urlFor(u"/clip.flv"_s));
    EXPECT_EQ(url.host(), u"127.0.0.1"_s);
    EXPECT_EQ(url.path(), u"/clip.flv"_s);
    EXPECT_EQ(QUrlQuery(url).queryItemValue(u"t"_s), server.token());
    EXPECT_GE(server.token().size(), 32);
    // This server never listens, so its token is compared as it stands straight after
    // construction.
    LoopbackStreamServer other;
    EXPECT_NE(other.token(), server.token());
}

TEST_F(LoopbackStreamServerTest, AHeadInPiecesReachesTheHandlerParsed) {
    Client c(server.port());
    // Bytes written before the connection is up are only buffered and would leave in one go, which
    // would undo the splitting below.
    ASSERT_TRUE(waitUntil([&] { return c.socket.state() == QAbstractSocket::ConnectedState; }, 10000));
    const QByteArray head = "GET /live.flv?t=" + server.token().toUtf8() +
                            "&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData: 1\r\n\r\n";
    // Steps of seven bytes cut through the request line and the header names, beginning with "GET
    // /li"; running the event loop between writes lets the server meet an unfinished head.
    for (qsizetype i = 0; i < head.size(); i += 7) {
        c.socket.write(head.mid(i, 7));
        c.socket.flush();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(waitUntil([&] { return c.ended; }, 10000)) << seen.has_value() << " " << c.received.toStdString();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->path, "/live.flv");
    EXPECT_EQ(seen->query.queryItemValue(u"x"_s), u"1"_s);
    EXPECT_EQ(seen->header("icy-metadata"), std::optional<QByteArray>("1"));
    EXPECT_TRUE(c.received.startsWith("HTTP/1.1 200 OK\r\n"));
}

struct Refused {
    const char *name;
    QByteArray head;  // %T: the token
    const char *statusLine;
};

class LoopbackStreamServerRefusalTest : public LoopbackStreamServerTest,
                                        public ::testing::WithParamInterface<Refused> {};

TEST_P(LoopbackStreamServerRefusalTest, NeverReachesTheHandler) {
    Client c(server.port());
    // The token exists only once the fixture has built its server, so the placeholder is filled in
    // here and not in the table.
    QByteArray head = GetParam().head;
    head.replace("%T", server.token().toUtf8());
    c.socket.write(head);
    ASSERT_TRUE(waitUntil([&] { return c.ended; }, 10000));
    EXPECT_FALSE(seen.has_value());
    EXPECT_TRUE(c.received.startsWith(GetParam().statusLine)) << c.received.toStdString();
}

// A readable request that may not be served gets 404, even with the right token when an origin
// header is present; text that is not HTTP, or an overlong head, gets 400. HeadTooLong has no
// closing blank line, so the server must refuse it without waiting for one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackStreamServerRefusalTest,
    ::testing::Values(
        Refused{"NoToken", "GET /live.flv HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        Refused{"EmptyToken", "GET /live.flv?t= HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        Refused{"TokenWithATail", "GET /live.flv?t=%Tx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        Refused{"Origin", "GET /live.flv?t=%T HTTP/1.1\r\norigin: http://127.0.0.1\r\n\r\n", "HTTP/1.1 404 "},
        Refused{"NotHttp", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
        Refused{"HeadTooLong", "GET /live.flv?t=%T HTTP/1.1\r\nX: " + QByteArray(20000, 'a'), "HTTP/1.1 400 "}),
    [](const auto &info) { return std::string(info.param.name); });

// A size line is the chunk's length in hex, so 4096 bytes give 1000; a zero-length chunk and an
// empty line end the body.
TEST(LoopbackStreamServerChunks, SizeLinesAreLowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(LoopbackStreamServer::chunkSizeLine(13), "d\r\n");
    EXPECT_EQ(LoopbackStreamServer::chunkSizeLine(4096), "1000\r\n");
    EXPECT_EQ(LoopbackStreamServer::chunkSizeLine(0xABCDEF), "abcdef\r\n");
    EXPECT_EQ(LoopbackStreamServer::chunkEnd(), "0\r\n\r\n");
    const QByteArray head = LoopbackStreamServer::chunkedHead("video/x-flv", {{"cache-control", "no-cache"}});
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-type: video/x-flv\r\ncache-control: no-cache\r\n"
                    "transfer-encoding: chunked\r\n\r\n");
}

}  // namespace
