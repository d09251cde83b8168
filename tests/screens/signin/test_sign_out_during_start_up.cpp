// A sign-out while the home screen is still starting up, against a real
// broker, the cloud stand-in and two device stand-ins of the account: from
// the moment the user signs out (or the client finds the sign-in expired and
// signs out by itself), nothing more is started for the account. The home
// screen that is left behind (its deletion comes later, as the sign-in gate
// only schedules it) prints no start-up line, the cloud is asked nothing, the
// devices receive nothing but the presence link's offline frame of the
// sign-out, and no link of the account comes up again on the broker; its
// deletion then adds nothing either.

#include "device_call_state.h"

#include "cloud/app_auth_api.h"
#include "core/app_clock.h"
#include "core/log_buffer.h"
#include "home/home_page_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_presence_heartbeat.h"
#include "screens/home/home_shell.h"
#include "screens/signin/auth_gate.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/signed_in_services.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace sign_out_test {

using devicesim::ReceivedMessage;

const QString kBootstrap = u"/api/app/device/bootstrap"_s;
const QString kDeviceList = u"/api/app/device/list"_s;
const QString kProfile = u"/api/app/user/profile"_s;
const QString kSecondUid = u"FEDCBA9876543210FEDCBA9876543210"_s;

// A 403 with the cloud's "token invalid" code.
cloudsim::Fault tokenInvalid() {
    return cloudsim::Fault::status(403, R"({"code":1001,"message":"token invalid"})");
}

bool isOfflineFrame(const ReceivedMessage &m) {
    const QJsonValue online = m.json().value(u"app_online"_s);
    return m.kind() == u"app_presence"_s && online.isBool() && !online.toBool();
}

std::string describe(const QList<ReceivedMessage> &messages) {
    QStringList lines;
    for (const ReceivedMessage &m : messages)
        lines.append(QString::number(m.seq) + u' ' + m.topic + u' ' + QString::fromUtf8(m.payload));
    return lines.join(u'\n').toStdString();
}

std::string describe(const QList<cloudsim::JournalEntry> &requests) {
    QStringList lines;
    for (const cloudsim::JournalEntry &e : requests)
        lines.append(QString::number(e.seq) + u' ' + QString::fromLatin1(e.method) + u' ' + e.path);
    return lines.join(u'\n').toStdString();
}

// The lines of the program that show work for the account: a start-up step
// of the home screen, a connect, a request to the cloud, a command or a
// presence frame for a device, or one still waited for. The sign-out's own
// lines (its disconnects, the presence links' offline frames, the commands it
// drops) are not among them.
bool worksForAccount(const QString &line) {
    if (line.startsWith(u"[HOME] "_s)) return !line.startsWith(u"[HOME] _disconnectAllSessions"_s);
    static const QStringList starts = {
        u"[APP-BOOT] request"_s,          u"[MQTT-IO] ===== connect() START"_s, u"[MQTT-IO] main connected"_s,
        u"[MQTT-IO] publish command"_s,   u"[MQTT-IO] subscribe"_s,             u"[CMD] issue"_s,
        u"[CMD] timeout"_s,               u"[PRESENCE] signalMcuStopMedia"_s,   u"[PRESENCE] pingPresence"_s,
        u"[PRESENCE] resumed"_s,          u"[PRESENCE-ISO] state"_s,            u"[PRESENCE-ISO] connect"_s,
        u"[PRESENCE-ISO] flushing"_s,     u"[OFFLINE-PROBE]"_s,                 u"[MQTT-WD]"_s,
        u"[NAMES]"_s,                     u"[LOCAL] "_s,                        u"[WATCHDOG]"_s,
    };
    for (const QString &s : starts)
        if (line.startsWith(s)) return true;
    return false;
}

// Holds back the deletion that the gate schedules for the home screen it lets
// go, until the test deletes it: meanwhile the screen can only stop by itself.
// (The fake clock runs scheduled deletions whenever it moves on.)
class DeletionHold : public QObject {
public:
    bool asked = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::DeferredDelete) return false;
        asked = true;
        return true;
    }
};

class SignOutDuringStartUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        resetAll();
    }
    void TearDown() override {
        gate.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pumpEvents(50);
        // The presence worker's thread stops before the clock that its
        // timers were made on goes.
        AppPresenceHeartbeat::resetForTests();
        resetAll();
        clock.reset();
    }
    static void resetAll() {
        resetSignedInServicesForTests();
        HomeServerMaps::resetForTests();
    }

    // The standard gate whose home screen runs the real home controller;
    // its calls into other subsystems are noted, but for the stop of every
    // device's media at the end of the start-up, which goes to the devices.
    AuthGateServices services() {
        AuthGateServices s = AuthGateServices::standard();
        s.makeSignedOutPage = [](AuthGateServices::LoggedIn) -> QWidget * {
            auto *page = new QWidget;
            page->setObjectName(u"signedOut"_s);
            return page;
        };
        s.makeHomePage = [this](HomePage page) -> QWidget * {
            HomeCollaborators c = HomeCollaborators::recording(homeJournal);
            c.signalAllDevicesStopMedia = HomeCollaborators::standard().signalAllDevicesStopMedia;
            // The controller reconciles the cards with the cloud's list itself.
            c.syncBoundDeviceCards = nullptr;
            auto *made = new HomeShell(std::move(page), std::move(c));
            made->installEventFilter(&hold);
            shell = made;
            return made;
        };
        s.refreshBoundUids = []() -> QCoro::Task<> { co_return; };
        s.refreshProfile = []() -> QCoro::Task<> { co_return; };
        return s;
    }

    // Moves the fake clock in short steps, letting real I/O and the presence
    // worker's thread run in between.
    void advance(qint64 ms) {
        while (ms > 0) {
            const qint64 step = qMin<qint64>(ms, 250);
            clock->advance(step);
            pumpEvents(15);
            ms -= step;
        }
    }

    devicesim::DeviceSim &device(const QString &uid) { return *world.device(uid); }
    QStringList uids() const { return {QString::fromLatin1(DeviceWorld::kUid), kSecondUid}; }

    int requestsFor(const QString &path) { return int(world.cloud().journal(path).size()); }
    int getStatusFor(const QString &uid) {
        int n = 0;
        for (const cloudsim::JournalEntry &e : world.cloud().journal())
            n += e.path == u"/api/app/device/"_s + uid + u"/get_status"_s;
        return n;
    }
    // The device number of the n-th bootstrap request (from 0).
    QString bootstrapUid(int n) {
        const QList<cloudsim::JournalEntry> asked = world.cloud().journal(kBootstrap);
        if (asked.size() <= n) return {};
        return QJsonDocument::fromJson(asked.at(n).body).object().value(u"uid"_s).toString();
    }
    // Lines of the broker's log that connect a client of the app's account.
    QStringList appConnects(qsizetype from = 0) {
        QStringList out;
        const QString account = u"u'"_s + world.appCredentials().username + u"'"_s;
        for (const QString &line : world.broker().log().mid(from).split(u'\n'))
            if (line.contains(u"New client connected"_s) && line.contains(account)) out << line;
        return out;
    }
    // The app's clients connected now, by their client ids.
    QSet<QString> appClientsConnected() {
        static const QRegularExpression connected(u"New client connected from \\S+ as (\\S+) .*u'([^']*)'"_s);
        static const QRegularExpression gone(u"(?:Client (\\S+) (?:disconnected|closed its connection|has exceeded "
                                             u"timeout)|Socket error on client (\\S+), disconnecting)"_s);
        QSet<QString> ids;
        for (const QString &line : world.broker().log().split(u'\n')) {
            if (const auto m = connected.match(line); m.hasMatch()) {
                if (m.captured(2) == world.appCredentials().username) ids.insert(m.captured(1));
            } else if (const auto g = gone.match(line); g.hasMatch()) {
                ids.remove(g.captured(1).isEmpty() ? g.captured(2) : g.captured(1));
            }
        }
        return ids;
    }

    // Where every journal stood when the sign-out began.
    struct Marks {
        quint64 cloudSeq = 0;
        QHash<QString, quint64> deviceSeq;
        qsizetype brokerLog = 0;
        qsizetype homeJournal = 0;
    };
    Marks mark() {
        Marks m;
        const QList<cloudsim::JournalEntry> asked = world.cloud().journal();
        m.cloudSeq = asked.isEmpty() ? 0 : asked.last().seq;
        for (const QString &uid : uids()) m.deviceSeq.insert(uid, device(uid).lastSeq());
        m.brokerLog = world.broker().log().size();
        m.homeJournal = homeJournal->size();
        return m;
    }
    QList<cloudsim::JournalEntry> requestsSince(const Marks &m) {
        QList<cloudsim::JournalEntry> out;
        for (const cloudsim::JournalEntry &e : world.cloud().journal())
            if (e.seq > m.cloudSeq) out << e;
        return out;
    }
    QList<ReceivedMessage> receivedSince(const Marks &m, const QString &uid) {
        QList<ReceivedMessage> out;
        for (const ReceivedMessage &r : device(uid).journal())
            if (r.seq > m.deviceSeq.value(uid)) out << r;
        return out;
    }

    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<FakeClock> clock;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    DeletionHold hold;
    std::unique_ptr<AuthGate> gate;
    QPointer<HomeShell> shell;
};

// The moments of the start-up at which the user signs out from a screen of
// the home screen, and the sign-out the client makes itself when a device's
// connect finds the sign-in expired.
TEST_F(SignOutDuringStartUpTest, NothingGoesOutForTheSignedOutAccountButTheOfflineFrames) {
    QString error;
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    ASSERT_NE(world.addDevice(kSecondUid, u"dev43"_s, &error, /*heartbeatMs=*/0), nullptr) << error.toStdString();
    env = std::make_unique<CloudTestEnv>(world.cloudInstance());
    clock.emplace();

    struct Row {
        const char *name;
        // Faults and the cloud's view of the devices, before the gate starts.
        std::function<void()> arrange;
        // Runs the start-up up to the moment; the home screen's state.
        std::function<void(HomePageState &)> reach;
        // The sign-out, or none: the client signs out by itself on the way.
        bool byUser;
        // Waits for what the cloud held back to come back after the sign-out.
        std::function<void()> lateReplies;
        // The presence links up when the sign-out begins.
        int linksUp;
        // Requests already on their way when the journals were marked.
        QStringList inFlight;
    };
    const std::vector<Row> rows = {
        {"while the device list loads",
         [&] { world.cloud().addFault(kDeviceList, cloudsim::Fault::delay(1500).count(1)); },
         [&](HomePageState &) {
             ASSERT_TRUE(waitUntil([&] { return requestsFor(kDeviceList) == 1; }, 20'000));
         },
         true, [&] { pumpEvents(3'000); }, 0, {}},
        {"while the second device's session connects",
         [&] {
             world.cloud().addFault(kBootstrap, cloudsim::Fault::delay(0).count(1));
             world.cloud().addFault(kBootstrap, cloudsim::Fault::delay(6'000).count(1));
         },
         [&](HomePageState &s) {
             ASSERT_TRUE(waitUntil([&] { return requestsFor(kBootstrap) == 2; }, 20'000));
             const QString first = bootstrapUid(0);
             // The first device is connected and quiet: its presence link
             // said the app watches, its handshake asked once and waits.
             ASSERT_TRUE(waitUntil([&] {
                 return getStatusFor(first) == 1 && appClientsConnected().size() == 2 &&
                        !device(first).journal(u"app_presence"_s).isEmpty();
             }, 20'000)) << printedLines().join(u'\n').toStdString();
             pumpEvents(100);
             ASSERT_EQ(printedCount(u"[APP-BOOT] response"_s), 1) << "the second bootstrap is still held";
             EXPECT_FALSE(s.startedUp());
         },
         true,
         [&] {
             // The held bootstrap's answer has come back: it is read, or the
             // connect it belonged to has ended without reading it.
             EXPECT_TRUE(waitUntil([] {
                 return printed(u"[MQTT-IO] connect abandoned: session released"_s) ||
                        printedCount(u"[APP-BOOT] response"_s) == 2;
             }, 20'000)) << printedLines().join(u'\n').toStdString();
         },
         1, {}},
        {"right after start-up",
         [] {},
         [&](HomePageState &s) {
             ASSERT_TRUE(waitUntil([&] { return s.startedUp(); }, 20'000)) << printedLines().join(u'\n').toStdString();
             // Both devices are connected and quiet: each was told to stop
             // its media, its presence link said the app watches, and its
             // handshake asked once and waits.
             ASSERT_TRUE(waitUntil([&] {
                 bool quiet = appClientsConnected().size() == 4;
                 for (const QString &uid : uids()) {
                     quiet = quiet && printedCount(u"[CMD] issue uid="_s + uid) == 1 &&
                             !device(uid).journal(u"app_presence"_s).isEmpty() && getStatusFor(uid) == 1;
                 }
                 return quiet;
             }, 20'000)) << appClientsConnected().size() << " clients; get_status " << getStatusFor(uids()[0]) << "/"
                          << getStatusFor(uids()[1]) << "\n"
                          << describe(device(uids()[0]).journal()) << "\n"
                          << describe(device(uids()[1]).journal()) << "\n"
                          << printedLines().join(u'\n').toStdString();
             pumpEvents(100);
         },
         true, [] {}, 2, {}},
        {"after the second device's connect found the sign-in expired",
         [&] {
             world.cloud().addFault(kBootstrap, cloudsim::Fault::delay(0).count(1));
             world.cloud().addFault(kBootstrap, tokenInvalid().count(2));
             // The third try is answered a while after it was asked.
             world.cloud().addFault(kBootstrap, tokenInvalid().after(3'000).count(1));
             world.cloud().addFault(kProfile, tokenInvalid());
         },
         [&](HomePageState &s) {
             ASSERT_TRUE(waitUntil([&] { return requestsFor(kBootstrap) == 2; }, 20'000));
             const QString first = bootstrapUid(0);
             ASSERT_TRUE(waitUntil([&] {
                 return getStatusFor(first) == 1 && appClientsConnected().size() == 2 &&
                        printedCount(u"[MQTT-IO] step1 attempt=1 done"_s) == 2;
             }, 20'000)) << printedLines().join(u'\n').toStdString();
             // The second device's session tries twice more, 2 s and 4 s
             // apart, while the first device's handshake goes on asking.
             for (int attempt = 2; attempt <= 3; ++attempt) {
                 pumpEvents(20);
                 advance((attempt - 1) * 2'000);
                 ASSERT_TRUE(waitUntil([&] { return requestsFor(kBootstrap) == attempt + 1; }, 20'000));
                 if (attempt == 2)
                     ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-IO] step1 attempt=2 done"_s); }, 20'000));
             }
             // What the first device's handshake and presence link sent on
             // the way has arrived.
             pumpEvents(300);
             ASSERT_FALSE(printed(u"[HOME] login expired"_s)) << "the third try is still held";
             EXPECT_FALSE(s.startedUp());
         },
         false,
         [&] {
             ASSERT_TRUE(waitUntil([] { return printed(u"[AUTH] 已退出登录,回到登录页"_s); }, 20'000))
                 << printedLines().join(u'\n').toStdString();
         },
         1, {kProfile}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        shell = nullptr;
        hold.asked = false;
        resetAll();
        homeJournal->clear();
        world.cloud().clearFaults();
        world.cloud().clearJournal();
        for (const QString &uid : uids()) {
            device(uid).clearJournal();
            device(uid).setAckMode(devicesim::AckMode::Silent);
            // The handshakes go on asking until the sign-out.
            world.cloud().deviceCalls().setDeviceOnline(uid, false);
        }
        row.arrange();
        AppAuthApi::saveSession(AppUserSession(world.token(), world.phone(), u"张三"_s, u"user"_s, uids(),
                                               AppMembership::defaults()));
        AppAuthApi::resetForTests();
        const QSet<QString> before = appClientsConnected();
        ASSERT_TRUE(before.isEmpty()) << QStringList(before.values()).join(u' ').toStdString();

        gate = std::make_unique<AuthGate>(services());
        ASSERT_TRUE(waitUntil([&] { return shell != nullptr; }, 20'000));
        HomePageState &state = shell->state();
        ASSERT_NO_FATAL_FAILURE(row.reach(state));

        const Marks at = mark();
        qsizetype logAt = printedLines().size();
        if (row.byUser) {
            startDetached(state._logoutFromSubpage());
        }
        ASSERT_NO_FATAL_FAILURE(row.lateReplies());
        ASSERT_TRUE(waitUntil([&] { return !gate->session().has_value(); }, 20'000));
        ASSERT_EQ(gate->page()->objectName(), u"signedOut"_s);
        ASSERT_FALSE(AppAuthApi::signedIn());
        if (!row.byUser) {
            // The sign-out began where the client found the sign-in expired.
            const QStringList lines = printedLines();
            logAt = lines.indexOf(QRegularExpression(u"^\\[HOME\\] login expired -> back to sign-in"_s));
            ASSERT_GE(logAt, 0) << lines.join(u'\n').toStdString();
            ++logAt;
        }

        // The screen left behind lives on until its deletion: every timer
        // of its start-up would have fired meanwhile.
        advance(HomePageState::kStatusRefreshMs + 10'000);
        ASSERT_TRUE(shell);
        EXPECT_TRUE(hold.asked) << "the gate let the home screen go";
        // Then it goes, and its disposal adds nothing but what it must.
        delete shell.data();
        pumpEvents(200);
        advance(10'000);
        pumpEvents(200);

        const QStringList lines = printedLines();
        QStringList started;
        for (qsizetype i = logAt; i < lines.size(); ++i)
            if (worksForAccount(lines[i])) started << lines[i];
        EXPECT_TRUE(started.isEmpty()) << started.join(u'\n').toStdString();
        EXPECT_EQ(homeJournal->mid(at.homeJournal), QStringList());

        QList<cloudsim::JournalEntry> asked = requestsSince(at);
        for (const QString &path : row.inFlight) {
            const auto it = std::find_if(asked.begin(), asked.end(),
                                         [&](const cloudsim::JournalEntry &e) { return e.path == path; });
            if (it != asked.end()) asked.erase(it);
        }
        EXPECT_TRUE(asked.isEmpty()) << describe(asked);

        // A device whose presence link was up hears the sign-out's offline
        // frame last, once; before it the link may still carry frames of
        // the state it had before the sign-out reached the presence worker
        // (the worker's own beat, or a frame still on its way). A device
        // without a link hears nothing.
        int linksUp = 0;
        for (const QString &uid : uids()) {
            bool hadLink = false;
            for (const ReceivedMessage &m : device(uid).journal())
                hadLink = hadLink || (m.seq <= at.deviceSeq.value(uid) && m.kind() == u"app_presence"_s);
            const QList<ReceivedMessage> got = receivedSince(at, uid);
            if (!hadLink) {
                EXPECT_TRUE(got.isEmpty()) << uid.toStdString() << "\n" << describe(got);
                continue;
            }
            ++linksUp;
            QList<ReceivedMessage> offline, other;
            for (const ReceivedMessage &m : got) (isOfflineFrame(m) ? offline : other) << m;
            EXPECT_EQ(offline.size(), 1) << uid.toStdString() << "\n" << describe(got);
            EXPECT_TRUE(!got.isEmpty() && isOfflineFrame(got.last())) << uid.toStdString() << "\n" << describe(got);
            for (const ReceivedMessage &m : other)
                EXPECT_EQ(m.kind(), u"app_presence"_s) << uid.toStdString() << "\n" << describe(got);
        }
        EXPECT_EQ(linksUp, row.linksUp);

        EXPECT_EQ(appConnects(at.brokerLog), QStringList());
        EXPECT_TRUE(waitUntil([&] { return appClientsConnected().isEmpty(); }, 10'000))
            << QStringList(appClientsConnected().values()).join(u' ').toStdString();

        gate.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pumpEvents(50);
        AppPresenceHeartbeat::resetForTests();
    }
}

}  // namespace sign_out_test
