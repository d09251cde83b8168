// The peer-to-peer file download: the run builder and the size reading as
// pure functions, then whole downloads against a real broker, the cloud and
// device stand-ins (the device's file sender on its peer side), a real STUN
// server and, for loss, duplicates and reordering, the loopback relay.
#include "p2p/p2p_download.h"

#include "cloud/app_auth_api.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "hub/p2p_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_session.h"
#include "p2p/p2p_stun.h"
#include "peer_file_sender.h"
#include "platform/net_interfaces.h"
#include "support/bus_device_session.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/loopback_stun.h"
#include "support/mosquitto_fixture.h"
#include "support/p2p_open.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <memory>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

std::string str(const QString &text) { return text.toStdString(); }

std::string runsText(const QList<P2pMissingRun> &runs) {
    QStringList parts;
    for (const P2pMissingRun &r : runs) parts << u"(%1,%2)"_s.arg(r.firstChunk).arg(r.length);
    return parts.join(u' ').toStdString();
}

std::vector<std::uint8_t> held(std::uint32_t count, std::initializer_list<std::uint32_t> indices) {
    std::vector<std::uint8_t> have(count, 0);
    for (std::uint32_t i : indices) have[i] = 1;
    return have;
}

struct RunCase {
    const char *name;
    std::vector<std::uint8_t> have;
    std::uint32_t contiguous;
    std::uint32_t knownEnd;
    std::string runs;
    int count;  // number of runs, for the long cases
};

TEST(P2pDownloadRuns, TheAckCarriesTheMissingRunsByTheirRules) {
    // Every other chunk of 200 missing: 100 gaps.
    std::vector<std::uint8_t> comb(200, 0);
    for (std::uint32_t i = 0; i < 200; i += 2) comb[i] = 1;
    std::vector<std::uint8_t> wide(80'000, 0);
    wide[0] = 1;
    wide[70'001] = 1;
    const RunCase cases[] = {
        {"0, 1 and 5 of 8, no fin", held(8, {0, 1, 5}), 2, 6, "(2,3)", 1},
        {"0, 1 and 5 of 8 after a fin of 8", held(8, {0, 1, 5}), 2, 8, "(2,3) (6,2)", 2},
        {"nothing missing", held(4, {0, 1, 2, 3}), 4, 4, "", 0},
        {"nothing held, end unknown", held(4, {}), 0, 0, "", 0},
        {"the last chunk alone missing", held(4, {0, 1, 2}), 3, 4, "(3,1)", 1},
        {"a gap of 70,000 chunks", wide, 1, 70'002, "(1,65535) (65536,4465)", 2},
        {"a known end past the file is cut to it", held(3, {0}), 1, 9, "(1,2)", 1},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<P2pMissingRun> runs = P2pDownload::missingRuns(c.have, c.contiguous, c.knownEnd);
        EXPECT_EQ(runsText(runs), c.runs);
        EXPECT_EQ(runs.size(), c.count);
    }

    // More than 64 gaps: the 64 lowest, and the ack holds exactly those.
    const QList<P2pMissingRun> runs = P2pDownload::missingRuns(comb, 1, 200);
    ASSERT_EQ(runs.size(), 64);
    EXPECT_EQ(runs.first().firstChunk, 1u);
    EXPECT_EQ(runs.last().firstChunk, 127u);
    for (const P2pMissingRun &r : runs) EXPECT_EQ(r.length, 1u);
    EXPECT_EQ(P2pPayload::buildAck(1, 0, 0, runs, 200, 0, 0).size(), 23 + 6 * 64);
}

TEST(P2pDownloadSize, TheAnswersSizeReadsAsAnInteger) {
    const struct {
        const char *name;
        OrderedJson value;
        qint64 expected;
    } cases[] = {
        {"integer", OrderedJson(2048), 2048},
        {"fraction dropped", OrderedJson(2048.9), 2048},
        {"decimal text", OrderedJson(u"2048"_s), 2048},
        {"text with blanks", OrderedJson(u" 77 "_s), 77},
        {"not a number", OrderedJson(u"abc"_s), 0},
        {"hex text", OrderedJson(u"0x10"_s), 0},
        {"negative", OrderedJson(-5), -5},
        {"absent", OrderedJson(), 0},
        {"true", OrderedJson(true), 0},
        {"huge double", OrderedJson(1e300), 0},
        {"object", OrderedJson::object(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(P2pDownload::_asInt(c.value), c.expected);
    }
}

QByteArray patternBytes(qint64 size, int seed = 1) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    return out;
}

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// How one run ended.
struct Outcome {
    bool done = false;
    QString file;
    std::optional<P2pFailure> failure;
    bool cancelled = false;
    QString otherError;
    QList<std::pair<qint64, qint64>> progress;
};

QCoro::Task<> driveDownload(std::shared_ptr<DownloadCancelToken> token, MediaFilelistItem item, QString uid,
                            std::shared_ptr<Outcome> out) {
    try {
        auto running = P2pDownload::run(
            token, [] { return false; }, item,
            [out](qint64 received, qint64 total) { out->progress.append({received, total}); }, uid,
            DeviceStorageApi::p2pDownloadHooks());
        out->file = co_await std::move(running);
    } catch (const P2pFailure &f) {
        out->failure = f;
    } catch (const DownloadCancelledException &) {
        out->cancelled = true;
    } catch (const std::exception &e) {
        out->otherError = QString::fromUtf8(e.what());
    }
    out->done = true;
}

const QString kPath = u"/TeslaCam/RecentClips/2026-12-14_10-05-00-front.mp4"_s;
const QString kName = u"2026-12-14_10-05-00-front.mp4"_s;

// The world of a download: broker, cloud, device with its file sender,
// STUN server. With `fakeClock` the download's own timers run on the fake
// clock, moved on only once the device has the first `start`.
class P2pDownloadWorld {
public:
    explicit P2pDownloadWorld(bool fakeClock) {
        if (fakeClock) clock = std::make_unique<FakeClock>();
    }

    void setUp() {
        resetPeerToPeerServicesForTests();
        P2pGate::resetForTests();
        QString error;
        ASSERT_TRUE(coturn.start(&error)) << error.toStdString();
        setStun(coturn.port());
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        // Everything goes where the app first sends from (through the relay
        // where there is one): the device does not punch on its own.
        world.device().peer().settings().punch = false;
        sender = std::make_unique<devicesim::PeerFileSender>(world.device().peer());
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                                              AppMembership::defaults()));
        // No interface of this machine is offered, so the report's app_v6
        // does not depend on where the test runs.
        NetInterfaces::setListerForTests([] { return QList<NetInterface>{}; });
        P2pGate::setFeatureSwitchForTests([this] { return feature; });
        P2pGate::noteStatusPayload(world.uid(), uR"({"online":true,"v6":0})"_s);
        connectDevice();
    }

    void tearDown() {
        sender.reset();
        session.reset();
        world.device().peer().closeAll();
        // The presence worker's thread arms timers on the test's clock while
        // it closes its links: it ends before that clock goes (and before the
        // next test installs its own).
        AppPresenceHeartbeat::resetForTests();
        P2pGate::resetForTests();
        NetInterfaces::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
        AppDeviceEventBus::resetForTests();
        resetStunServersForTests();
    }

    void connectDevice() {
        session = std::make_unique<BusDeviceSession>(world.uid());
        ASSERT_TRUE(session->status().connected) << session->status().message.toStdString();
    }

    // Two servers on loopback answer (the same one twice) and two never do,
    // so the count in the statistics does not depend on how fast answers
    // come; none of them is a public server.
    void setStun(quint16 port) {
        if (!silent.localPort()) silent.bind(QHostAddress(QHostAddress::LocalHost), 0);
        for (int i = 0; i < P2pStunServers::kServerCount; ++i) {
            Prefs::setString(P2pStunServers::hostKey(i + 1), u"127.0.0.1"_s);
            Prefs::setInt(P2pStunServers::portKey(i + 1), i < 2 ? port : silent.localPort());
        }
        resetStunServersForTests();
    }

    MediaFilelistItem item(qint64 size, const QString &name = kName, const QString &path = kPath) const {
        return MediaFilelistItem(DeviceStorageSource::tf, path, name, size);
    }

    std::shared_ptr<Outcome> start(const MediaFilelistItem &item,
                                   std::shared_ptr<DownloadCancelToken> token = std::make_shared<DownloadCancelToken>()) {
        auto out = std::make_shared<Outcome>();
        startDetached(driveDownload(std::move(token), item, world.uid(), out));
        return out;
    }

    // Whether the device has had a `start` of the download's session.
    bool deviceStarted() {
        for (const devicesim::FileTransferLog &t : sender->transfers())
            if (t.starts > 0) return true;
        return false;
    }

    // Waits for the outcome; with the fake clock, moves it on in steps of
    // the ack tick once the transfer has begun (and `beforeTick` has run).
    void finish(const std::shared_ptr<Outcome> &out, int timeoutMs = 60'000,
                const std::function<void()> &onStarted = {}) {
        if (!clock) {
            // Real time: the loop runs without the pauses of waitUntil, as
            // the application's does, so the pace is the sender's.
            QElapsedTimer t;
            t.start();
            while (!out->done && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            ASSERT_TRUE(out->done) << "the download did not end";
            ASSERT_TRUE(out->otherError.isEmpty()) << out->otherError.toStdString();
            return;
        }
        bool started = false;
        waitUntil([&] {
            if (out->done) return true;
            if (clock && deviceStarted()) {
                if (!started && onStarted) onStarted();
                started = true;
                clock->advance(P2pDownload::kAckTickMs);
            }
            return out->done;
        }, timeoutMs);
        ASSERT_TRUE(out->done) << "the download did not end";
        ASSERT_TRUE(out->otherError.isEmpty()) << out->otherError.toStdString();
    }

    // The report rows the cloud received, as sent (member order kept).
    QList<QByteArray> reportBodies() {
        QList<QByteArray> out;
        for (const cloudsim::JournalEntry &e : world.cloud().journal(
                 u"/api/app/device/%1/p2p/report"_s.arg(world.uid())))
            out << e.body;
        return out;
    }

    // Waits for the `n`th report row and gives it with the members whose
    // values depend on timing ("ms", "kbps", "rtx") set to -1.
    QString reportRow(int n = 1) {
        waitUntil([&] { return reportBodies().size() >= n; }, 10'000);
        const QList<QByteArray> bodies = reportBodies();
        if (bodies.size() < n) return u"<no report>"_s;
        std::optional<OrderedJson> row = OrderedJson::parse(bodies[n - 1]);
        if (!row || !row->isObject()) return QString::fromUtf8(bodies[n - 1]);
        for (const QString &key : {u"ms"_s, u"kbps"_s, u"rtx"_s})
            if (row->contains(key)) row->insert(key, -1);
        return QString::fromUtf8(row->toJson());
    }

    // The session ids the device answered, in order.
    QList<quint32> sessions() { return world.device().peer().sessionIds(); }

    // The app's packets of one type to the device.
    QList<QByteArray> appPackets(quint8 type) {
        QList<QByteArray> out;
        for (const devicesim::PeerReceived &r : world.device().peer().received())
            if (r.type == type) out << r.payload;
        return out;
    }

    QString downloads() const { return DeviceStorageApi::localDownloadDirectory(); }

    TempHome home;
    std::unique_ptr<FakeClock> clock;
    CoturnFixture coturn;
    QUdpSocket silent;  // a STUN server that never answers
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::unique_ptr<devicesim::PeerFileSender> sender;
    std::unique_ptr<BusDeviceSession> session;
    bool feature = true;
};

#define RAVO_REQUIRE_PEERS()                                                              \
    RAVO_REQUIRE_MOSQUITTO();                                                             \
    if (!CoturnFixture::available()) GTEST_SKIP() << "coturn (turnserver) is not installed"

class P2pDownloadTest : public ::testing::Test, public P2pDownloadWorld {
public:
    P2pDownloadTest() : P2pDownloadWorld(/*fakeClock=*/true) {}
    void SetUp() override {
        RAVO_REQUIRE_PEERS();
        ASSERT_NO_FATAL_FAILURE(setUp());
        // On the fake clock acks come far faster than real time: the device
        // need not wait before resending.
        sender->setResendGapMs(0);
    }
    void TearDown() override { tearDown(); }
};

const char *kSessionBase = R"("app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":"","via":"v4")";

QString row(const char *base, const char *rest) {
    return QString::fromUtf8(QByteArray("{") + base + (base[0] ? "," : "") + rest + "}");
}

TEST_F(P2pDownloadTest, ASmallFileArrivesWholeWithItsSidecarAndAnOkRow) {
    const QByteArray bytes = patternBytes(10 * 1024 + 1);  // eleven chunks, the last of 1 byte
    sender->addFile(u"tf"_s, kPath, bytes);
    auto out = start(item(bytes.size()));
    ASSERT_NO_FATAL_FAILURE(finish(out));
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    EXPECT_EQ(out->file, downloads() + u'/' + kName);
    EXPECT_EQ(sha256(readAll(out->file)), sha256(bytes));
    EXPECT_FALSE(QFileInfo::exists(out->file + u".part"_s));

    // The sidecar: its keys in their fixed order, "via" before "uid".
    const std::optional<OrderedJson> meta = OrderedJson::parse(readAll(out->file + u".meta.json"_s));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->keys(), (QStringList{u"signature"_s, u"source"_s, u"path"_s, u"file_name"_s, u"total_size"_s,
                                         u"downloaded_at"_s, u"via"_s, u"uid"_s}));
    EXPECT_EQ(meta->value(u"signature"_s).toString(), u"tf|%1|%2|%3"_s.arg(kPath, kName).arg(bytes.size()));
    EXPECT_EQ(meta->value(u"total_size"_s).toInteger(), bytes.size());
    EXPECT_EQ(meta->value(u"via"_s).toString(), u"p2p"_s);
    EXPECT_EQ(meta->value(u"uid"_s).toString(), world.uid());
    EXPECT_TRUE(runTask(DeviceStorageApi::hasLocalDownloadedFile(world.uid(), kName, kPath, DeviceStorageSource::tf, bytes.size())));

    // Three dones, then the device heard nothing more; the last progress
    // call is the whole file.
    waitUntil([&] { return appPackets(7).size() >= 3; });
    pumpEvents(50);
    EXPECT_EQ(appPackets(7).size(), 3);
    ASSERT_FALSE(out->progress.isEmpty());
    EXPECT_EQ(out->progress.last(), std::make_pair(qint64(bytes.size()), qint64(bytes.size())));
    EXPECT_EQ(str(reportRow()),
              str(row(kSessionBase, R"("kind":"get","result":"ok","reason":"ok","app_v6":false,"mcu_v6":false,)"
                                    R"("size":10241,"ms":-1,"bytes":10241,"kbps":-1,"rtx":-1,"dup":0)")));
    EXPECT_TRUE(printed(u"[P2P] get done bytes=10241 "_s));
    EXPECT_EQ(reportBodies().size(), 1);
}

// The device meets the first `done` with an abort. By then every chunk is
// held and `done` has gone out: the file is whole, and it is written and
// reported as a success. The fake clock stands still, so the done timers
// never fire and only the abort can end the transfer.
TEST_F(P2pDownloadTest, AnAbortAfterTheFirstDoneKeepsTheWholeFile) {
    const QByteArray bytes = patternBytes(7 * 1024 + 5);
    sender->addFile(u"tf"_s, kPath, bytes);
    devicesim::FileScript s;
    s.fault = devicesim::FileFault::AbortAtDone;
    s.abortReason = 3;
    sender->setScript(s);
    auto out = start(item(bytes.size()));
    ASSERT_TRUE(waitUntil([&] { return out->done; }, 20'000)) << "the download did not end";
    ASSERT_TRUE(out->otherError.isEmpty()) << out->otherError.toStdString();
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    EXPECT_EQ(sha256(readAll(out->file)), sha256(bytes));
    const std::optional<OrderedJson> meta = OrderedJson::parse(readAll(out->file + u".meta.json"_s));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->value(u"total_size"_s).toInteger(), bytes.size());
    EXPECT_EQ(out->progress.value(out->progress.size() - 1), std::make_pair(qint64(bytes.size()), qint64(bytes.size())));

    // The abort came after the first done, and the app sent none of its own.
    const std::optional<devicesim::FileTransferLog> log = sender->transfer(sessions().value(0));
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->complete);
    EXPECT_EQ(log->dones, 1);
    EXPECT_TRUE(appPackets(8).isEmpty());
    EXPECT_EQ(str(reportRow()),
              str(row(kSessionBase, R"("kind":"get","result":"ok","reason":"ok","app_v6":false,"mcu_v6":false,)"
                                    R"("size":7173,"ms":-1,"bytes":7173,"kbps":-1,"rtx":-1,"dup":0)")));
    EXPECT_TRUE(printed(u"[P2P] get done bytes=7173 "_s));
}

// One row of the outcome table.
struct OutcomeRow {
    const char *name;
    // Sets up the device (and the world) before the run starts; gives the
    // item to fetch.
    std::function<MediaFilelistItem(P2pDownloadTest &)> arrange;
    QString code;                  // the failure's code; "cancelled": DownloadCancelledException; "": ok
    std::optional<QString> detail;
    std::optional<quint8> abortSent;  // the app's abort reason, when it sends one
    const char *base;             // the report row's base
    const char *rest;             // the rest of the row, ms, kbps and rtx as -1
    bool sessionOpened = true;
    // Run when the device has the first start (a cancel, say).
    std::function<void(P2pDownloadTest &)> onStarted = {};

    friend void PrintTo(const OutcomeRow &row, std::ostream *os) { *os << row.name; }
};

class P2pDownloadOutcomeTest : public P2pDownloadTest, public ::testing::WithParamInterface<OutcomeRow> {
public:
    std::shared_ptr<DownloadCancelToken> token = std::make_shared<DownloadCancelToken>();
};

TEST_P(P2pDownloadOutcomeTest, EndsWithItsCodeItsAbortAndItsReportRow) {
    const OutcomeRow &r = GetParam();
    const MediaFilelistItem it = r.arrange(*this);
    auto out = start(it, token);
    ASSERT_NO_FATAL_FAILURE(finish(out, 60'000, [this, &r] {
        if (r.onStarted) r.onStarted(*this);
    }));
    if (r.code.isEmpty()) {
        EXPECT_FALSE(out->failure) << out->failure->text().toStdString();
        EXPECT_FALSE(out->file.isEmpty());
    } else if (r.code == u"cancelled"_s) {
        EXPECT_TRUE(out->cancelled);
    } else {
        ASSERT_TRUE(out->failure) << "no failure";
        EXPECT_EQ(str(out->failure->code), str(r.code));
        EXPECT_EQ(out->failure->detail, r.detail);
    }
    EXPECT_EQ(sessions().isEmpty(), !r.sessionOpened);
    // The abort goes out just before the run ends: give the device its turn.
    if (r.abortSent) waitUntil([&] { return !appPackets(8).isEmpty(); });
    pumpEvents(50);
    const QList<QByteArray> aborts = appPackets(8);
    if (r.abortSent) {
        ASSERT_EQ(aborts.size(), 1);
        EXPECT_EQ(aborts.first(), QByteArray(1, char(*r.abortSent)));
    } else {
        EXPECT_TRUE(aborts.isEmpty());
    }
    EXPECT_EQ(str(reportRow()), str(row(r.base, r.rest)));
    pumpEvents(20);
    EXPECT_EQ(reportBodies().size(), 1);
}

MediaFilelistItem withFile(P2pDownloadTest &t, qint64 size, devicesim::FileScript script = {}) {
    t.sender->addFile(u"tf"_s, kPath, patternBytes(size));
    t.sender->setScript(script);
    return t.item(size);
}

devicesim::FileScript script(devicesim::FileFault fault) {
    devicesim::FileScript s;
    s.fault = fault;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, P2pDownloadOutcomeTest,
    ::testing::Values(
        OutcomeRow{"skip_server_off",
                   [](P2pDownloadTest &t) {
                       t.feature = false;
                       return withFile(t, 5000);
                   },
                   u"skip_server_off"_s, std::nullopt, std::nullopt, "",
                   R"("kind":"get","result":"skip","reason":"skip_server_off","app_v6":false,"mcu_v6":false,)"
                   R"("size":5000,"ms":-1)",
                   false},
        OutcomeRow{"skip_mcu_no_p2p",
                   [](P2pDownloadTest &t) {
                       P2pGate::resetForTests();
                       P2pGate::setFeatureSwitchForTests([] { return true; });
                       NetInterfaces::setListerForTests([] { return QList<NetInterface>{}; });
                       return withFile(t, 5000);
                   },
                   u"skip_mcu_no_p2p"_s, std::nullopt, std::nullopt, "",
                   R"("kind":"get","result":"skip","reason":"skip_mcu_no_p2p","app_v6":false,"mcu_v6":false,)"
                   R"("size":5000,"ms":-1)",
                   false},
        OutcomeRow{"skip_too_big",
                   [](P2pDownloadTest &t) { return t.item(134'217'729); }, u"skip_too_big"_s, std::nullopt,
                   std::nullopt, "",
                   R"("kind":"get","result":"skip","reason":"skip_too_big","app_v6":false,"mcu_v6":false,)"
                   R"("size":134217729,"ms":-1)",
                   false},
        // Exactly 128 MiB passes the size rule and reaches the device,
        // which has no such file: the session's own code.
        OutcomeRow{"session_code_answer_nofile",
                   [](P2pDownloadTest &t) { return t.item(134'217'728); }, u"answer_nofile"_s, std::nullopt,
                   std::nullopt, R"("app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":"")",
                   R"("kind":"get","result":"fail","reason":"answer_nofile","app_v6":false,"mcu_v6":false,)"
                   R"("size":134217728,"ms":-1)"},
        OutcomeRow{"bad_size_too_big",
                   [](P2pDownloadTest &t) {
                       devicesim::FileScript s;
                       s.answerSize = QJsonValue(double(134'217'729));
                       return withFile(t, 5000, s);
                   },
                   u"bad_size"_s, u"134217729"_s, quint8(6), kSessionBase,
                   R"("kind":"get","result":"fail","reason":"bad_size","app_v6":false,"mcu_v6":false,)"
                   R"("size":5000,"ms":-1)"},
        OutcomeRow{"bad_size_none_listed_and_none_answered",
                   [](P2pDownloadTest &t) {
                       devicesim::FileScript s;
                       s.answerSize = QJsonValue(u"abc"_s);
                       t.sender->addFile(u"tf"_s, kPath, patternBytes(5000));
                       t.sender->setScript(s);
                       return t.item(0);
                   },
                   u"bad_size"_s, u"0"_s, quint8(6), kSessionBase,
                   R"("kind":"get","result":"fail","reason":"bad_size","app_v6":false,"mcu_v6":false,)"
                   R"("size":0,"ms":-1)"},
        OutcomeRow{"start_timeout",
                   [](P2pDownloadTest &t) { return withFile(t, 5000, script(devicesim::FileFault::NoData)); },
                   u"start_timeout"_s, std::nullopt, std::nullopt, kSessionBase,
                   R"("kind":"get","result":"fail","reason":"start_timeout","app_v6":false,"mcu_v6":false,)"
                   R"("size":5000,"ms":-1,"bytes":0,"kbps":-1,"rtx":-1,"dup":0)"},
        OutcomeRow{"data_timeout",
                   [](P2pDownloadTest &t) {
                       devicesim::FileScript s = script(devicesim::FileFault::SilentAfter);
                       s.afterChunks = 3;
                       return withFile(t, 10 * 1024, s);
                   },
                   u"data_timeout"_s, u"cum=3/10"_s, quint8(1), kSessionBase,
                   R"("kind":"get","result":"fail","reason":"data_timeout","app_v6":false,"mcu_v6":false,)"
                   R"("size":10240,"ms":-1,"bytes":0,"kbps":-1,"rtx":-1,"dup":0)"},
        OutcomeRow{"peer_abort",
                   [](P2pDownloadTest &t) {
                       devicesim::FileScript s = script(devicesim::FileFault::Abort);
                       s.abortReason = 9;
                       return withFile(t, 5000, s);
                   },
                   u"peer_abort"_s, u"9"_s, std::nullopt, kSessionBase,
                   R"("kind":"get","result":"fail","reason":"peer_abort","app_v6":false,"mcu_v6":false,)"
                   R"("size":5000,"ms":-1,"bytes":0,"kbps":-1,"rtx":-1,"dup":0)"},
        OutcomeRow{"cancelled",
                   [](P2pDownloadTest &t) { return withFile(t, 5000, script(devicesim::FileFault::NoData)); },
                   u"cancelled"_s, std::nullopt, quint8(2), kSessionBase,
                   R"("kind":"get","result":"fail","reason":"cancelled","app_v6":false,"mcu_v6":false,)"
                   R"("size":5000,"ms":-1,"bytes":0,"kbps":-1,"rtx":-1,"dup":0)",
                   true,
                   [](P2pDownloadTest &t) {
                       static_cast<P2pDownloadOutcomeTest &>(t).token->cancelled = true;
                   }},
        OutcomeRow{"bad_chunk_after_three_short_sends",
                   [](P2pDownloadTest &t) {
                       devicesim::FileScript s = script(devicesim::FileFault::ShortChunk);
                       s.chunk = 2;
                       s.times = 3;
                       return withFile(t, 4 * 1024, s);
                   },
                   u"bad_chunk"_s, u"idx=2 len=100 want=1024"_s, quint8(6), kSessionBase,
                   R"("kind":"get","result":"fail","reason":"bad_chunk","app_v6":false,"mcu_v6":false,)"
                   R"("size":4096,"ms":-1,"bytes":0,"kbps":-1,"rtx":-1,"dup":0)"},
        // The answer's size as text is used, whatever the list said.
        OutcomeRow{"ok_with_the_answers_size_as_text",
                   [](P2pDownloadTest &t) {
                       devicesim::FileScript s;
                       s.answerSize = QJsonValue(u"2048"_s);
                       t.sender->addFile(u"tf"_s, kPath, patternBytes(2048));
                       t.sender->setScript(s);
                       return t.item(4096);
                   },
                   QString(), std::nullopt, std::nullopt, kSessionBase,
                   R"("kind":"get","result":"ok","reason":"ok","app_v6":false,"mcu_v6":false,)"
                   R"("size":4096,"ms":-1,"bytes":2048,"kbps":-1,"rtx":-1,"dup":0)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A chunk shorter than its place is refused and asked for again; a longer
// one is cut. The file is byte for byte the device's.
TEST_F(P2pDownloadTest, AShortChunkIsRefusedAndALongOneCut) {
    const QByteArray bytes = patternBytes(6 * 1024 + 300);
    sender->addFile(u"tf"_s, kPath, bytes);
    devicesim::FileScript s = script(devicesim::FileFault::ShortChunk);
    s.chunk = 1;
    s.times = 2;  // two refusals of the same index are still no end
    sender->queueScript(s);
    auto out = start(item(bytes.size()));
    ASSERT_NO_FATAL_FAILURE(finish(out));
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    EXPECT_EQ(sha256(readAll(out->file)), sha256(bytes));
    EXPECT_EQ(printedCount(u"[P2P] get chunk rejected idx=1 len=100 want=1024"_s), 2);
    EXPECT_TRUE(appPackets(8).isEmpty());
    // Refused chunks are in no counter of the acks: the first ack after
    // the first pass counts the seven good chunks only.
    const devicesim::FileTransferLog log = sender->transfers().value(0);
    EXPECT_GE(log.resent, 2);

    // The long chunk: the middle one and the last one both carry 100 bytes
    // past their place.
    for (quint32 chunk : {3u, 6u}) {
        SCOPED_TRACE(chunk);
        devicesim::FileScript longer = script(devicesim::FileFault::LongChunk);
        longer.chunk = chunk;
        sender->queueScript(longer);
        auto again = start(item(bytes.size()));
        ASSERT_NO_FATAL_FAILURE(finish(again));
        ASSERT_FALSE(again->failure) << again->failure->text().toStdString();
        EXPECT_EQ(QFileInfo(again->file).size(), bytes.size());
        EXPECT_EQ(sha256(readAll(again->file)), sha256(bytes));
    }
}

// The rx and rx-bytes fields of the acks leave a refused chunk out.
TEST_F(P2pDownloadTest, ARefusedChunkStaysOutOfTheAckCounters) {
    const QByteArray bytes = patternBytes(3 * 1024);
    sender->addFile(u"tf"_s, kPath, bytes);
    devicesim::FileScript s = script(devicesim::FileFault::ShortChunk);
    s.chunk = 0;
    s.times = 1;
    sender->queueScript(s);
    auto out = start(item(bytes.size()));
    ASSERT_NO_FATAL_FAILURE(finish(out));
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    // The first ack follows the fin of the first pass: chunks 1 and 2 held,
    // chunk 0 missing.
    const QList<QByteArray> acks = appPackets(5);
    ASSERT_FALSE(acks.isEmpty());
    const QByteArray first = acks.first();
    ASSERT_GE(first.size(), 23 + 6);
    EXPECT_EQ(P2pPayload::be32(first, 0), 0u);        // contiguous
    EXPECT_EQ(P2pPayload::be32(first, 4), 3u);        // known end
    EXPECT_EQ(P2pPayload::be32(first, 8), 2u);        // rx: the refused chunk not counted
    EXPECT_EQ(P2pPayload::be32(first, 12), 2048u);    // rx bytes
    EXPECT_EQ(quint8(first[22]), 1);
    EXPECT_EQ(P2pPayload::be32(first, 23), 0u);
}

// Writing fails where a directory holds the temporary name: the earlier
// good copy under the final name and its sidecar stay as they were, and so
// does the directory (it is no file of this download's).
TEST_F(P2pDownloadTest, AWriteErrorLeavesTheEarlierCopyAndItsSidecar) {
    const QString final = downloads() + u'/' + kName;
    ASSERT_TRUE(QDir().mkpath(final + u".part"_s));
    // An earlier download of this device's file, so this one replaces it.
    const QByteArray earlier = R"({"signature":"earlier","uid":")" + world.uid().toUtf8() + R"("})";
    {
        QFile f(final);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the earlier good copy");
        QFile m(final + u".meta.json"_s);
        ASSERT_TRUE(m.open(QIODevice::WriteOnly));
        m.write(earlier);
    }
    const QByteArray bytes = patternBytes(3000);
    sender->addFile(u"tf"_s, kPath, bytes);
    auto out = start(item(bytes.size()));
    ASSERT_NO_FATAL_FAILURE(finish(out));
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(str(out->failure->code), "write_error");
    EXPECT_TRUE(out->failure->detail && !out->failure->detail->isEmpty());
    EXPECT_EQ(readAll(final), "the earlier good copy");
    EXPECT_EQ(readAll(final + u".meta.json"_s), earlier);
    EXPECT_TRUE(QFileInfo(final + u".part"_s).isDir());
    EXPECT_FALSE(QFileInfo::exists(final + u".meta.part"_s));
    EXPECT_TRUE(appPackets(8).isEmpty());  // the session was closed before writing
    EXPECT_EQ(str(reportRow()),
              str(row(kSessionBase, R"("kind":"get","result":"fail","reason":"write_error","app_v6":false,)"
                                    R"("mcu_v6":false,"size":3000,"ms":-1,"bytes":3000,"kbps":-1,"rtx":-1,"dup":0)")));
}

// A device file name that tries to climb out lands inside the downloads
// folder all the same.
TEST_F(P2pDownloadTest, AHostileNameStaysInsideTheDownloadsFolder) {
    const QString hostile = u"../../escaped.mp4"_s;
    const QByteArray bytes = patternBytes(1500);
    sender->addFile(u"tf"_s, kPath, bytes);
    auto out = start(item(bytes.size(), hostile));
    ASSERT_NO_FATAL_FAILURE(finish(out));
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    const QFileInfo saved(out->file);
    EXPECT_EQ(saved.absolutePath(), QFileInfo(downloads()).absoluteFilePath());
    EXPECT_EQ(readAll(out->file), bytes);
    EXPECT_FALSE(QFileInfo::exists(home.documents() + u"/escaped.mp4"_s));
    EXPECT_FALSE(QFileInfo::exists(home.root() + u"/escaped.mp4"_s));
    const std::optional<OrderedJson> meta = OrderedJson::parse(readAll(out->file + u".meta.json"_s));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->value(u"file_name"_s).toString(), hostile);
}

// The device sends nothing after `start` but a hello: start goes out every
// 200 ms for 6 s, the hello gets its helloAck, and the transfer ends
// without an abort.
TEST_F(P2pDownloadTest, StartIsRepeatedUntilTheStartTimeout) {
    sender->addFile(u"tf"_s, kPath, patternBytes(3000));
    sender->setScript(script(devicesim::FileFault::NoData));
    auto out = start(item(3000));
    int helloAcksAtStart = 0;
    ASSERT_NO_FATAL_FAILURE(finish(out, 60'000, [this, &helloAcksAtStart] {
        helloAcksAtStart = int(appPackets(2).size());
        world.device().peer().sendPacket(sessions().value(0), devicesim::kHello);
    }));
    EXPECT_EQ(appPackets(2).size(), helloAcksAtStart + 1);
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(str(out->failure->code), "start_timeout");
    // At once, then every 200 ms up to 6 s: 1 + 30.
    EXPECT_EQ(appPackets(3).size(), 31);
    EXPECT_TRUE(appPackets(5).isEmpty());  // no acks before data
}

// ---- over the relay, with loss, duplicates and reordering ----------------

// A 5 MB H.264 MP4 made by ffmpeg, once for the suite.
struct Mp4Fixture {
    QTemporaryDir dir;
    QString path;
    QString error;
};

const Mp4Fixture &mp4() {
    static Mp4Fixture made = [] {
        Mp4Fixture f;
        f.path = f.dir.path() + u"/clip.mp4"_s;
        QProcess ffmpeg;
        ffmpeg.start(u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                   u"testsrc2=size=640x360:rate=25"_s, u"-t"_s, u"9"_s, u"-c:v"_s, u"libx264"_s,
                                   u"-preset"_s, u"ultrafast"_s, u"-b:v"_s, u"5M"_s, u"-maxrate"_s, u"5M"_s,
                                   u"-bufsize"_s, u"10M"_s, u"-pix_fmt"_s, u"yuv420p"_s, f.path});
        if (!ffmpeg.waitForStarted(20'000) || !ffmpeg.waitForFinished(120'000) || ffmpeg.exitCode() != 0)
            f.error = u"ffmpeg failed: "_s + QString::fromLocal8Bit(ffmpeg.readAllStandardError());
        return f;
    }();
    return made;
}

bool ffprobeOpens(const QString &path, QString *codec) {
    QProcess probe;
    probe.start(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-show_entries"_s,
                               u"stream=codec_name"_s, u"-of"_s, u"default=nw=1:nk=1"_s, path});
    if (!probe.waitForStarted(20'000) || !probe.waitForFinished(60'000)) return false;
    *codec = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    return probe.exitCode() == 0;
}

quint16 freeUdpPort() {
    QUdpSocket s;
    s.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return s.localPort();
}

struct LossCase {
    const char *name;
    double loss;

    friend void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }
};

class P2pDownloadRelayTest : public ::testing::Test,
                             public P2pDownloadWorld,
                             public ::testing::WithParamInterface<LossCase> {
public:
    P2pDownloadRelayTest() : P2pDownloadWorld(/*fakeClock=*/false) {}
    void SetUp() override {
        RAVO_REQUIRE_PEERS();
        if (!mp4().error.isEmpty()) GTEST_SKIP() << mp4().error.toStdString();
        ASSERT_NO_FATAL_FAILURE(setUp());
        // The device's port is fixed, so the relay can stand in front of it
        // and the device announces the relay.
        const quint16 devicePort = freeUdpPort();
        relay = std::make_unique<UdpRelay>(devicePort);
        ASSERT_TRUE(relay->isBound());
        devicesim::PeerSettings &peer = world.device().peer().settings();
        peer.v4Port = devicePort;
        peer.announceC4 = u"127.0.0.1:%1"_s.arg(relay->port());
    }
    void TearDown() override {
        tearDown();
        relay.reset();
    }
    std::unique_ptr<UdpRelay> relay;
};

TEST_P(P2pDownloadRelayTest, AFiveMegabyteMp4ArrivesByteExact) {
    const LossCase &c = GetParam();
    QFile source(mp4().path);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    ASSERT_GE(bytes.size(), 5'000'000);
    sender->addFile(u"tf"_s, kPath, bytes);
    for (UdpRelay::Direction d : {UdpRelay::Direction::ToPeer, UdpRelay::Direction::ToClient}) {
        relay->setLoss(d, c.loss, d == UdpRelay::Direction::ToPeer ? 7u : 11u);
        relay->setRules(d, {UdpRelay::Rule::duplicate([](const UdpRelay::Datagram &g) { return g.index % 17 == 0; }),
                            UdpRelay::Rule::hold([](const UdpRelay::Datagram &g) { return g.index % 23 == 0; }, 3)});
    }

    QElapsedTimer took;
    took.start();
    auto out = start(item(bytes.size()));
    ASSERT_NO_FATAL_FAILURE(finish(out, 180'000));
    const qint64 tookMs = took.elapsed();
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    EXPECT_EQ(sha256(readAll(out->file)), sha256(bytes));

    // Progress: never more than every 100 ms, never backwards, the whole
    // file last.
    ASSERT_FALSE(out->progress.isEmpty());
    EXPECT_LE(out->progress.size(), tookMs / P2pDownload::kProgressEveryMs + 2);
    for (qsizetype i = 1; i < out->progress.size(); ++i)
        EXPECT_LE(out->progress[i - 1].first, out->progress[i].first);
    EXPECT_EQ(out->progress.last(), std::make_pair(qint64(bytes.size()), qint64(bytes.size())));
    QString codec;
    EXPECT_TRUE(ffprobeOpens(out->file, &codec));
    EXPECT_EQ(codec, u"h264"_s);

    const std::optional<OrderedJson> meta = OrderedJson::parse(readAll(out->file + u".meta.json"_s));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->keys(), (QStringList{u"signature"_s, u"source"_s, u"path"_s, u"file_name"_s, u"total_size"_s,
                                         u"downloaded_at"_s, u"via"_s, u"uid"_s}));
    EXPECT_EQ(meta->value(u"total_size"_s).toInteger(), bytes.size());

    // The relay did what it was asked to; the report counts the gaps acked
    // and the duplicates received.
    EXPECT_GT(relay->forwarded(UdpRelay::Direction::ToClient), bytes.size() / 1024);
    if (c.loss > 0) { EXPECT_GT(relay->dropped(UdpRelay::Direction::ToClient), 0); }
    waitUntil([&] { return !reportBodies().isEmpty(); }, 10'000);
    const std::optional<OrderedJson> row = OrderedJson::parse(reportBodies().value(0));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value(u"result"_s).toString(), u"ok"_s);
    EXPECT_EQ(row->value(u"bytes"_s).toInteger(), bytes.size());
    EXPECT_GT(row->value(u"dup"_s).toInteger(), 0);
    if (c.loss > 0) { EXPECT_GT(row->value(u"rtx"_s).toInteger(), 0); }
}

INSTANTIATE_TEST_SUITE_P(Loss, P2pDownloadRelayTest,
                         ::testing::Values(LossCase{"none", 0.0}, LossCase{"five_percent", 0.05},
                                           LossCase{"twenty_percent", 0.20}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

#undef RAVO_REQUIRE_PEERS
