// The stand-in's own HTTP/1.1 request parser and answer writer.
#include "http_wire.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

TEST(CloudSimHttpWire, ParsesRequestsArrivingInPieces) {
    // No separator stands between "hello" and the following GET, so only Content-Length: 5 tells
    // the parser where the first body ends.
    const QByteArray wire =
        "POST /api/app/x%20y?a=1&b=%E4%B8%AD&c=a+b&=v&d HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Content-Length: 5\r\n"
        "X-Dup: one\r\n"
        "X-Dup: two\r\n"
        "\r\n"
        "hello"
        "GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n";
    // Fed one byte at a time, the parser yields the two requests in order and
    // nothing before each is complete.
    RequestParser parser;
    QByteArray buffer;
    QList<HttpRequest> requests;
    for (char ch : wire) {
        // The buffer is shared with the parser: a completed request is taken out of it, which is
        // why it is empty after the second one. One parser has to serve both requests, so it must
        // be ready for a new one after each Complete.
        buffer += ch;
        HttpRequest r;
        const auto result = parser.parse(buffer, r);
        ASSERT_NE(result, RequestParser::Result::Error);
        if (result == RequestParser::Result::Complete) requests.append(r);
    }
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(buffer.isEmpty());

    const HttpRequest &post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, QStringLiteral("/api/app/x y"));
    // Pairs keep their order. %E4%B8%AD is three UTF-8 bytes and decodes to one character, while
    // "+" stays a plus and does not become a space. "=v" has an empty key, "d" an empty value.
    const QueryList query{
        {u"a"_s, u"1"_s}, {u"b"_s, QStringLiteral("中")}, {u"c"_s, u"a+b"_s}, {QString(), u"v"_s}, {u"d"_s, QString()}};
    EXPECT_EQ(post.query, query);
    EXPECT_EQ(post.body, "hello");
    // Lookup ignores case and gives the first of two equal names. Both X-Dup lines are still kept,
    // which makes the count below 4: Host, Content-Length and two X-Dup.
    EXPECT_EQ(post.header("x-dup").value_or("-"), "one");
    EXPECT_EQ(post.headers.size(), 4);
    EXPECT_FALSE(post.wantsClose());

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(requests[1].body.isEmpty());
    EXPECT_TRUE(requests[1].wantsClose());
}

TEST(CloudSimHttpWire, RefusesMalformedRequests) {
    struct Case {
        const char *name;
        QByteArray wire;
        int status;
    };
    const Case cases[] = {
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", 413},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"two words in the request line", "GET /\r\n\r\n", 400},
        {"target not a path", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/1.7\r\n\r\n", 505},
        {"endless header", "GET / HTTP/1.1\r\nX: " + QByteArray(RequestParser::maxHeaderBytes + 10, 'a'), 431},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser;
        QByteArray buffer = c.wire;
        HttpRequest r;
        // The last case has no blank line to end its header. The size limit must refuse it, or the
        // parser would wait for more bytes for ever.
        EXPECT_EQ(parser.parse(buffer, r), RequestParser::Result::Error);
        EXPECT_EQ(parser.errorStatus(), c.status);
    }
}

TEST(CloudSimHttpWire, KeepAliveFollowsVersionAndConnectionHeader) {
    struct Case {
        QByteArray wire;
        bool close;
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay open. The
    // value "Close" shows that case does not matter.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire.toStdString());
        RequestParser parser;
        QByteArray buffer = c.wire;
        HttpRequest r;
        ASSERT_EQ(parser.parse(buffer, r), RequestParser::Result::Complete);
        EXPECT_EQ(r.wantsClose(), c.close);
    }
}

TEST(CloudSimHttpWire, EnvelopePutsCodeAndMessageFirst) {
    // The fields given as b, a come out as a, b, and their own code 7 and message lose to the
    // arguments.
    const HttpResponse r = HttpResponse::envelope(
        403, 1001, QStringLiteral("登录已失效"),
        {{u"b"_s, 1}, {u"a"_s, QJsonArray{u"x"_s}}, {u"code"_s, 7}, {u"message"_s, u"ignored"_s}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(QString::fromUtf8(r.body), QStringLiteral(R"({"code":1001,"message":"登录已失效","a":["x"],"b":1})"));

    // Content-Length counts UTF-8 bytes, not characters: the five Chinese characters take fifteen.
    EXPECT_EQ(serializeResponse(r, true),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(r.body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + r.body);
    // With the third argument true the answer ends at the blank line, without its body.
    EXPECT_TRUE(serializeResponse(r, false, true).endsWith("Connection: close\r\n\r\n"));
}

}  // namespace
