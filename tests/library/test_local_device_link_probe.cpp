// The hotspot link's /api/info probe and its recording URLs, against the
// device's hotspot stand-in on loopback.
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "models/app_settings_store.h"
#include "hotspot_server.h"
#include "support/fake_clock.h"
#include "support/hotspot_subnet.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;

namespace {

// The form in which the link reports a uid: upper case, without spaces. Tests feed it lower-case
// and padded spellings and expect this one back.
const QString kLocalDeviceLinkProbeUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kCode = u"pair-8ch"_s;

// The link's preference keys are plain character constants, while Prefs takes a QString.
QString key(const char *k) {
    return QString::fromLatin1(k);
}

class LocalLinkProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        // The link's state is static, so an active link or a running back-off from another test
        // would change what a probe does here.
        LocalDeviceLink::resetForTests();
        QString error;
        // Port 0 lets the system pick a free port. The preference below is therefore written only
        // after the start, when hotspot.port() is known.
        ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
        hotspot.info().uid = kLocalDeviceLinkProbeUid;
        // This is the code the device accepts. What this computer holds is set separately with
        // notePairCode().
        hotspot.setPairCode(kCode);
        Prefs::setString(key(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
        Prefs::setInt(key(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    }
    void TearDown() override {
        hotspot.stop();
        LocalDeviceLink::resetForTests();
        LogBuffer::resetForTests();
    }

    TempHome home;
    // The link's time limits and its back-off follow this clock, so tests reach them by advancing
    // it and do not have to wait.
    FakeClock clock;
    HotspotSubnet subnet;
    devicesim::HotspotServer hotspot;
};

QCoro::Task<QList<std::optional<QString>>> probeTwice() {
    // Both start before either finishes: the second joins the first.
    QCoro::Task<std::optional<QString>> a = LocalDeviceLink::probe();
    QCoro::Task<std::optional<QString>> b = LocalDeviceLink::probe();
    QList<std::optional<QString>> out;
    // A QCoro task runs from its call up to its first suspension, so both probes are under way
    // before this first wait. Awaiting them one after the other does not make them sequential.
    out.append(co_await std::move(a));
    out.append(co_await std::move(b));
    co_return out;
}

}  // namespace

TEST_F(LocalLinkProbeTest, ADeviceWithAHeldPairCodeBecomesTheActiveLink) {
    // The padded lower-case uid has to be normalized before the link looks for a pair code, which
    // is held under the upper-case form.
    hotspot.info().uid = u"  0123456789abcdef0123456789abcdef "_s;
    hotspot.info().vehicle = u" Leap "_s;
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);

    EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kLocalDeviceLinkProbeUid));
    EXPECT_TRUE(printed(u"[LOCAL] 热点直连就绪 uid="_s + kLocalDeviceLinkProbeUid +
                        u" 本机=192.168.4.2 vehicle=leap ver=2.4.1 paired=1 sim=有"_s))
        << printedLines().join(u'\n').toStdString();

    // Numbers where texts are expected are logged as written.
    LogBuffer::resetForTests();
    // Each field has an odd type: ver as a number is printed as 2.4, paired 3.9 is cut to 3, and
    // sim false gives 无. The missing vehicle stays empty in the line.
    hotspot.queueReply(u"/api/info"_s,
                       devicesim::CannedReply{
                           200, R"({"uid":" 0123456789abcdef0123456789abcdef","ver":2.4,"paired":3.9,"sim":false})"});
    EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kLocalDeviceLinkProbeUid));
    EXPECT_TRUE(printed(u"[LOCAL] 热点直连就绪 uid="_s + kLocalDeviceLinkProbeUid +
                        u" 本机=192.168.4.2 vehicle= ver=2.4 paired=3 sim=无"_s))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::optional<QString>(kLocalDeviceLinkProbeUid));
    // Answered from the active link without asking the device, as the count of two requests below
    // shows.
    EXPECT_TRUE(runTask(LocalDeviceLink::ready(kLocalDeviceLinkProbeUid)));
    // Stored by the first probe as "leap", trimmed and in lower case. The second reply had no
    // vehicle and did not erase it.
    EXPECT_EQ(AppSettingsStore::vehicleForUid(kLocalDeviceLinkProbeUid), std::optional<QString>(u"leap"_s));

    const QList<devicesim::HotspotRequest> requests = hotspot.journal();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].target, "/api/info");
    // /api/info is asked without the pair code.
    EXPECT_FALSE(requests[0].header("X-Local-Token").has_value());
}

// Each case makes one probe fail, checks what was logged, then checks that the link rests and
// recovers.
TEST_F(LocalLinkProbeTest, NoUsableDeviceGivesNone) {
    struct Case {
        const char *name;
        std::optional<devicesim::CannedReply> reply;  // none: the device's own answer
        bool holdCode;
        const char *reason;  // in the "link dropped" line
    };
    const QList<Case> cases{
        {"no pair code", std::nullopt, false, nullptr},
        {"array body", devicesim::CannedReply{200, "[{\"uid\":\"0123456789ABCDEF0123456789ABCDEF\"}]"}, true,
         "info 不是 JSON 对象"},
        {"not JSON", devicesim::CannedReply{200, "uid=0123"}, true, "info 不是 JSON 对象"},
        {"no uid", devicesim::CannedReply{200, "{\"vehicle\":\"tesla\"}"}, true, "info 无 uid"},
        {"blank uid", devicesim::CannedReply{200, "{\"uid\":\"  \"}"}, true, "info 无 uid"},
        {"error status", devicesim::CannedReply{500, "{\"uid\":\"0123456789ABCDEF0123456789ABCDEF\"}"}, true,
         "info HTTP 500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with a link that works again, and the next one must not start from it.
        LocalDeviceLink::resetForTests();
        LogBuffer::resetForTests();
        if (c.holdCode) {
            LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
            LocalDeviceLink::noteSuccess(
                kLocalDeviceLinkProbeUid);  // an active link, so its loss is logged with the reason
        }
        // Used up by a single request, so the later probe in the same case gets the device's own,
        // valid answer.
        if (c.reply) hotspot.queueReply(u"/api/info"_s, *c.reply);
        const int before = int(hotspot.journal().size());

        EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::nullopt);
        // One request per probe: a failed answer is not retried within the call.
        EXPECT_EQ(hotspot.journal().size(), before + 1);
        EXPECT_EQ(LocalDeviceLink::activeUid(), std::nullopt);
        if (c.reason) {
            // The line shows ? for the uid even in the cases whose body contains one, namely the
            // array body and the error status.
            EXPECT_TRUE(printed(u"[LOCAL] 本地链路作废 uid=? 原因="_s + QString::fromUtf8(c.reason)))
                << printedLines().join(u'\n').toStdString();
        }
        // Here the device was read correctly and its uid is known, so it is marked as unpaired
        // instead of being logged as a lost link.
        if (!c.holdCode) {
            EXPECT_TRUE(LocalDeviceLink::unpaired(kLocalDeviceLinkProbeUid));
            EXPECT_TRUE(printed(u"[LOCAL] 热点上是 "_s + kLocalDeviceLinkProbeUid + u",本机没有它的配对码"_s));
        }
        // Either way the link rests for the back-off window, without a
        // request even once a code is held; after it a probe finds the device.
        LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
        const int rested = int(hotspot.journal().size());
        EXPECT_FALSE(runTask(LocalDeviceLink::ready(kLocalDeviceLinkProbeUid)));
        EXPECT_EQ(hotspot.journal().size(), rested);
        // Advancing by exactly the back-off is enough, so the moment it ends already allows a
        // request.
        clock.advance(LocalDeviceLink::kFailureBackoffMs);
        // With no active link and the back-off over, ready() probes by itself, which accounts for
        // the one extra request below.
        EXPECT_TRUE(runTask(LocalDeviceLink::ready(kLocalDeviceLinkProbeUid)));
        EXPECT_EQ(hotspot.journal().size(), rested + 1);
    }
}

TEST_F(LocalLinkProbeTest, ConcurrentProbesShareOneRequest) {
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    const QList<std::optional<QString>> both = runTask(probeTwice());
    EXPECT_EQ(both, (QList<std::optional<QString>>{kLocalDeviceLinkProbeUid, kLocalDeviceLinkProbeUid}));
    EXPECT_EQ(hotspot.journal(u"/api/info"_s).size(), 1);

    // Once it has ended, the next probe asks again.
    EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kLocalDeviceLinkProbeUid));
    EXPECT_EQ(hotspot.journal(u"/api/info"_s).size(), 2);

    // A shared failure: both callers get none from one request.
    hotspot.queueReply(u"/api/info"_s, devicesim::CannedReply{503, {}});
    EXPECT_EQ(runTask(probeTwice()), (QList<std::optional<QString>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(hotspot.journal(u"/api/info"_s).size(), 3);
}

TEST_F(LocalLinkProbeTest, ASilentDeviceCostsAtMostOnePointFiveSeconds) {
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    // Makes the link active beforehand, so that its loss on the time limit can be observed.
    LocalDeviceLink::noteSuccess(kLocalDeviceLinkProbeUid);
    hotspot.queueReply(u"/api/info"_s, devicesim::CannedReply{200, {}, {}, true});
    QCoro::Task<QList<std::optional<QString>>> task = probeTwice();
    // The clock may move only after the request has gone out. If it moved earlier, the time limit
    // could start after the step and not run out where the test expects it.
    ASSERT_TRUE(waitUntil([&] { return hotspot.journal().size() == 1; }));
    // Stops 1 ms short of the limit. The link must still be active there, and the single
    // millisecond added below ends the probe.
    clock.advance(LocalDeviceLink::kProbeTimeoutMs - 1);
    // Gives a timer that is due too early the chance to fire, otherwise the check below would pass
    // without proving anything.
    pumpEvents(20);
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::optional<QString>(kLocalDeviceLinkProbeUid));  // still waiting
    clock.advance(1);
    // The 2000 is only a guard on the test. The probe itself ends because the fake clock has
    // reached its limit.
    EXPECT_EQ(runTask(std::move(task), 2000), (QList<std::optional<QString>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::nullopt);
    EXPECT_TRUE(printed(u"原因=info 失败: "_s)) << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(hotspot.journal().size(), 1);
    hotspot.releaseStalls();
}

TEST_F(LocalLinkProbeTest, NoHotspotListeningGivesNone) {
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    // The preferences still name the old port, so the probe runs into a port where nobody listens.
    hotspot.stop();
    EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::nullopt);
    // Nothing has advanced the clock since the failed probe, so the link is still inside its
    // back-off.
    EXPECT_FALSE(runTask(LocalDeviceLink::ready(kLocalDeviceLinkProbeUid)));
}

TEST(LocalLinkFileUrl, BuildsTheHotspotUrlWithEncodedValues) {
    TempHome home;
    struct Case {
        std::optional<QString> host;
        std::optional<int> port;
        QString path;
        QString source;
        QString expected;
    };
    const QString defaultHost = QString::fromLatin1(LocalDeviceLink::kDefaultHotspotHost);
    // Values are encoded completely, slashes included: a space becomes %20, + becomes %2B and /
    // becomes %2F. Port 80 is left out of the URL, an IPv6 host is put in brackets, and non-ASCII
    // names are encoded as UTF-8, so 录 becomes %E5%BD%95.
    const QList<Case> cases{
        {u"127.0.0.1"_s, 8080, u"TeslaCam/RecentClips/2026-12-14_10-05-00-front.mp4"_s, u"tf"_s,
         u"http://127.0.0.1:8080/file?source=tf&path=TeslaCam%2FRecentClips%2F2026-12-14_10-05-00-front.mp4"_s},
        {u"127.0.0.1"_s, 80, u"a b&c=d+e#f?.mp4"_s, u"usb"_s,
         u"http://127.0.0.1/file?source=usb&path=a%20b%26c%3Dd%2Be%23f%3F.mp4"_s},
        {u"::1"_s, 8081, u"录像/1.mp4"_s, u"tf"_s, u"http://[::1]:8081/file?source=tf&path=%E5%BD%95%E5%83%8F%2F1.mp4"_s},
        {std::nullopt, std::nullopt, u"x.mp4"_s, u"tf"_s, u"http://"_s + defaultHost + u"/file?source=tf&path=x.mp4"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        // A case without a host or port has to remove the preference, because the case before it
        // has written one.
        if (c.host)
            Prefs::setString(key(LocalDeviceLink::kHotspotHostKey), *c.host);
        else
            Prefs::remove(key(LocalDeviceLink::kHotspotHostKey));
        if (c.port)
            Prefs::setInt(key(LocalDeviceLink::kHotspotPortKey), *c.port);
        else
            Prefs::remove(key(LocalDeviceLink::kHotspotPortKey));
        EXPECT_EQ(LocalDeviceLink::fileUrl(c.path, c.source), c.expected);
    }
}

TEST_F(LocalLinkProbeTest, FileUrlReachesTheRecordingWhateverItsName) {
    // One local file stands behind all the names, so the same ten bytes are expected whichever
    // path is asked for.
    QTemporaryDir dir;
    const QString local = dir.filePath(u"clip.mp4"_s);
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("0123456789");
    f.close();
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    // The second name holds a literal %20. It must reach the device as those three characters, so
    // its percent sign has to be encoded and may not be read as a space.
    for (const QString &path : {u"TeslaCam/SavedClips/2026-12-14_10-05-00/front.mp4"_s, u"a b&c=d+e%20#f?.mp4"_s,
                                u"录像/前 摄.mp4"_s}) {
        SCOPED_TRACE(path.toStdString());
        hotspot.addFile(u"usb"_s, path, local);
        QNetworkRequest request(QUrl(LocalDeviceLink::fileUrl(path, u"usb"_s)));
        // Carries the pair code, without which the device would refuse the file.
        const QMap<QString, QString> headers = LocalDeviceLink::headers(kLocalDeviceLinkProbeUid);
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
        // The caller has to dispose of the reply, so status and body are read before deleteLater()
        // below.
        QNetworkReply *reply = LocalDeviceLink::client()->get(request);
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        EXPECT_EQ(reply->readAll(), "0123456789");
        EXPECT_EQ(hotspot.journal().back().queryValue(u"path"_s), std::optional<QString>(path));
        reply->deleteLater();
    }
}

TEST(LocalLinkPairCodes, PruneKeepsTheListedDevicesAndClearAllForgetsEverything) {
    TempHome home;
    LocalDeviceLink::resetForTests();
    const QString a = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    const QString b = QStringLiteral("FEDCBA9876543210FEDCBA9876543210");
    const QString c = QStringLiteral("00112233445566778899AABBCCDDEEFF");
    // Each device gets its own code, such as PAIR0123 for the first.
    for (const QString &uid : {a, b, c}) LocalDeviceLink::notePairCode(uid, QStringLiteral("PAIR") + uid.left(4));
    // Gives the prune and the clear an active link to keep or to drop.
    LocalDeviceLink::noteSuccess(a);

    // Listed in any form of the number: kept.
    runTask(LocalDeviceLink::pruneTo({QStringLiteral(" ") + a.toLower(), b}));
    EXPECT_TRUE(LocalDeviceLink::hasPairCode(a));
    EXPECT_TRUE(LocalDeviceLink::hasPairCode(b));
    EXPECT_FALSE(LocalDeviceLink::hasPairCode(c));
    // The active link survives a prune that keeps its device.
    EXPECT_EQ(LocalDeviceLink::activeUid(), a);

    runTask(LocalDeviceLink::clearAll());
    EXPECT_FALSE(LocalDeviceLink::hasPairCode(a));
    EXPECT_FALSE(LocalDeviceLink::hasPairCode(b));
    // Without a code there is nothing to send, so the map is empty and holds no blank token.
    EXPECT_TRUE(LocalDeviceLink::headers(a).isEmpty());
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::nullopt);
    LocalDeviceLink::resetForTests();
}

TEST_F(LocalLinkProbeTest, LiveUrlCarriesThePairCodeAndPlaysFromTheDevice) {
    const QString port = QString::number(hotspot.port());
    // With no code held the URL is still built, and its t is empty.
    EXPECT_EQ(LocalDeviceLink::liveUri(kLocalDeviceLinkProbeUid).toString(QUrl::FullyEncoded),
              u"http://127.0.0.1:"_s + port + u"/live.flv?t="_s);
    // A code with characters that mean something in a query stays one value.
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, u"a&b=c+d%"_s);
    // The lower-case uid finds the code that was noted under the upper-case one.
    const QUrl odd = LocalDeviceLink::liveUri(u"0123456789abcdef0123456789abcdef"_s);
    EXPECT_EQ(odd.toString(QUrl::FullyEncoded), u"http://127.0.0.1:"_s + port + u"/live.flv?t=a%26b%3Dc%2Bd%25"_s);

    QTemporaryDir dir;
    const QString flv = dir.filePath(u"live.flv"_s);
    QFile f(flv);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The length of 9 is given because the literal contains zero bytes. Without it the array would
    // end at the first of them, after 5 bytes. With the 500 filler bytes the file has the 509
    // checked below.
    f.write(QByteArray("FLV\x01\x05\0\0\0\x09", 9) + QByteArray(500, 'x'));
    f.close();
    hotspot.setLiveFile(flv);
    hotspot.setPairCode(u"a&b=c+d%"_s);
    QNetworkAccessManager nam;
    const auto get = [&](const QUrl &url) {
        QNetworkReply *reply = nam.get(QNetworkRequest(url));
        waitUntil([reply] { return reply->isFinished(); });
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The body is copied out before the reply is released, so the returned pair does not
        // depend on it.
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return std::make_pair(status, body);
    };
    const auto [status, body] = get(odd);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.size(), 509);
    // Changes only the code held here while the device keeps the odd one, so the next request is
    // refused with 403.
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    EXPECT_EQ(get(LocalDeviceLink::liveUri(kLocalDeviceLinkProbeUid)).first, 403);
}

TEST_F(LocalLinkProbeTest, CameraSwitchSendsThePairCodeAndNeverFails) {
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    runTask(LocalDeviceLink::setLiveCamera(kLocalDeviceLinkProbeUid, u"left_repeater"_s));
    EXPECT_EQ(hotspot.cameraRequests(), QStringList{u"left_repeater"_s});
    const QList<devicesim::HotspotRequest> sent = hotspot.journal(u"/api/cam"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].target, "/api/cam?cam=left_repeater");
    EXPECT_EQ(sent[0].header("X-Local-Token"), std::optional<QByteArray>(kCode.toUtf8()));
    EXPECT_TRUE(printed(u"[LOCAL] live cam=left_repeater -> HTTP 200"_s))
        << printedLines().join(u'\n').toStdString();
    // No code held: the request goes without one and the device refuses it.
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, QString());
    runTask(LocalDeviceLink::setLiveCamera(kLocalDeviceLinkProbeUid, u"back"_s));
    EXPECT_FALSE(hotspot.journal(u"/api/cam"_s).last().header("X-Local-Token").has_value());
    // The refusal is only logged, and the call above finishes normally.
    EXPECT_TRUE(printed(u"[LOCAL] live cam=back -> HTTP 403"_s));

    // A device that does not answer holds the caller 1.5 s at most, and
    // the link state does not change.
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    // Makes the link active, so the check at the end can show that a camera timeout leaves it
    // alone.
    LocalDeviceLink::noteSuccess(kLocalDeviceLinkProbeUid);
    hotspot.setReply(u"/api/cam"_s, devicesim::CannedReply{200, {}, {}, true});
    QCoro::Task<> switching = LocalDeviceLink::setLiveCamera(kLocalDeviceLinkProbeUid, u"front"_s);
    // The second recorded switch is "front": the refused "back" was not counted. The clock must
    // not move before the request has arrived.
    ASSERT_TRUE(waitUntil([&] { return hotspot.cameraRequests().size() == 2; }))
        << hotspot.journal(u"/api/cam"_s).size() << " " << hotspot.cameraRequests().join(u',').toStdString();
    // Checks both sides of the limit: 1 ms before it nothing may be logged yet, and at the limit
    // the call gives up.
    clock.advance(LocalDeviceLink::kCameraTimeoutMs - 1);
    pumpEvents(20);
    EXPECT_FALSE(printed(u"live cam=front"_s));
    clock.advance(1);
    // Has to complete without an exception although the request failed.
    runTask(std::move(switching));
    EXPECT_TRUE(printed(u"[LOCAL] live cam=front failed: "_s))
        << printedLines().join(u'\n').toStdString();
    // Unlike a failed probe, a camera switch that runs out of time does not drop the link.
    EXPECT_TRUE(LocalDeviceLink::isActive(kLocalDeviceLinkProbeUid));
    hotspot.releaseStalls();
}

TEST_F(LocalLinkProbeTest, InfoIsReadWithoutTouchingTheLink) {
    hotspot.info().uid = u" 0123456789abcdef0123456789abcdef"_s;
    hotspot.info().vehicle = u" Li "_s;
    // Read as "no SIM", which the info reports through noSim.
    hotspot.info().sim = 0;
    hotspot.info().rp = u"2026-12-14_10-05-00-front.mp4"_s;
    const std::optional<LocalDeviceInfo> info = runTask(LocalDeviceLink::fetchInfo());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->uid, kLocalDeviceLinkProbeUid);
    EXPECT_EQ(info->vehicle, u"li"_s);
    EXPECT_EQ(info->ver, u"2.4.1"_s);
    EXPECT_EQ(info->paired, 1);
    EXPECT_TRUE(info->noSim);
    EXPECT_EQ(info->rp, u"2026-12-14_10-05-00-front.mp4"_s);
    EXPECT_FALSE(LocalDeviceLink::activeUid().has_value());
    // No pair code is held here, and a probe would have marked the device unpaired. Reading the
    // info leaves that state untouched.
    EXPECT_FALSE(LocalDeviceLink::unpaired(kLocalDeviceLinkProbeUid));

    // An error status, an array and a body that is not JSON all give no info, with no partly
    // filled result.
    for (const devicesim::CannedReply &bad :
         {devicesim::CannedReply{500, "{}"}, devicesim::CannedReply{200, "[1]"}, devicesim::CannedReply{200, "x"}}) {
        hotspot.queueReply(u"/api/info"_s, bad);
        EXPECT_FALSE(runTask(LocalDeviceLink::fetchInfo()).has_value());
    }
    // A failed read opens no back-off: the next probe goes out at once.
    LocalDeviceLink::notePairCode(kLocalDeviceLinkProbeUid, kCode);
    EXPECT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kLocalDeviceLinkProbeUid));
}
