// Addresses, headers, reply checks and the shared clients of the cloud
// client, without a cloud: replies are given as values or served by a small
// plain-HTTP server on loopback.
#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "core/transfer_errors.h"
#include "hub/device_storage_api.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks how the cloud client builds addresses, attaches the bearer token, turns replies into
// objects or exceptions, and keeps its shared network clients. Most tests walk a table of rows
// against process-wide settings, which this fixture resets before and after each test. Sends are
// coroutines: a test either runs one to its end with runTask, or starts it detached, steers a
// loopback server and a fake clock, and waits for the recorded outcome. A derived fixture points
// the same settings at a TLS simulator. Addresses are read from the settings at call time, so
// hosts, session and trust must be set before a URL or request is built.
class CloudHttpTest : public ::testing::Test {
protected:
    // Session, failover and client state are static and would leak from one test into the next.
    // The two hosts differ in name and in port, so a URL shows which one it was built for; 8443
    // also has to appear in the text, while 443 is the https default.
    void SetUp() override {
        L10n::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        DeviceStorageApi::resetForTests();
        Prefs::setString(QString::fromLatin1(CloudHttp::kPrimaryHostKey), u"primary.test"_s);
        Prefs::setInt(QString::fromLatin1(CloudHttp::kPrimaryPortKey), 443);
        Prefs::setString(QString::fromLatin1(CloudHttp::kBackupHostKey), u"backup.test"_s);
        Prefs::setInt(QString::fromLatin1(CloudHttp::kBackupPortKey), 8443);
    }
    // LogMask is reset only here, after the test has had its tokens masked. The final pump gives
    // events queued during the resets a turn while the temporary home still exists.
    void TearDown() override {
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        DeviceStorageApi::resetForTests();
        L10n::resetForTests();
        LogMask::resetForTests();
        pumpEvents(0);
    }
    // Only the token matters to these tests. An empty token means signed out with a session object
    // still present, which is a different state from setCurrent(std::nullopt).
    static void signIn(const QString &token) {
        AppAuthApi::setCurrent(AppUserSession(token, u"13800000000"_s, u"U"_s, u"user"_s, {}, AppMembership::defaults()));
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it is there for each
    // Prefs write the fixture makes.
    TempHome home;
};

// ---- Addresses ----

TEST_F(CloudHttpTest, HostSettingsOverrideTheBuildDefaults) {
    // SetUp has stored all four keys, so they must go before the built-in defaults can show.
    for (const char *k : {CloudHttp::kPrimaryHostKey, CloudHttp::kPrimaryPortKey, CloudHttp::kBackupHostKey,
                          CloudHttp::kBackupPortKey})
        Prefs::remove(QString::fromLatin1(k));
    EXPECT_EQ(CloudHttp::primary(), (CloudEndpoint{u"api.veyra.invalid"_s, 443}));
    EXPECT_EQ(CloudHttp::backup(), (CloudEndpoint{u"api-backup.veyra.invalid"_s, 443}));
    // The default port is left out of the address text, whereas 9443 below has to appear in it.
    EXPECT_EQ(buildAppLoginUri().toString(), u"https://api.veyra.invalid/api/app/login"_s);

    // The blanks around the host are expected to be trimmed. The backup host stays unset, so only
    // its port setting is put to the test.
    Prefs::setString(QString::fromLatin1(CloudHttp::kPrimaryHostKey), u" cloud.example "_s);
    Prefs::setInt(QString::fromLatin1(CloudHttp::kPrimaryPortKey), 9443);
    Prefs::setInt(QString::fromLatin1(CloudHttp::kBackupPortKey), 70000);  // out of range: the default stands
    // Nothing is reset between the two rounds, so this also shows that changed settings count from
    // the next call on.
    EXPECT_EQ(CloudHttp::primary(), (CloudEndpoint{u"cloud.example"_s, 9443}));
    EXPECT_EQ(CloudHttp::backup(), (CloudEndpoint{u"api-backup.veyra.invalid"_s, 443}));
    EXPECT_EQ(buildAppLoginUri().toString(), u"https://cloud.example:9443/api/app/login"_s);
    EXPECT_TRUE(CloudHttp::caBundlePath().isEmpty());
}

// The table runs twice, first on the primary host and then on the backup. The order matters,
// because nothing in the loop switches back; TearDown does that.
TEST_F(CloudHttpTest, BuildersNameTheirPathOnTheCurrentHost) {
    struct Row {
        std::function<QUrl()> build;
        QString path;
        QString query;
    };
    // The device list is the one builder here with a fixed query; the empty query in the other
    // rows is checked too, so a stray parameter would fail.
    const QList<Row> rows = {
        {[] { return buildAppApiUri(u"/api/app/x/y"_s); }, u"/api/app/x/y"_s, {}},
        {buildAppLoginUri, u"/api/app/login"_s, {}},
        {buildAppRegisterUri, u"/api/app/user/register"_s, {}},
        {buildAppRegisterVerifyDeviceUri, u"/api/app/register/verify-device"_s, {}},
        {buildAppUserProfileUri, u"/api/app/user/profile"_s, {}},
        {buildAppUserDisplayNameUri, u"/api/app/user/display-name"_s, {}},
        {buildAppUserChangePhoneUri, u"/api/app/user/change-phone"_s, {}},
        {buildAppChangePasswordUri, u"/api/app/user/change-password"_s, {}},
        {buildAppDeleteAccountUri, u"/api/app/user/delete-account"_s, {}},
        {buildAppDeviceListUri, u"/api/app/device/list"_s, u"scope=bound"_s},
        {buildAppDeviceBindUri, u"/api/app/device/bind"_s, {}},
        {buildAppDeviceUnbindUri, u"/api/app/device/unbind"_s, {}},
        {buildAppDevicePasswordUri, u"/api/app/device/password"_s, {}},
    };
    for (bool backup : {false, true}) {
        // The first pass makes no switch, so it also shows that the primary host is in use after a
        // reset.
        if (backup) AppServerFailover::instance().switchTo(true, u"test"_s);
        EXPECT_EQ(appServerHost(), backup ? u"backup.test"_s : u"primary.test"_s);
        for (const Row &row : rows) {
            const QUrl url = row.build();
            SCOPED_TRACE(row.path.toStdString());
            EXPECT_EQ(url.scheme(), u"https"_s);
            EXPECT_EQ(url.host(), backup ? u"backup.test"_s : u"primary.test"_s);
            // The argument is what port() returns when the URL names none, so the primary row
            // passes whether or not 443 is written out.
            EXPECT_EQ(url.port(443), backup ? 8443 : 443);
            EXPECT_EQ(url.path(), row.path);
            EXPECT_EQ(url.query(QUrl::FullyEncoded), row.query);
            EXPECT_TRUE(CloudHttp::isCloudUrl(url));
        }
    }
}

// The builder takes note before uid, but the query has uid first. A missing value and an empty one
// are treated alike: the parameter is left out.
TEST_F(CloudHttpTest, LogUploadQueryHoldsUidThenNoteOnlyWhenGiven) {
    struct Row {
        std::optional<QString> note, uid;
        QString query;
    };
    const QList<Row> rows = {
        {std::nullopt, std::nullopt, {}},
        {u""_s, u""_s, {}},
        {u"remote"_s, u""_s, u"note=remote"_s},
        {u""_s, u"A"_s, u"uid=A"_s},
        {u"remote"_s, u"A"_s, u"uid=A&note=remote"_s},
        // Delimiters inside a value stay inside it.
        {u"a+b&c=d 中"_s, u"A"_s, u"uid=A&note=a%2Bb%26c%3Dd%20%E4%B8%AD"_s},
    };
    // In the last row the plus becomes %2B, the ampersand %26, the equals sign %3D, the blank %20
    // and the Chinese character its three UTF-8 bytes. A bare ampersand would end the note early
    // and start a new parameter.
    for (const Row &row : rows) {
        const QUrl url = buildAppLogUploadUri(row.note, row.uid);
        EXPECT_EQ(url.path(), u"/api/app/log/upload"_s);
        EXPECT_EQ(url.query(QUrl::FullyEncoded), row.query) << row.query.toStdString();
        // hasQuery() is true even for a lone question mark, so this also rules out an address that
        // ends in one.
        EXPECT_EQ(url.hasQuery(), !row.query.isEmpty());
    }
}

TEST_F(CloudHttpTest, UriKeepsQueryOrderAndEncodesOutsideValuesIntoThePath) {
    // With z before a, a container that sorts its keys would show up as a changed order.
    const QUrl url = DeviceStorageApi::_uri(u"/api/app/media/list"_s, {{u"z"_s, u"1"_s}, {u"a"_s, u"2"_s}});
    EXPECT_EQ(url.toString(QUrl::FullyEncoded), u"https://primary.test/api/app/media/list?z=1&a=2"_s);

    // A device number or id from outside is one path segment, whatever it holds.
    const QString id = u"../a/b?c#d%e f"_s;
    // The id has to be encoded before it is joined to the path. Joined raw, its slashes would add
    // segments, its question mark would start a query and its hash a fragment.
    const QUrl withId = DeviceStorageApi::_uri(u"/api/app/device/"_s + CloudHttp::pathSegment(id) + u"/info"_s);
    // Compared in encoded form, because the decoded path would show %2F as a plain slash and hide
    // the difference. The two leading dots may stay: with %2F after them they are no
    // parent-directory segment.
    EXPECT_EQ(withId.path(QUrl::FullyEncoded), u"/api/app/device/..%2Fa%2Fb%3Fc%23d%25e%20f/info"_s);
    EXPECT_FALSE(withId.hasQuery());
    EXPECT_FALSE(withId.hasFragment());
}

// A path without a scheme is put on the current cloud host and gets the token when there is one,
// its plus written as %2B. A question mark in such a path is kept as part of the path, as %3F. An
// address with its own scheme and host comes back unchanged, signed in or not.
TEST_F(CloudHttpTest, AbsoluteUriAddsTheTokenOnlyToCloudPaths) {
    struct Row {
        QString url;
        bool signedIn;
        QString expected;
    };
    const QList<Row> rows = {
        {u"/m/1.mp4"_s, true, u"https://primary.test/m/1.mp4?user_token=T0k%2Bn"_s},
        {u"/m/1.mp4"_s, false, u"https://primary.test/m/1.mp4"_s},
        {u"/m/1.mp4?x=1"_s, false, u"https://primary.test/m/1.mp4%3Fx=1"_s},
        {u"/m/1.mp4?x=1"_s, true, u"https://primary.test/m/1.mp4%3Fx=1?user_token=T0k%2Bn"_s},
        {u"http://cdn.example.com/a.mp4?s=1"_s, true, u"http://cdn.example.com/a.mp4?s=1"_s},
        {u"https://cdn.example.com/a.mp4"_s, true, u"https://cdn.example.com/a.mp4"_s},
    };
    for (const Row &row : rows) {
        // Each row sets the session anew, so the result does not depend on the row before it.
        if (row.signedIn) signIn(u"T0k+n"_s);
        else signIn(QString());
        EXPECT_EQ(DeviceStorageApi::absoluteUri(row.url).toString(QUrl::FullyEncoded), row.expected)
            << row.url.toStdString() << " signedIn=" << row.signedIn;
    }
    // No session at all must give the same address as a session with an empty token.
    AppAuthApi::setCurrent(std::nullopt);
    EXPECT_EQ(DeviceStorageApi::absoluteUri(u"/m/1.mp4"_s).toString(), u"https://primary.test/m/1.mp4"_s);
}

// ---- Headers ----

TEST_F(CloudHttpTest, AuthHeadersCarryTheBearerOnlyWhileSignedIn) {
    // The four combinations give zero to two headers. The size check catches an extra header that
    // the lookups by name would miss.
    for (bool json : {false, true}) {
        for (const QString &token : {QString(), u"tok-123456"_s}) {
            signIn(token);
            const QMap<QString, QString> h = DeviceStorageApi::_authHeaders(json);
            EXPECT_EQ(h.value(u"Content-Type"_s), json ? u"application/json"_s : QString());
            EXPECT_EQ(h.contains(u"Content-Type"_s), json);
            // value() gives a null string for a missing key, and that compares equal to the empty
            // one, so one line covers both cases.
            EXPECT_EQ(h.value(u"Authorization"_s), token.isEmpty() ? QString() : u"Bearer "_s + token);
            EXPECT_EQ(h.size(), int(json) + int(!token.isEmpty()));
        }
    }
}

TEST_F(CloudHttpTest, AuthorizationGoesOnlyToCloudHostsOverHttps) {
    signIn(u"tok-123456"_s);
    // One header map, bearer included, is used for all rows. The decision to drop the bearer
    // therefore lies in _request, which looks at the URL.
    const auto headers = DeviceStorageApi::_authHeaders(true);
    struct Row {
        QString url;
        bool gets;
    };
    // Scheme, host and port must match one configured endpoint together. Letter case in the host
    // makes no difference and a written :443 equals a missing port, but a host that merely begins
    // with the cloud's name is refused.
    const QList<Row> rows = {
        {u"https://primary.test/api/app/x"_s, true},
        {u"https://PRIMARY.test:443/api/app/x"_s, true},
        {u"https://backup.test:8443/api/app/x"_s, true},
        {u"https://backup.test/api/app/x"_s, false},   // wrong port
        {u"http://primary.test/api/app/x"_s, false},   // not https
        {u"https://primary.test.evil/x"_s, false},
        {u"https://cdn.example.com/a.mp4"_s, false},
    };
    for (const Row &row : rows) {
        const QNetworkRequest r = DeviceStorageApi::_request(QUrl(row.url), headers);
        // Only the bearer depends on the address; Content-Type has to survive in each row.
        EXPECT_EQ(r.hasRawHeader("Authorization"), row.gets) << row.url.toStdString();
        EXPECT_EQ(r.rawHeader("Content-Type"), "application/json");
    }
    // The token never reaches a log line, in a header or in a URL.
    const QString line = LogMask::apply(u"GET https://cdn.example.com/x token tok-123456 Bearer tok-123456"_s);
    EXPECT_FALSE(line.contains(u"tok-123456"_s)) << line.toStdString();
}

// ---- Reply check ----

struct DecodeRow {
    int status;
    QByteArray contentType;
    QByteArray body;
    // What _decode is expected to do: ok returns the object, busy throws DeviceBusyException,
    // format throws ReplyFormatError, and plain throws a HubException that is not the busy one.
    enum Kind { ok, plain, busy, format } kind;
    // Left empty for ok and format, where the tests compare no fixed text.
    QString text;  // plain: the message; busy: the message
};

// The decode rules apply to any complete reply: this table gives replies as
// values; the cloud simulator suite runs the same rules over HTTPS.
TEST_F(CloudHttpTest, DecodeFollowsTheEnvelopeRules) {
    const QByteArray utf8 = "application/json; charset=utf-8";
    // A numeric code is cut to a whole number: 0.9 counts as 0 and succeeds, 1409.5 counts as
    // 1409. That code means busy only with an error status; under 200 it is a plain failure. A
    // missing or null code reads as -1. An empty message is kept under 200, but under an error
    // status it gives way to a fixed text such as HTTP 502. A body that is not JSON is a format
    // error under 200 and just the status text under 500.
    const QList<DecodeRow> rows = {
        {200, utf8, R"({"code":0,"items":[1]})", DecodeRow::ok, {}},
        {201, utf8, R"({"code":0.9})", DecodeRow::ok, {}},
        {200, utf8, R"({"code":1409,"message":"x"})", DecodeRow::plain, u"x"_s},
        {200, utf8, R"({"code":7})", DecodeRow::plain, u"服务端返回错误 code=7"_s},
        {200, utf8, R"({"code":7,"message":null})", DecodeRow::plain, u"服务端返回错误 code=7"_s},
        {200, utf8, R"({"code":7,"message":""})", DecodeRow::plain, u""_s},
        {200, utf8, R"({"code":7,"message":12})", DecodeRow::plain, u"12"_s},
        {200, utf8, R"({"message":"m"})", DecodeRow::plain, u"m"_s},
        {200, utf8, R"({})", DecodeRow::plain, u"服务端返回错误 code=-1"_s},
        {200, utf8, R"({"code":null})", DecodeRow::plain, u"服务端返回错误 code=-1"_s},
        {200, utf8, R"({"code":"0"})", DecodeRow::plain, u"服务端返回错误 code=0"_s},
        {200, utf8, R"([1,2])", DecodeRow::plain, u"服务端返回格式错误"_s},
        {200, utf8, R"("text")", DecodeRow::plain, u"服务端返回格式错误"_s},
        {200, utf8, "<html>oops</html>", DecodeRow::format, {}},
        {200, utf8, "", DecodeRow::format, {}},
        {409, utf8, R"({"code":1409,"message":""})", DecodeRow::busy, u"设备正被另一台终端占用"_s},
        {409, utf8, R"({"code":1409})", DecodeRow::busy, u"设备正被另一台终端占用"_s},
        {409, utf8, R"({"code":1409,"message":"busy"})", DecodeRow::busy, u"busy"_s},
        {500, utf8, R"({"code":1409.5,"message":"busy"})", DecodeRow::busy, u"busy"_s},
        {409, utf8, R"({"code":5,"message":"conflict"})", DecodeRow::plain, u"conflict"_s},
        {403, utf8, R"({"message":"denied"})", DecodeRow::plain, u"denied"_s},
        {500, utf8, "not json", DecodeRow::plain, u"HTTP 500"_s},
        {502, utf8, R"({"code":9,"message":""})", DecodeRow::plain, u"HTTP 502"_s},
        {503, utf8, R"([{"message":"m"}])", DecodeRow::plain, u"HTTP 503"_s},
        {404, "text/html", "<html><body>Not Found</body></html>", DecodeRow::plain,
         u"服务器未部署对应接口，请先更新并重启 server/app"_s},
        {404, utf8, R"({"code":404,"message":"no such device"})", DecodeRow::plain, u"no such device"_s},
        // The charset of Content-Type decides how the body becomes text;
        // without one it is ISO-8859-1.
        {400, utf8, R"({"code":1,"message":"设备离线"})", DecodeRow::plain, u"设备离线"_s},
        {400, "application/json", R"({"code":1,"message":"设备离线"})", DecodeRow::plain,
         QString::fromLatin1(QByteArray("设备离线"))},
        {400, "application/json; charset=\"UTF-8\"", R"({"code":1,"message":"设备离线"})", DecodeRow::plain,
         u"设备离线"_s},
        {400, "application/json;charset=iso-8859-1", "{\"code\":1,\"message\":\"caf\xe9\"}", DecodeRow::plain,
         u"café"_s},
    };
    for (const DecodeRow &row : rows) {
        CloudReply reply;
        reply.status = row.status;
        // The name is stored in lower case here, and _decode has to find the charset under it.
        reply.headers.append({"content-type", row.contentType});
        reply.body = row.body;
        SCOPED_TRACE(QString(u"%1 %2"_s).arg(row.status).arg(QString::fromUtf8(row.body)).toStdString());
        // DeviceBusyException is itself a HubException, so its handler must come first; the other
        // way round, busy replies would be counted as plain. An exception of another type leaves
        // the test and fails it.
        try {
            const QJsonObject o = DeviceStorageApi::_decode(reply);
            EXPECT_EQ(row.kind, DecodeRow::ok);
            // Success returns the whole envelope, code included, not just the payload.
            EXPECT_EQ(o, QJsonDocument::fromJson(row.body).object());
        } catch (const DeviceBusyException &e) {
            EXPECT_EQ(row.kind, DecodeRow::busy);
            EXPECT_EQ(e.message(), row.text);
        } catch (const HubException &e) {
            EXPECT_EQ(row.kind, DecodeRow::plain);
            EXPECT_EQ(e.hubMessage(), row.text);
            // hubMessage() is the bare text and message() adds the prefix. A busy exception's
            // message() has no prefix, as the handler above shows.
            EXPECT_EQ(e.message(), u"Exception: "_s + row.text);
        } catch (const ReplyFormatError &e) {
            EXPECT_EQ(row.kind, DecodeRow::format);
            EXPECT_FALSE(e.message().isEmpty());
        }
    }
}

TEST_F(CloudHttpTest, DecodeTextsFollowTheLanguage) {
    // The language has to be set before _decode runs, since the fallback texts are checked in
    // whatever language is current then.
    L10n::setLanguage(AppLanguage::en);
    CloudReply reply;
    reply.status = 409;
    // The reply has no Content-Type here. The body is plain ASCII, so the ISO-8859-1 fallback
    // reads it the same as UTF-8 would.
    reply.body = R"({"code":1409})";
    try {
        DeviceStorageApi::_decode(reply);
        // FAIL returns from the test body, so the second half runs only if the first one threw.
        FAIL() << "no failure";
    } catch (const DeviceBusyException &e) {
        EXPECT_EQ(e.message(), u"The device is in use by another terminal"_s);
    }
    reply.status = 200;
    reply.body = "[]";
    try {
        DeviceStorageApi::_decode(reply);
        FAIL() << "no failure";
    } catch (const HubException &e) {
        EXPECT_EQ(e.message(), u"Exception: The server sent a reply in an unexpected format"_s);
    }
}

TEST_F(CloudHttpTest, TransferFailuresShowTheirTexts) {
    struct Row {
        // A function rather than a ready exception, so that each one is built after the loop has
        // set the language, and built anew for each language.
        std::function<void()> raise;
        QString zh, en;
    };
    const QList<Row> rows = {
        {[] { throw DownloadCancelledException(); }, u"下载已取消"_s, u"Download cancelled"_s},
        {[] { throw DownloadHttpException(416, u"range"_s); }, u"Exception: 下载失败 HTTP 416"_s,
         u"Exception: Download failed HTTP 416"_s},
        {[] { throw HotspotBusy(); }, u"设备还在收尾上一条连接(503)"_s,
         u"The device is still closing its previous connection (503)"_s},
        {[] { throw HotspotTruncated(100, 2048); }, u"下载不完整:收到 100/约 2048 字节"_s,
         u"Download incomplete: received 100 of about 2048 bytes"_s},
        {[] { throw RestartPushStale::shared(); }, u"restartPush stale (P2P live active or caller gone)"_s,
         u"restartPush stale (P2P live active or caller gone)"_s},
        {[] { throw DeviceBusyException(u"busy"_s); }, u"busy"_s, u"busy"_s},
    };
    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::en}) {
        L10n::setLanguage(language);
        for (const Row &row : rows) {
            try {
                row.raise();
                FAIL();
            } catch (const HubException &e) {
                // Catching by the base class also proves that each of these types is a
                // HubException; one that was not would escape the loop.
                EXPECT_EQ(e.message(), language == AppLanguage::en ? row.en : row.zh);
            }
        }
    }
    try {
        throw DownloadHttpException(503, u"body"_s);
    } catch (const DownloadHttpException &e) {
        // The status and body stay readable on the exception, though the message shown to the user
        // names only the status.
        EXPECT_EQ(e.statusCode(), 503);
        EXPECT_EQ(e.body(), u"body"_s);
    }
    DownloadCancelToken token;
    EXPECT_FALSE(token.cancelled);
}

// ---- Shared clients ----

TEST_F(CloudHttpTest, ClientIsRenewedAfterMoreThanTwentyIdleSeconds) {
    // Installed before the first client is fetched, so that the time of last use and the later
    // checks come from the same clock.
    FakeClock clock;
    struct Step {
        qint64 advanceMs;
        bool same;
    };
    // Each advance counts from the fetch before it, because a fetch restarts the idle time. After
    // 19,000 and then 20,000 ms the client is still the same, though 39 seconds have passed in
    // all. The limit itself is allowed: 20,000 keeps the client and 20,001 replaces it.
    const QList<Step> steps = {{0, true}, {19'000, true}, {20'000, true}, {20'001, false}, {1, true}, {21'000, false}};
    for (auto get : {&DeviceStorageApi::_client, &DeviceStorageApi::_pingClient}) {
        QNetworkAccessManager *previous = get();
        for (const Step &s : steps) {
            clock.advance(s.advanceMs);
            QNetworkAccessManager *now = get();
            // The old pointer is only compared, not followed, because a replaced client may
            // already have been deleted.
            EXPECT_EQ(now == previous, s.same) << s.advanceMs;
            previous = now;
        }
    }
    // The two clients are apart.
    EXPECT_NE(DeviceStorageApi::_client(), DeviceStorageApi::_pingClient());
}

// A plain-HTTP server on loopback that answers each request when told.
class HoldServer : public QObject {
public:
    HoldServer() {
        // Port 0 lets the system pick a free one, so tests running side by side do not collide;
        // url() reads the chosen port back.
        _server.listen(QHostAddress(u"127.0.0.1"_s), 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several connections, so the queue is emptied each time.
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    _buffer[s] += s->readAll();
                    // A header may arrive in pieces, so the bytes are collected until the blank
                    // line. The second condition keeps a socket from being listed twice when more
                    // data follows. A body is not waited for, which is enough for the GETs sent
                    // here.
                    if (_buffer[s].contains("\r\n\r\n") && !_waiting.contains(s)) {
                        _waiting.append(s);
                        _requests.append(_buffer[s]);
                    }
                });
            }
        });
    }
    // The path is filled in last, so a percent sign with a digit in it is not taken for a
    // placeholder.
    QUrl url(const QString &path) const { return QUrl(u"http://127.0.0.1:%1%2"_s.arg(_server.serverPort()).arg(path)); }
    int waiting() const { return int(_waiting.size()); }
    // The sockets belong to _server and nothing here deletes them, so one whose client has already
    // gone is still an object that can be written to. The exact length lets the client see the
    // reply as complete, and disconnectFromHost() sends what is still buffered before it closes.
    void answerAll(const QByteArray &body) {
        for (QTcpSocket *s : std::as_const(_waiting)) {
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n\r\n" + body);
            s->disconnectFromHost();
        }
        _waiting.clear();
    }
    const QList<QByteArray> &requests() const { return _requests; }

private:
    // Owns the accepted sockets as its children; the keys of _buffer are plain pointers to them.
    QTcpServer _server;
    QHash<QTcpSocket *, QByteArray> _buffer;
    QList<QPointer<QTcpSocket>> _waiting;
    QList<QByteArray> _requests;
};

// The URL is taken by value because the coroutine keeps running after the caller's temporary is
// gone; a reference would dangle.
QCoro::Task<CloudReply> sendGet(QNetworkAccessManager *client, QUrl url, qint64 timeoutMs) {
    co_return co_await CloudHttp::send(client, "GET", QNetworkRequest(url), QByteArray(), timeoutMs);
}

// Keeps a send running and records how it ended.
struct Outcome {
    // Once done is true, either this is set or error holds the text of the exception.
    std::optional<CloudReply> reply;
    QString error;
    bool done = false;
};
// The outcome is shared so that it outlives a test that leaves early through an ASSERT while the
// send is still under way.
QCoro::Task<> record(QCoro::Task<CloudReply> task, std::shared_ptr<Outcome> out) {
    try {
        out->reply = co_await std::move(task);
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
    // Set last, so whoever waits for it finds the reply or the error already in place.
    out->done = true;
}

TEST_F(CloudHttpTest, RequestsOnARenewedClientFinishNormally) {
    FakeClock clock;
    HoldServer server;
    // A QPointer turns null when its object is deleted, which is how the test sees the old client
    // go.
    QPointer<QNetworkAccessManager> old = DeviceStorageApi::_client();
    auto first = std::make_shared<Outcome>();
    // The limit of 60 seconds is longer than the jump of 21 below, so the request is not ended by
    // its own deadline.
    startDetached(record(sendGet(old, server.url(u"/slow"_s), 60'000), first));
    // The clock may move only once the request is known to be on the wire; otherwise the client
    // might be replaced while it was still idle.
    ASSERT_TRUE(waitUntil([&] { return server.waiting() == 1; }));

    clock.advance(21'000);
    QNetworkAccessManager *renewed = DeviceStorageApi::_client();
    ASSERT_NE(renewed, old.data());
    // Gives a deletion that was merely queued the chance to run, so that a client deleted too
    // early would be noticed here.
    pumpEvents(20);
    ASSERT_FALSE(old.isNull()) << "a client with a running request was deleted";

    server.answerAll(R"({"code":0})");
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    ASSERT_TRUE(first->reply) << first->error.toStdString();
    EXPECT_EQ(first->reply->status, 200);
    EXPECT_EQ(first->reply->body, R"({"code":0})");
    // Once its last reply is done, the replaced client goes.
    EXPECT_TRUE(waitUntil([&] { return old.isNull(); }));
}

TEST_F(CloudHttpTest, DeadlineCoversTheWholeExchangeOnTheAppClock) {
    FakeClock clock;
    HoldServer server;
    auto out = std::make_shared<Outcome>();
    startDetached(record(sendGet(DeviceStorageApi::_client(), server.url(u"/never"_s), 15'000), out));
    // The connection stands and the server has read the header, so what runs out below is not just
    // a limit on connecting.
    ASSERT_TRUE(waitUntil([&] { return server.waiting() == 1; }));
    // 14,999 ms is one short of the limit and must leave the send running; the single millisecond
    // after it ends the send.
    clock.advance(14'999);
    pumpEvents(10);
    EXPECT_FALSE(out->done);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_FALSE(out->reply);
    // The limit of 15,000 ms is shown in seconds, and the host without its port.
    EXPECT_EQ(out->error, u"请求超时(15 秒): 127.0.0.1"_s);
    // The late reply is ignored, not fatal.
    const int fatalBefore = ErrorGuard::reportedCount();
    server.answerAll(R"({"code":0})");
    pumpEvents(50);
    EXPECT_EQ(ErrorGuard::reportedCount(), fatalBefore);
}

TEST_F(CloudHttpTest, TransportFailuresRaiseAClearError) {
    // The system hands out a free port, and the probe closes it at the end of the block. The send
    // must come after that, or it would reach a listener.
    quint16 closedPort;
    {
        QTcpServer probe;
        probe.listen(QHostAddress(u"127.0.0.1"_s), 0);
        closedPort = probe.serverPort();
    }
    QNetworkAccessManager client;
    try {
        runTask(sendGet(&client, QUrl(u"http://127.0.0.1:%1/x"_s.arg(closedPort)), 5'000));
        FAIL() << "no failure";
    } catch (const CloudTransportError &e) {
        // Only the start is fixed. The rest describes the cause and may differ from system to
        // system.
        EXPECT_TRUE(e.message().startsWith(u"网络请求失败(127.0.0.1): "_s)) << e.message().toStdString();
    }
}

TEST_F(CloudHttpTest, AuthorizationIsStrippedFromRequestsToOtherAddresses) {
    HoldServer server;
    QNetworkAccessManager client;
    QNetworkRequest request(server.url(u"/x"_s));
    // Set directly on the request, past the check in _request, so it is send itself that has to
    // remove it.
    request.setRawHeader("Authorization", "Bearer tok-123456");
    auto out = std::make_shared<Outcome>();
    startDetached(record(CloudHttp::send(&client, "GET", request, QByteArray(), 5'000), out));
    ASSERT_TRUE(waitUntil([&] { return server.waiting() == 1; }));
    server.answerAll("{}");
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_TRUE(out->reply);
    // The server wrote Content-Type, so the lookup has to ignore letter case.
    EXPECT_EQ(out->reply->header("CONTENT-TYPE"), "application/json");
    ASSERT_EQ(server.requests().size(), 1);
    // Header names may be written in any case, so the request is lowered before the search.
    EXPECT_FALSE(server.requests()[0].toLower().contains("authorization")) << server.requests()[0].constData();
    EXPECT_FALSE(server.requests()[0].contains("tok-123456"));
}

// ---- At most once ----

// A plain-HTTP server on loopback that reads each request whole (its header
// and the body its Content-Length announces) and then closes the connection
// without an answer: in good order (FIN) or by abort (RST).
class CutServer : public QObject {
public:
    // The two ways to close look different to the client: an orderly end of stream, or a
    // connection reset. The rule on sending again must hold for both.
    explicit CutServer(bool abortive) : _abortive(abortive) {
        _server.listen(QHostAddress(u"127.0.0.1"_s), 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = _server.nextPendingConnection())
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { take(s); });
        });
    }
    QUrl url(const QString &path) const { return QUrl(u"http://127.0.0.1:%1%2"_s.arg(_server.serverPort()).arg(path)); }
    const QList<QByteArray> &requests() const { return _requests; }

private:
    // Runs for each piece that arrives and returns until the request is complete.
    void take(QTcpSocket *s) {
        QByteArray &buffer = _buffer[s];
        buffer += s->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        qint64 length = 0;
        for (const QByteArray &line : buffer.left(end).split('\n')) {
            // The name with its colon is 15 characters long. Splitting at the line feed leaves a
            // carriage return at the end, which trimmed() removes. Without such a line the length
            // stays 0, as for a GET without a body.
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        }
        // If the blank line starts at byte 100 and the body has 2 bytes, 106 bytes are needed.
        // Closing only then makes this the doubtful case: the server has the whole request and may
        // have acted on it, but the client cannot know.
        if (buffer.size() < end + 4 + length) return;
        _requests.append(buffer.left(end + 4 + length));
        buffer.clear();
        QObject::disconnect(s, nullptr, this, nullptr);
        if (_abortive) s->abort();
        else s->disconnectFromHost();
    }

    bool _abortive;
    QTcpServer _server;
    QHash<QTcpSocket *, QByteArray> _buffer;
    QList<QByteArray> _requests;
};

// How one send over a connection that closes before the answer is meant to
// go: sent once and failed, or (a read) possibly sent again.
struct CutRow {
    QByteArray method;
    QByteArray body;
    // byMethod lets the method decide; allowed marks a POST as one that may be repeated like a
    // read.
    CloudHttp::Resend resend;
    // When true, exactly one request may reach the server; when false, at least two must.
    bool once;
};

const QList<CutRow> &cutRows() {
    // Shared by the plain-HTTP test and the one over TLS, so both hold the client to the same
    // rules.
    static const QList<CutRow> rows = {
        {"POST", R"({"uid":"A"})", CloudHttp::Resend::byMethod, true},
        {"POST", "", CloudHttp::Resend::byMethod, true},
        {"PUT", "name", CloudHttp::Resend::byMethod, true},
        {"DELETE", "", CloudHttp::Resend::byMethod, true},
        // Reads keep the transport's repeat; these rows also show that the
        // cut does make Qt send again, which the other rows must not do.
        {"GET", "", CloudHttp::Resend::byMethod, false},
        {"POST", "{}", CloudHttp::Resend::allowed, false},
    };
    return rows;
}

// Sends `row` to `url` and checks how it failed; returns the message.
QString sendCut(QNetworkAccessManager *client, const CutRow &row, const QUrl &url) {
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    try {
        runTask(CloudHttp::send(client, row.method, request, row.body, 15'000, row.resend));
        // ADD_FAILURE instead of FAIL, because FAIL returns without a value and cannot be used in
        // a function that returns a string. The empty result then fails the caller's comparison as
        // well.
        ADD_FAILURE() << "an answer came";
        return {};
    } catch (const CloudTransportError &e) {
        EXPECT_TRUE(e.message().startsWith(u"网络请求失败(127.0.0.1): "_s)) << e.message().toStdString();
        return e.message();
    }
}

// The text names the host without a port, so it fits both the loopback server and the simulator.
const QString kNotSentAgain = u"网络请求失败(127.0.0.1): connection closed before the answer; not sent again"_s;

TEST_F(CloudHttpTest, OnlyReadsAreSentAgainWhenTheConnectionClosesBeforeTheAnswer) {
    FakeClock clock;  // no deadline ends a try early, however slow the machine
    for (const bool abortive : {false, true}) {
        for (const CutRow &row : cutRows()) {
            SCOPED_TRACE(row.method.toStdString() + " " + row.body.toStdString() + (abortive ? " abort" : " close"));
            // Server and client are new for each row, so neither a count nor a kept connection
            // carries over.
            CutServer server(abortive);
            QNetworkAccessManager client;
            const QString message = sendCut(&client, row, server.url(u"/x"_s));
            pumpEvents(50);  // a late second delivery would show now
            if (row.once) {
                EXPECT_EQ(message, kNotSentAgain);
                // Checked with ASSERT because the next line takes the first element.
                ASSERT_EQ(server.requests().size(), 1);
                const QByteArray &wire = server.requests()[0];
                EXPECT_TRUE(wire.startsWith(row.method + " /x HTTP/1.1\r\n")) << wire.constData();
                // For an empty body this means that the request ends right after the blank line.
                EXPECT_TRUE(wire.endsWith("\r\n\r\n" + row.body)) << wire.constData();
            } else {
                // Only a lower bound, since how often the transport tries again is its own affair.
                EXPECT_GE(server.requests().size(), 2);
            }
        }
    }
}

// ---- Over HTTPS against the cloud simulator ----

class CloudHttpsTest : public CloudHttpTest {
protected:
    // The base class stores the test host names first, and the environment then points the client
    // at the simulator. In the other order the base class would put the names back.
    void SetUp() override {
        CloudHttpTest::SetUp();
        env = std::make_unique<CloudTestEnv>(sim);
    }
    void TearDown() override {
        // The environment ends while the simulator still runs and before the base class resets the
        // clients.
        env.reset();
        CloudHttpTest::TearDown();
    }
    // One authorised GET of `path` through the shared client, its reply
    // through the envelope check.
    static QCoro::Task<QJsonObject> getEnvelope(QString path) {
        // Address and headers are built when the coroutine runs, so the session must already be
        // set by then.
        const QNetworkRequest request =
            DeviceStorageApi::_request(DeviceStorageApi::_uri(path), DeviceStorageApi::_authHeaders());
        const CloudReply reply = co_await CloudHttp::send(DeviceStorageApi::_client(), "GET", request, {}, 15'000);
        co_return DeviceStorageApi::_decode(reply);
    }
    // Created before SetUp and destroyed after TearDown, so it outlives the environment that is
    // made from it.
    CloudSimInstance sim;
    std::unique_ptr<CloudTestEnv> env;
};

TEST_F(CloudHttpsTest, DecodeTableOverHttps) {
    signIn(u"tok-https-1"_s);
    const QByteArray utf8 = "application/json; charset=utf-8";
    const QByteArray bare = "application/json";
    // The same bytes are used twice below. With a UTF-8 charset they read as the Chinese text, and
    // without one each byte becomes one Latin-1 character.
    const QByteArray busyZh = QStringLiteral("设备忙").toUtf8();
    const QList<DecodeRow> rows = {
        {200, utf8, R"({"code":0,"message":"ok","items":[]})", DecodeRow::ok, {}},
        {200, utf8, R"({"code":1409,"message":"x"})", DecodeRow::plain, u"x"_s},
        {409, utf8, R"({"code":1409,"message":""})", DecodeRow::busy, u"设备正被另一台终端占用"_s},
        {409, utf8, R"({"code":1409,"message":"busy"})", DecodeRow::busy, u"busy"_s},
        {409, utf8, R"({"code":1409,"message":")" + busyZh + R"("})", DecodeRow::busy, u"设备忙"_s},
        {409, bare, R"({"code":1409,"message":")" + busyZh + R"("})", DecodeRow::busy, QString::fromLatin1(busyZh)},
        {404, "text/html; charset=utf-8", "<html><body>404 Not Found</body></html>", DecodeRow::plain,
         u"服务器未部署对应接口，请先更新并重启 server/app"_s},
        {500, "text/plain", "upstream failed", DecodeRow::plain, u"HTTP 500"_s},
        {502, utf8, R"({"code":1,"message":""})", DecodeRow::plain, u"HTTP 502"_s},
        {403, utf8, R"({"code":1001,"message":"token invalid"})", DecodeRow::plain, u"token invalid"_s},
        {200, utf8, R"([{"code":0}])", DecodeRow::plain, u"服务端返回格式错误"_s},
        {200, utf8, "{}", DecodeRow::plain, u"服务端返回错误 code=-1"_s},
        {200, utf8, R"({"code":3})", DecodeRow::plain, u"服务端返回错误 code=3"_s},
        {200, utf8, R"({"message":"m"})", DecodeRow::plain, u"m"_s},
        {200, "text/html", "<html>maintenance</html>", DecodeRow::format, {}},
        {200, "application/json; charset=iso-8859-1", "{\"code\":2,\"message\":\"caf\xe9\"}", DecodeRow::plain,
         u"café"_s},
    };
    int i = 0;
    for (const DecodeRow &row : rows) {
        // A path for each row keeps the routes apart and lets the journal check below expect
        // exactly one entry.
        const QString path = u"/api/app/decode/%1"_s.arg(++i);
        // The row is copied into the handler, so the handler does not depend on the loop variable.
        sim.sim().addRoute("GET", path, [row](const cloudsim::HttpRequest &) {
            cloudsim::HttpResponse r;
            r.status = row.status;
            r.contentType = row.contentType;
            r.body = row.body;
            return r;
        });
        SCOPED_TRACE(QString(u"%1 %2 %3"_s)
                         .arg(row.status)
                         .arg(QString::fromLatin1(row.contentType), QString::fromUtf8(row.body))
                         .toStdString());
        try {
            const QJsonObject o = runTask(getEnvelope(path));
            EXPECT_EQ(row.kind, DecodeRow::ok);
            // The only ok row has an empty list under this key, so a lost or renamed field would
            // show.
            EXPECT_EQ(o.value(u"items"_s), QJsonValue(QJsonArray()));
        } catch (const DeviceBusyException &e) {
            EXPECT_EQ(row.kind, DecodeRow::busy);
            EXPECT_EQ(e.message(), row.text);
        } catch (const HubException &e) {
            EXPECT_EQ(row.kind, DecodeRow::plain);
            EXPECT_EQ(e.hubMessage(), row.text);
        } catch (const ReplyFormatError &e) {
            EXPECT_EQ(row.kind, DecodeRow::format);
        }
        const auto journal = sim.sim().journal(path);
        // Holds for failing rows too: a reply with an error status must not lead to a second
        // request.
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal[0].header("Authorization"), QByteArray("Bearer tok-https-1"));
    }
}

TEST_F(CloudHttpsTest, SignedOutRequestsCarryNoAuthorization) {
    signIn(QString());
    // No route is set up for this path. The call has to fail with a HubException, but the request
    // still arrives and is in the journal.
    EXPECT_THROW(runTask(getEnvelope(u"/api/app/nowhere"_s)), HubException);
    const auto journal = sim.sim().journal(u"/api/app/nowhere"_s);
    ASSERT_EQ(journal.size(), 1);
    // An absent header converts to false, which is not the same as a header with an empty value.
    EXPECT_FALSE(journal[0].header("Authorization"));
}

TEST_F(CloudHttpsTest, OnlyReadsAreSentAgainWhenTheConnectionClosesBeforeTheAnswer) {
    // The send's deadline follows this clock, which stands still here, so a slow machine cannot
    // turn a cut connection into a timeout.
    FakeClock clock;
    const QString path = u"/api/app/cut"_s;
    for (const cloudsim::Fault &fault : {cloudsim::Fault::close(), cloudsim::Fault::drop()}) {
        for (const CutRow &row : cutRows()) {
            SCOPED_TRACE(row.method.toStdString() + " " + row.body.toStdString() +
                         (fault.kind == cloudsim::Fault::Kind::Drop ? " drop" : " close"));
            // Faults and journal are cleared for each row, so the count below belongs to this row
            // and this kind of cut alone.
            sim.sim().clearFaults();
            sim.sim().clearJournal();
            sim.sim().addFault(path, fault);
            // A client of its own: no kept-alive connection from the row before.
            QNetworkAccessManager client;
            const QString message = sendCut(&client, row, DeviceStorageApi::_uri(path));
            pumpEvents(50);
            const auto journal = sim.sim().journal(path);
            if (row.once) {
                EXPECT_EQ(message, kNotSentAgain);
                // The simulator notes the request even though it gives no answer, so a repeat
                // would appear as a second entry.
                ASSERT_EQ(journal.size(), 1);
                EXPECT_EQ(journal[0].method, row.method);
                EXPECT_EQ(journal[0].body, row.body);
            } else {
                EXPECT_GE(journal.size(), 2);
            }
        }
    }
}

TEST_F(CloudHttpsTest, ABodySentAtMostOnceArrivesWhole) {
    FakeClock clock;
    signIn(u"tok-https-3"_s);
    const QString path = u"/api/app/whole"_s;
    // The fault serves as the route here: it answers this path with a fixed success envelope.
    sim.sim().addFault(path, cloudsim::Fault::status(200, R"({"code":0})"));
    // 3,145,735 bytes, far more than one TLS record holds; the odd 7 keep the length off a block
    // boundary. The buffer starts uninitialised, so the loop below has to fill each byte.
    QByteArray large(3 * 1024 * 1024 + 7, Qt::Uninitialized);
    // The pattern repeats after 26 bytes, which does not divide a block of 1024 or 4096, so a
    // block lost, repeated or swapped would change the content.
    for (qsizetype i = 0; i < large.size(); ++i) large[i] = char('a' + i % 26);
    for (const QByteArray &body : {QByteArray(), QByteArray("{}"), large}) {
        SCOPED_TRACE(body.size());
        sim.sim().clearJournal();
        const QNetworkRequest request =
            DeviceStorageApi::_request(DeviceStorageApi::_uri(path), DeviceStorageApi::_authHeaders(true));
        // Three megabytes through TLS under the sanitizers on a busy machine
        // can take longer than a real call's limit; the limit is not what
        // this checks.
        const CloudReply reply =
            runTask(CloudHttp::send(DeviceStorageApi::_client(), "POST", request, body, 90'000), 90'000);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"code":0})");
        const auto journal = sim.sim().journal(path);
        ASSERT_EQ(journal.size(), 1);
        // An empty body must still be announced, with a length of 0.
        EXPECT_EQ(journal[0].header("Content-Length"), QByteArray::number(body.size()));
        EXPECT_EQ(journal[0].header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(journal[0].body.size(), body.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text; the size
        // check above already tells a short body from a wrong one.
        EXPECT_TRUE(journal[0].body == body);
    }
}

TEST_F(CloudHttpsTest, CertificateFromAnotherCaFailsEveryCall) {
    TestCa otherCa(u"Unrelated CA"_s);
    CloudSimInstance impostor(otherCa);
    // Made after the fixture's own environment, so the addresses now lead to the impostor. The
    // URLs below must be built after this line, since the builders read the current host.
    CloudTestEnv impostorEnv(impostor);  // the client still trusts the shared CA only
    signIn(u"tok-https-2"_s);
    const QList<std::pair<QByteArray, QUrl>> calls = {
        {"POST", buildAppLoginUri()},
        {"GET", buildAppDeviceListUri()},
        {"GET", buildAppUserProfileUri()},
        {"POST", buildAppLogUploadUri(u"n"_s, u"U"_s)},
        {"GET", DeviceStorageApi::_uri(u"/api/health"_s)},
    };
    // A lambda because the same calls run twice, under two different trust settings.
    const auto expectRefused = [&] {
        for (const auto &[method, url] : calls) {
            const QNetworkRequest request = DeviceStorageApi::_request(url, DeviceStorageApi::_authHeaders(true));
            try {
                runTask(CloudHttp::send(DeviceStorageApi::_client(), method, request, "{}", 15'000));
                // ADD_FAILURE lets the loop go on, so one accepted call does not hide the others.
                ADD_FAILURE() << "accepted " << url.toString().toStdString();
            } catch (const CloudTransportError &e) {
                EXPECT_TRUE(e.message().startsWith(u"证书校验失败(127.0.0.1): "_s)) << e.message().toStdString();
            }
        }
    };
    expectRefused();
    // Without a CA bundle the system CAs decide, and they know neither test CA.
    Prefs::remove(QString::fromLatin1(CloudHttp::kCaBundleKey));
    expectRefused();
    // The refusal falls within the handshake, before a request is written, so neither the token
    // nor a body has left the client.
    EXPECT_TRUE(impostor.sim().journal().isEmpty()) << "a request got through";
    EXPECT_GE(impostor.sim().handshakeFailures(), 1);
    // The health check reports a refused certificate as false instead of throwing, so failover can
    // treat that host as down.
    EXPECT_FALSE(runTask(AppServerFailover::instance().serverHealthOk(CloudHttp::primary())));

    // English readers get the same error in English.
    L10n::setLanguage(AppLanguage::en);
    // The bundle was removed above, so it is set again. It holds the shared CA, which did not sign
    // the impostor's certificate, and the call must still fail.
    CloudTestEnv::trust(TestCa::shared());
    try {
        runTask(CloudHttp::send(DeviceStorageApi::_client(), "GET", DeviceStorageApi::_request(buildAppLoginUri(), {}),
                                {}, 15'000));
        ADD_FAILURE() << "accepted";
    } catch (const CloudTransportError &e) {
        EXPECT_TRUE(e.message().startsWith(u"Certificate check failed (127.0.0.1): "_s)) << e.message().toStdString();
    }
}

}  // namespace
