// The demo as a newcomer sees it: `scripts/demo --peers-only` starts the
// broker, the cloud's stand-in and the two devices' stand-ins on loopback and
// writes the client's preferences; the whole application then runs here over
// that preferences file, signs in as the demo account through the sign-in
// screen's own widgets, and once the connect grace is over shows one device
// online and one offline. The window is saved in the three languages.
// Meanwhile no token or broker password of the demo shows in a command line
// or in a file the demo leaves behind, and its file of them goes with it.
// A clip group of the online device downloads over the peer-to-peer link
// (the demo's STUN server on loopback) and, with the device's peer side off,
// through the cloud's upload job; either way the files are the device's own
// bytes. The live view plays the device's picture over the peer-to-peer link,
// the chosen camera's, and another camera's after a switch; over the cloud it
// shows the device's own pictures too: the cloud's stand-in tells when the
// push is ready and serves it. The demo keeps what a real service keeps: a
// restart of it keeps the user signed in, and "检查更新" answers from its
// download site with either answer its setting chooses.

#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "cloud/sentry_alerts.h"
#include "core/app_build.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "entry/my_app.h"
#include "home/app_update.h"
#include "home/home_page_state.h"
#include "hub/device_filelist.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "models/media_clip_group.h"
#include "models/tesla_clip_group.h"
#include "models/tesla_clip_name.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_live_receiver.h"
#include "platform/secret_store.h"
#include "playback/live_monitor_page_state.h"
#include "recordings/media_filelist_page_state.h"
#include "screens/home/app_update_dialogs.h"
#include "screens/home/home_shell.h"
#include "screens/me/me_page.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/live_monitor_page.h"
#include "screens/widgets/p2p_badge.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/auth_gate.h"
#include "screens/signin/login_page.h"
#include "screens/signin/privacy_consent_gate.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "demo/demo_peers.h"
#include "support/fake_clock.h"
#include "support/loopback_stun.h"
#include "support/mosquitto_fixture.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/sign_in_gate.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <iostream>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

using namespace demo;

namespace {


// What must never be shown to other users, each with a name to report it by
// (the value itself is never printed).
struct Secret {
    QString what;
    QByteArray value;
};

// The demo's secrets file: "user <phone> token <token>" and the broker
// accounts "mqtt cloud <user> <password>", "mqtt app <phone> <user>
// <password>", "mqtt device <uid> <device id> <user> <password>".
QList<Secret> secretsIn(const QByteArray &content) {
    QList<Secret> secrets;
    for (const QByteArray &line : content.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 4 && f[0] == "user" && f[2] == "token")
            secrets.append({u"the token of "_s + QString::fromLatin1(f[1]), f[3]});
        else if (f.size() == 4 && f[0] == "mqtt" && f[1] == "cloud")
            secrets.append({u"the cloud's broker password"_s, f[3]});
        else if (f.size() == 5 && f[0] == "mqtt" && f[1] == "app")
            secrets.append({u"the app's broker password"_s, f[4]});
        else if (f.size() == 6 && f[0] == "mqtt" && f[1] == "device")
            secrets.append({u"the broker password of device "_s + QString::fromLatin1(f[2]), f[5]});
    }
    return secrets;
}

// Whether only the owner may read or write the file or folder.
bool ownerOnly(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 077) == 0;
}

// What of the secrets the file holds, by name ("unreadable" when it cannot
// be read).
QStringList secretsHeldBy(const QString &path, const QList<Secret> &secrets) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {u"unreadable"_s};
    const QByteArray content = file.readAll();
    QStringList found;
    for (const Secret &secret : secrets)
        if (content.contains(secret.value)) found << secret.what;
    return found;
}

// "<file>: <what>" for every file under `dir` (at any depth, hidden ones
// too) that holds one of the secrets; files under `skip` are left out.
QStringList filesHolding(const QString &dir, const QList<Secret> &secrets, const QStringList &skip = {}) {
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (std::any_of(skip.begin(), skip.end(), [&](const QString &s) { return path.startsWith(s); })) continue;
        for (const QString &what : secretsHeldBy(path, secrets)) found << path + u": "_s + what;
    }
    return found;
}

// The command lines of every process on the machine, by process id.
QHash<QString, QByteArray> commandLines() {
    QHash<QString, QByteArray> lines;
    for (const QString &pid : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        pid.toUInt(&number);
        if (!number) continue;
        QFile file(u"/proc/"_s + pid + u"/cmdline"_s);
        if (file.open(QIODevice::ReadOnly)) lines.insert(pid, file.readAll().replace('\0', ' '));
    }
    return lines;
}

bool accepts(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return socket.waitForConnected(500);
}

int coloursOf(const QImage &image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

QCoro::Task<> fetchFirstPage(QString uid, std::shared_ptr<std::optional<MediaFilelistResult>> out) {
    const MediaFilelistResult result =
        co_await DeviceStorageApi::fetchMediaFilelist(uid, /*forceRefresh=*/true, 0, DeviceStorageSource::tf);
    *out = result;
}

std::optional<DeviceItem> cardOf(const HomePageState &state, const QString &uid) {
    for (const DeviceItem &d : state._devices)
        if (d.uid.trimmed().toUpper() == uid) return d;
    return std::nullopt;
}

class DemoScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        if (QStandardPaths::findExecutable(u"ffmpeg"_s).isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
        resetAll();
    }
    void TearDown() override {
        // A failed test shows what the demo's broker saw (who connected,
        // which link it closed and why) and what its STUN server did; the
        // demo's folder goes with the test.
        if (HasFailure()) {
            const QList<QPair<const char *, QString>> logs = {
                {"the demo broker's log", u"/run/broker/mosquitto.log"_s},
                {"the demo STUN server's log", u"/run/stun/turnserver.log"_s}};
            for (const auto &[what, path] : logs) {
                QFile log(demoHome.path() + path);
                if (log.open(QIODevice::ReadOnly))
                    std::cerr << "---- " << what << " ----\n" << log.readAll().toStdString() << std::endl;
            }
            if (stunWatch) std::cerr << "---- the peer link's STUN ----\n" << stunWatch->report().toStdString() << std::endl;
        }
        stunWatch.reset();
        resetAll();
        qunsetenv("RAVO_SETTINGS");
        AppPaths::setSettingsFile(home.settingsFile());
        Prefs::reopen();
    }
    static void resetAll() { resetAppForANewStart(); }

    // The fake clock in short steps, with real I/O, the presence worker's
    // thread and the peers running in between.
    void advance(qint64 ms) {
        while (ms > 0) {
            const qint64 step = qMin<qint64>(ms, 250);
            clock->advance(step);
            pumpEvents(15);
            ms -= step;
        }
    }

    // The client over the demo's preferences, signed in through the sign-in
    // screen as the demo account, with both devices' cards and the online
    // one connected; null (after a failed assertion) otherwise.
    QPointer<HomePageState> signInThroughTheScreens(MyApp &root) {
        qputenv("RAVO_SETTINGS", peers.settingsFile().toLocal8Bit());
        AppPaths::setSettingsFile(QString());
        Prefs::reopen();
        Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, PrivacyConsentGate::kConsentVersion);
        root.resize(1280, 720);
        root.show();
        QPointer<LoginPage> login;
        if (!waitUntil([&] { return (login = root.findChild<LoginPage *>()) != nullptr; }, kWaitMs)) {
            ADD_FAILURE() << "no sign-in screen";
            return nullptr;
        }
        login->agreementRow()->checkBox()->click();
        QTest::keyClicks(login->phoneField()->edit(), kPhone);
        login->mainButton()->click();
        if (!waitUntil([&] { return login && login->inLoginStep() && !login->busy(); }, kWaitMs)) {
            ADD_FAILURE() << "no password step";
            return nullptr;
        }
        QTest::keyClicks(login->passwordField()->edit(), kPassword);
        login->mainButton()->click();
        QPointer<HomePageState> state;
        const bool home =
            creep([&] { return (state = root.findChild<HomePageState *>()) != nullptr; }, kWaitMs) &&
            creep([&] { return state->startedUp() && state->_devices.size() == 2; }, kWaitMs) &&
            creep([&] { return cardOf(*state, kOnlineUid) && cardOf(*state, kOnlineUid)->isConnected; }, kWaitMs);
        if (!home) {
            ADD_FAILURE() << "not signed in with the online device connected:\n"
                          << printedLines().join(u'\n').toStdString();
            return nullptr;
        }
        return state;
    }

    // The real-time bound of every wait for the client or the peers: it only
    // ends a test that hangs. The first start in a sanitizer build, with
    // every CPU busy, has taken more than a minute to bootstrap both devices
    // (the creeping clock moved less than a second meanwhile), where it
    // takes a second or two alone; the sign-in's steps, the first list and
    // the first live pictures have outrun a minute likewise.
    static constexpr int kWaitMs = 180'000;

    // Waits for `condition` at most `realMs` of real time, the fake clock
    // about twice as fast as the real one meanwhile: what the client does on
    // its clock goes on, and no limit of its own comes much early on a busy
    // machine. With `slowest`, the fake clock never falls behind that share
    // of the real time either: a turn of the loop can take a tenth of a
    // second then, and waits of seconds on the client's clock would take
    // minutes; nor does it run ahead of the real time, for the peers that
    // answer in real time: the device's answer to a peer-link request, which
    // it sends after its own STUN round, came a second after the request on
    // a busy machine, past the client's 3 s wait on a clock at twice the
    // pace. After a stall of the loop the clock catches up in short steps,
    // with what came meanwhile read first: in one step, a STUN round's limit
    // passed with all its answers unread in the socket.
    bool creep(const std::function<bool()> &condition, int realMs, int slowest = 0) {
        QElapsedTimer timer;
        timer.start();
        qint64 moved = 0;
        while (!condition()) {
            if (timer.elapsed() > realMs) return false;
            pumpEvents(5);
            const qint64 elapsed = timer.elapsed();
            const qint64 step =
                slowest > 0 ? qMax<qint64>(0, qMax(elapsed / slowest - moved, qMin<qint64>(10, elapsed - moved)))
                            : 10;
            clock->catchUp(step);
            moved += step;
        }
        return true;
    }

    // What the client's STUN rounds meet from here on, told if the test fails.
    void watchStun() {
        stunWatch = std::make_unique<StunWatch>(peers.stunPort(), demoHome.path() + u"/run/stun/turnserver.log"_s);
    }

    // The client's lines and the demo broker's log, for a failed sign-in.
    std::string whatTheLinksSaid() const {
        QFile log(demoHome.path() + u"/run/broker/mosquitto.log"_s);
        const QByteArray broker = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray("(no broker log)");
        return (printedLines().join(u'\n') + u"\n---- the broker's log ----\n"_s).toStdString() + broker.toStdString();
    }

    // The online device's recent tab, showing its list.
    MediaFilelistPage *openRecent(MyApp &root, HomePageState &state) {
        state._onSectionTap(0);  // Video
        state._selectDevice(cardOf(state, kOnlineUid)->id);
        creep([] { return false; }, 250);
        state._onTabTap(1);  // "recent"
        MediaFilelistPage *recent = nullptr;
        if (creep(
                [&] {
                    recent = root.findChild<MediaFilelistPage *>();
                    return recent && recent->isVisible() &&
                           (recent->body() == FilelistBody::hourList || recent->body() == FilelistBody::outlineHours ||
                            recent->body() == FilelistBody::flatList);
                },
                kWaitMs))
            return recent;
        ADD_FAILURE() << "the recent tab did not show its list";
        return nullptr;
    }

    // Runs `task` to its end within `realMs`, the clock creeping: the
    // device uploads in real time, and a poll that ran ahead of it would
    // take the upload for stalled.
    bool drive(QCoro::Task<> task, int realMs) {
        auto done = std::make_shared<bool>(false);
        startDetached([](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            co_await std::move(t);
            *flag = true;
        }(std::move(task), done));
        // A cloud download waits 5 s on the client's clock between looks
        // at the upload; on a busy machine the plain creep moved less than
        // that in the three minutes the second file had.
        return creep([&] { return *done; }, realMs, /*slowest=*/4);
    }

    // The demo's peers (with the online device's peer side on or off), the
    // client signed in through its screens, and the recording of `stamp`
    // (both cameras) downloaded from the recent tab as a person would: each
    // file arrives whole with its sidecar, `via` "p2p" over the peer link and
    // none through the cloud.
    void downloadTheGroupOf(const QString &stamp, bool peerSide) {
        ASSERT_TRUE(demoHome.isValid());
        QString error;
        // The device reports once a second, not ten times: while the client
        // runs, this test moves the clock at most twice as fast as the real
        // one, so the device never looks silent, and a sanitizer build on a
        // busy machine keeps up with the reports. Each one rebuilds the home
        // screen's widgets (some 70 ms of the UI thread there); at ten a
        // second, with an eighth of a core, the client fell minutes behind
        // and its first list came after the test's bound.
        ASSERT_TRUE(peers.start(demoHome.path(), &error,
                                {{u"RAVO_DEMO_P2P"_s, peerSide ? u"on"_s : u"off"_s},
                                 {u"RAVO_DEMO_HEARTBEAT_MS"_s, u"1000"_s}}))
            << error.toStdString();
        watchStun();
        clock.emplace();
        auto root = std::make_unique<MyApp>();
        const QPointer<HomePageState> state = signInThroughTheScreens(*root);
        ASSERT_TRUE(state);
        // The card knows its car once the device's first report is in: the
        // client drops the lists it holds when it learns the car, a list that
        // came just before included.
        ASSERT_TRUE(creep(
            [&] {
                const std::optional<DeviceItem> card = cardOf(*state, kOnlineUid);
                return card && card->vehicleModel.has_value();
            },
            kWaitMs));
        // The device's list, before the tab asks for its own pages.
        auto listed = std::make_shared<std::optional<MediaFilelistResult>>();
        startDetached(fetchFirstPage(kOnlineUid, listed));
        ASSERT_TRUE(creep([&] { return listed->has_value(); }, kWaitMs));
        std::optional<MediaClipGroup> group;
        for (const MediaClipGroup &g : MediaClipGroup::groupAll((*listed)->items))
            if (g.items.size() == 2 && g.items.front().name.contains(stamp)) group = g;
        ASSERT_TRUE(group) << "no two-camera recording of " << stamp.toStdString()
                           << printedLines().join(u'\n').toStdString();
        MediaFilelistPage *recent = openRecent(*root, *state);
        ASSERT_NE(recent, nullptr);

        MediaFilelistPageState &page = recent->state();
        const bool ended = drive(page._downloadGroup(*group), kWaitMs);
        ASSERT_TRUE(ended) << printedLines().join(u'\n').toStdString();

        for (const MediaFilelistItem &item : group->items) {
            SCOPED_TRACE(item.name.toStdString());
            const QString got = QDir::cleanPath(home.documents() + u"/downloads/"_s + item.name);
            const QString source = QDir::cleanPath(demoHome.path() + u"/recordings/"_s + item.path);
            QFile a(got), b(source);
            ASSERT_TRUE(a.open(QIODevice::ReadOnly)) << printedLines().join(u'\n').toStdString();
            ASSERT_TRUE(b.open(QIODevice::ReadOnly)) << source.toStdString();
            const QByteArray bytes = a.readAll();
            EXPECT_GT(bytes.size(), 1000);
            EXPECT_TRUE(bytes == b.readAll()) << "not the device's file";
            QFile meta(DeviceStorageApi::localDownloadMetaFile(got));
            ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
            const QJsonObject sidecar = QJsonDocument::fromJson(meta.readAll()).object();
            if (peerSide)
                EXPECT_EQ(sidecar.value(u"via"_s).toString(), u"p2p"_s);
            else
                EXPECT_FALSE(sidecar.contains(u"via"_s));
        }
        // The way the files came, as the client and the device tell it.
        QFile deviceOut(demoHome.path() + u"/run/device-online.out"_s);
        ASSERT_TRUE(deviceOut.open(QIODevice::ReadOnly));
        const QByteArray uploads = deviceOut.readAll();
        if (peerSide) {
            EXPECT_EQ(printedCount(u"skip_mcu_no_p2p"_s), 0);
            EXPECT_FALSE(uploads.contains("upload ")) << "nothing went through the cloud";
        } else {
            EXPECT_EQ(uploads.count(" done "), 2) << uploads.toStdString();
            EXPECT_GE(printedCount(u"[DOWNLOAD] media ready, starting download"_s), 2);
        }

        root.reset();
        pumpEvents(50);
        advance(20'000);
        EXPECT_TRUE(peers.stop());
    }

    // Waits for `condition` at most `realMs` of real time, the fake clock at a
    // sixth of the real pace: libmpv probes and decodes in real time, and
    // under the sanitizers it may take longer than the player's first-frame
    // watchdog would allow, which a device's stream never does; and the peer
    // link's rule that ends a stream silent for 3 s took a pause of the busy
    // machine for a lost link when the clock went at a third (beside a second
    // full suite, the view fell back to the cloud before the camera switch).
    bool watch(const std::function<bool()> &condition, int realMs) {
        QElapsedTimer timer;
        timer.start();
        qint64 moved = 0;
        while (!condition()) {
            if (timer.elapsed() > realMs) return false;
            pumpEvents(5);
            const qint64 due = timer.elapsed() / 6;
            clock->catchUp(due - moved);
            moved = due;
        }
        return true;
    }

    // What the online device's stand-in printed (its "live ..." lines).
    QByteArray deviceOutput() const {
        QFile file(demoHome.path() + u"/run/device-online.out"_s);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no device-online.out)");
    }

    // The camera whose picture the live view's player shows now (none while
    // it shows no picture).
    static SeenCamera shownCamera(LiveMonitorPage &page) {
        DeviceVideoPlayerPageView *player = page.player();
        if (!player || !player->surface()) return {};
        return cameraShownIn(player->surface()->grab().toImage());
    }

    TempHome home;  // secrets, documents and logs; the preferences are the demo's
    QTemporaryDir demoHome;
    DemoPeers peers;
    std::optional<FakeClock> clock;
    // Started with the peers of a test over the peer link.
    std::unique_ptr<StunWatch> stunWatch;
};

TEST_F(DemoScreensTest, SignsInAsTheDemoAccountAndShowsOneDeviceOnlineAndOneOffline) {
    ASSERT_TRUE(demoHome.isValid());
    QString error;
    ASSERT_TRUE(peers.start(demoHome.path(), &error)) << error.toStdString();
    ASSERT_EQ(peers.ports().size(), 2) << peers.output().toStdString();

    // The token of the demo account and the four broker passwords, from the
    // demo's file of them: its own and its folder's owner only may read them.
    const QString secretsFile = peers.secretsFile();
    ASSERT_FALSE(secretsFile.isEmpty()) << peers.output().toStdString();
    const QString secretsDir = QFileInfo(secretsFile).absolutePath();
    EXPECT_FALSE(secretsDir.startsWith(demoHome.path() + u"/run/"_s)) << "the run folder stays after the demo";
    EXPECT_TRUE(ownerOnly(secretsDir));
    for (const QFileInfo &f : QDir(secretsDir).entryInfoList(QDir::Files | QDir::Hidden))
        EXPECT_TRUE(ownerOnly(f.filePath())) << f.fileName().toStdString();
    QList<Secret> secrets;
    {
        QFile file(secretsFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        secrets = secretsIn(file.readAll());
    }
    ASSERT_EQ(secrets.size(), 5) << "the demo account's token and the cloud's, the app's and two devices' passwords";
    ASSERT_FALSE(filesHolding(secretsDir, secrets).isEmpty()) << "the search finds what is there";
    {
        QFile listed(demoHome.path() + u"/run/device-online.out"_s);
        ASSERT_TRUE(listed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(listed.readAll().contains("files 14")) << "the online device lists the demo's recordings";
    }

    // The client reads its preferences where RAVO_SETTINGS says, as the demo
    // starts it; the agreement was accepted at an earlier start.
    qputenv("RAVO_SETTINGS", peers.settingsFile().toLocal8Bit());
    AppPaths::setSettingsFile(QString());
    Prefs::reopen();
    ASSERT_EQ(AppPaths::settingsFile(), peers.settingsFile());
    ASSERT_EQ(Prefs::getString(u"app.cloud.primary_host"_s).value_or(QString()), u"127.0.0.1"_s);
    Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, PrivacyConsentGate::kConsentVersion);
    clock.emplace();

    auto root = std::make_unique<MyApp>();
    root->resize(1280, 720);
    root->show();
    QPointer<LoginPage> login;
    ASSERT_TRUE(waitUntil([&] { return (login = root->findChild<LoginPage *>()) != nullptr; }, kWaitMs));

    // The sign-in screen as a person uses it: agree, the phone number, then
    // the password step.
    login->agreementRow()->checkBox()->click();
    ASSERT_TRUE(login->agreed());
    QTest::keyClicks(login->phoneField()->edit(), kPhone);
    login->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return login && login->inLoginStep() && !login->busy(); }, kWaitMs))
        << (login ? login->snackText().toStdString() : std::string());
    ASSERT_FALSE(login->useSmsCode());
    QTest::keyClicks(login->passwordField()->edit(), kPassword);
    login->mainButton()->click();

    // The clock stands still until both cards are up: nothing is tried
    // again, so a device's first connect that fails is seen here, with the
    // client's lines and the broker's log. (The other demo tests let the
    // clock creep through their sign-in.)
    QPointer<HomePageState> state;
    ASSERT_TRUE(waitUntil([&] { return (state = root->findChild<HomePageState *>()) != nullptr; }, kWaitMs))
        << (login ? login->snackText().toStdString() : std::string()) << whatTheLinksSaid();
    ASSERT_TRUE(waitUntil([&] { return state->startedUp() && state->_devices.size() == 2; }, kWaitMs))
        << whatTheLinksSaid();
    ASSERT_TRUE(cardOf(*state, kOnlineUid) && cardOf(*state, kOfflineUid));
    ASSERT_TRUE(waitUntil(
        [&] { return cardOf(*state, kOnlineUid)->isConnected && cardOf(*state, kOfflineUid)->isRegistered; }, kWaitMs))
        << whatTheLinksSaid();
    EXPECT_FALSE(printed(u"[DEBUG] App MQTT connect result: connected=false"_s)) << whatTheLinksSaid();

    // Past the connect grace, within which no device counts as offline yet.
    ASSERT_TRUE(DeviceStorageApi::inConnectGrace());
    advance(DeviceStorageApi::kConnectGraceMs + 2'000);
    ASSERT_FALSE(DeviceStorageApi::inConnectGrace());

    const DeviceItem online = *cardOf(*state, kOnlineUid);
    const DeviceItem offline = *cardOf(*state, kOfflineUid);
    EXPECT_TRUE(online.isConnected);
    EXPECT_TRUE(online.isRegistered);
    EXPECT_EQ(HomeServerMaps::_serverOnlineByUid.value(kOnlineUid), true);
    // Known offline: not connected, and the cloud lists it offline.
    EXPECT_FALSE(offline.isConnected);
    EXPECT_TRUE(offline.isRegistered) << "the app's link for the device is up; the device is not";
    ASSERT_TRUE(HomeServerMaps::_serverOnlineByUid.contains(kOfflineUid));
    EXPECT_FALSE(HomeServerMaps::_serverOnlineByUid.value(kOfflineUid));
    // Each device's session keeps its link (two sessions under one client id
    // would push each other off the broker).
    for (const DeviceItem &card : {online, offline}) {
        const AppMqttSession *session = state->session(card.id);
        EXPECT_TRUE(session && session->isConnected()) << card.uid.toStdString();
    }
    EXPECT_EQ(printedCount(u"[MQTT-WD]"_s), 0) << printedLines().join(u'\n').toStdString();
    // The cards' state lines, once the home screen writes them.
    if (!state->_cardStateText(online).isEmpty()) {
        EXPECT_EQ(state->_cardStateText(online), tr(u"设备在线"_s));
        EXPECT_EQ(state->_cardStateText(offline), tr(u"设备离线"_s));
        EXPECT_TRUE(state->_isKnownOffline(offline));
        EXPECT_FALSE(state->_isKnownOffline(online));
    }

    // The online device lists the recordings the demo made for it, under
    // their recorder's names.
    {
        auto listed = std::make_shared<std::optional<MediaFilelistResult>>();
        startDetached(fetchFirstPage(kOnlineUid, listed));
        for (int i = 0; i < 120 && !listed->has_value(); ++i) advance(250);
        ASSERT_TRUE(listed->has_value());
        QStringList names;
        for (const MediaFilelistItem &item : (*listed)->items) {
            names << item.name;
            EXPECT_TRUE(TeslaClipName::tryParse(item.name).has_value()) << item.name.toStdString();
            EXPECT_GT(item.size, 0) << item.name.toStdString();
        }
        EXPECT_EQ(names.size(), 14) << names.join(u", "_s).toStdString() << printedLines().join(u'\n').toStdString();
        // One moment of every camera of a Tesla, so that grouped playback
        // has each of its arrangements to show.
        std::optional<TeslaClipGroup> everyCamera;
        for (const MediaClipGroup &g : MediaClipGroup::groupAll((*listed)->items)) {
            TeslaClipGroup group;
            group.stamp = g.key;
            for (const MediaFilelistItem &item : g.items) {
                const std::optional<TeslaClipName> name = TeslaClipName::tryParse(item.name);
                const std::optional<TeslaCamera> camera = name ? teslaCameraForSuffix(name->camera) : std::nullopt;
                if (camera) group.cameras.insert(*camera);
            }
            if (group.cameras.size() == 6) everyCamera = group;
        }
        ASSERT_TRUE(everyCamera) << "no recording of all six cameras: " << names.join(u", "_s).toStdString();
        EXPECT_EQ(everyCamera->cameras, QSet<TeslaCamera>(std::begin(kTeslaCameras), std::end(kTeslaCameras)));
        EXPECT_EQ(everyCamera->candidateLayouts(),
                  (QList<TeslaClipLayout>{TeslaClipLayout::frontRepeaters(), TeslaClipLayout::rear()}));
        for (const TeslaCamera camera : kTeslaCameras)
            EXPECT_TRUE(everyCamera->groupLayoutFor(camera).has_value()) << teslaCameraSuffix(camera).toStdString();
    }

    // Signed in, with every peer up: none of the secrets, nor the token the
    // client was given, shows in any process's command line, in the demo's
    // folder (its logs, the preferences) or in what the client printed. The
    // client keeps its token in its own owner-only store, as it always does.
    secrets.append({u"the client's token"_s, CloudHttp::userToken().toUtf8()});
    ASSERT_FALSE(secrets.last().value.isEmpty());
    {
        const QHash<QString, QByteArray> commands = commandLines();
        auto shown = [&](const QByteArray &part) {
            return std::any_of(commands.cbegin(), commands.cend(),
                               [&](const QByteArray &command) { return command.contains(part); });
        };
        EXPECT_TRUE(shown("ravo_cloudsim") && shown("ravo_devicesim --uid") && shown("mosquitto -c"))
            << "the peers' command lines are read";
        for (auto it = commands.cbegin(); it != commands.cend(); ++it) {
            for (const Secret &secret : secrets)
                EXPECT_FALSE(it.value().contains(secret.value))
                    << "process " << it.key().toStdString() << " shows " << secret.what.toStdString();
        }
    }
    const QString clientStore = SecretStore::filePath();
    if (QFileInfo::exists(clientStore)) {
        EXPECT_TRUE(ownerOnly(clientStore));
    }
    // The one file of the demo's home that keeps a token on purpose: the
    // sign-in the cloud's stand-in issued, which its next start honours. It
    // lies outside the run folder and the secrets' folder, is the owner's
    // alone, and holds that token and no other secret.
    const QString keptTokens = peers.keptTokensFile();
    ASSERT_FALSE(keptTokens.isEmpty()) << peers.output().toStdString();
    EXPECT_TRUE(keptTokens.startsWith(demoHome.path() + u'/')) << keptTokens.toStdString();
    EXPECT_FALSE(keptTokens.startsWith(demoHome.path() + u"/run/"_s)) << "the run folder is wiped per start";
    EXPECT_FALSE(keptTokens.startsWith(secretsDir + u'/')) << "the secrets go with the demo";
    EXPECT_TRUE(ownerOnly(keptTokens));
    EXPECT_EQ(secretsHeldBy(keptTokens, secrets), QStringList{u"the client's token"_s});
    EXPECT_EQ(filesHolding(demoHome.path(), secrets, {secretsDir + u'/', clientStore, keptTokens})
                  .join(u'\n')
                  .toStdString(),
              "");
    EXPECT_EQ(filesHolding(home.root(), secrets).join(u'\n').toStdString(), "");
    ASSERT_FALSE(filesHolding(demoHome.path() + u"/run"_s, {{u"the app's broker user"_s, "app_" + kPhone.toLatin1()}})
                     .isEmpty())
        << "the search reads the broker's log";
    for (const QString &line : printedLines()) {
        for (const Secret &secret : secrets)
            EXPECT_FALSE(line.toUtf8().contains(secret.value)) << "the client printed " << secret.what.toStdString();
    }

    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        const std::optional<QImage> image = renderScreen(*root, u"demo_home"_s, language);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(1280, 720));
        EXPECT_GT(coloursOf(*image), 8);
        advance(1'000);
        EXPECT_TRUE(cardOf(*state, kOnlineUid)->isConnected);
        EXPECT_FALSE(cardOf(*state, kOfflineUid)->isConnected);
    }

    // The online device's recent tab lists its recordings: the hours the
    // device reported, then the recordings of the newest hour once opened.
    {
        const std::optional<DeviceItem> card = cardOf(*state, kOnlineUid);
        ASSERT_TRUE(card.has_value());
        state->_onSectionTap(0);  // Video
        state->_selectDevice(card->id);
        advance(250);
        state->_onTabTap(1);  // "recent"
        MediaFilelistPage *recent = nullptr;
        for (int i = 0; i < 120; ++i) {
            recent = root->findChild<MediaFilelistPage *>();
            if (recent && recent->isVisible() &&
                (recent->body() == FilelistBody::hourList || recent->body() == FilelistBody::outlineHours ||
                 recent->body() == FilelistBody::flatList))
                break;
            advance(250);
        }
        ASSERT_NE(recent, nullptr);
        EXPECT_EQ(recent->uid(), kOnlineUid);
        EXPECT_EQ(recent->category(), std::optional<int>(1));
        const QList<QWidget *> hours = recent->findChildren<QWidget *>(u"hourRow"_s);
        if (!hours.isEmpty()) {
            recent->_openHourRow(hours.front()->property("hourKey").toString());
            for (int i = 0; i < 120 && recent->findChildren<QWidget *>(u"groupCard"_s).isEmpty(); ++i) advance(250);
        }
        EXPECT_TRUE(recent->isVisible());
        EXPECT_FALSE(recent->findChildren<QWidget *>(u"groupCard"_s).isEmpty())
            << toString(recent->body()).toStdString() << printedLines().join(u'\n').toStdString();
        for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
            const std::optional<QImage> image = renderScreen(*root, u"demo_recent_recordings"_s, language);
            ASSERT_TRUE(image.has_value());
            EXPECT_GT(coloursOf(*image), 8);
        }
    }

    // The home screen closes; what it left running sees that and ends.
    root.reset();
    pumpEvents(50);
    advance(20'000);

    // Ending the script ends every peer it started.
    QList<quint16> ports = peers.ports();
    ASSERT_NE(peers.stunPort(), 0) << peers.output().toStdString();
    ports.append(peers.stunPort());
    EXPECT_TRUE(peers.stop());
    for (const quint16 port : ports) EXPECT_FALSE(accepts(port)) << "port " << port << " still open";

    // The secrets went with the demo; what it left holds none of them but
    // the kept sign-in, still the owner's alone.
    EXPECT_FALSE(QFileInfo::exists(secretsDir));
    EXPECT_TRUE(QFileInfo::exists(demoHome.path() + u"/run/broker/mosquitto.log"_s)) << "the logs stay";
    EXPECT_EQ(filesHolding(demoHome.path(), secrets, {clientStore, keptTokens}).join(u'\n').toStdString(), "");
    EXPECT_TRUE(ownerOnly(keptTokens));
    EXPECT_EQ(secretsHeldBy(keptTokens, secrets), QStringList{u"the client's token"_s});
}

TEST_F(DemoScreensTest, ARecordingDownloadsOverThePeerLinkAsTheDevicesOwnBytes) {
    downloadTheGroupOf(u"_08-00-00"_s, /*peerSide=*/true);
}

TEST_F(DemoScreensTest, ARecordingDownloadsThroughTheCloudsUploadJobWithoutThePeerSide) {
    downloadTheGroupOf(u"_08-01-00"_s, /*peerSide=*/false);
}

// The live tab as a person uses it: the front camera's picture comes over the
// peer-to-peer link (the device's stand-in loops a clip per camera, each
// framed in its own colour), and after a tap on the rear camera the rear
// camera's picture does.
TEST_F(DemoScreensTest, TheLiveViewPlaysTheChosenCamerasPictureOverThePeerLink) {
    ASSERT_TRUE(demoHome.isValid());
    QString error;
    ASSERT_TRUE(peers.start(demoHome.path(), &error)) << error.toStdString();
    watchStun();
    clock.emplace();
    auto root = std::make_unique<MyApp>();
    const QPointer<HomePageState> state = signInThroughTheScreens(*root);
    ASSERT_TRUE(state);
    state->_onSectionTap(0);  // Video
    state->_selectDevice(cardOf(*state, kOnlineUid)->id);
    state->_onTabTap(0);  // "live"
    QPointer<LiveMonitorPage> page;
    ASSERT_TRUE(watch(
        [&] {
            page = root->findChild<LiveMonitorPage *>();
            return page && page->isVisible() && page->onLiveTab() && page->state()._selectedDevice() &&
                   page->state()._selectedDevice()->uid == kOnlineUid;
        },
        kWaitMs))
        << "the live tab does not show the online device";

    // The device's status has told the client of its peer-to-peer side.
    ASSERT_TRUE(watch([] { return P2pGate::mcuCanP2p(kOnlineUid); }, kWaitMs))
        << "the client never heard that the device has a peer-to-peer side\n"
        << printedLines().join(u'\n').toStdString();

    // The front camera, as a tap on it starts the view.
    page->state()._onCameraTap(TeslaCamera::front, true);
    const bool flowing = watch(
        [&] {
            return printed(u"[P2P] live start failed"_s) || printed(u"[P2P] live open failed"_s) ||
                   printed(u"[P2P] live skip"_s) ||
                   (page && page->state()._p2pReceiver && page->state()._p2pReceiver->framesWritten >= 25);
        },
        kWaitMs);
    ASSERT_TRUE(page);
    const char *why = printed(u"[P2P] live start failed start_timeout"_s)
                          ? "the device's stand-in answered the live request but sent no pictures (does "
                            "ravo_devicesim serve \"p2p_live\" with its PeerLiveSender, and does scripts/demo give "
                            "it --live-clip?)"
                      : printed(u"[P2P] live open failed"_s) ? "the peer-to-peer session did not open"
                      : printed(u"[P2P] live skip"_s)        ? "the client did not try the peer-to-peer link"
                                                             : "too few pictures came";
    ASSERT_TRUE(flowing && page->state()._p2pReceiver && page->state()._p2pReceiver->framesWritten >= 25)
        << "no live video came over the peer-to-peer link: " << why << "\n--- device-online.out:\n"
        << deviceOutput().toStdString() << "\n--- client:\n"
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page->state().sessionKind(), std::optional(LiveSessionKind::peerToPeer));
    EXPECT_TRUE(deviceOutput().contains(" cam=front\n")) << deviceOutput().toStdString();

    // The player shows the front camera's picture.
    SeenCamera seen;
    ASSERT_TRUE(watch(
        [&] {
            if (!page) return true;
            seen = shownCamera(*page);
            return seen.camera == TeslaCamera::front;
        },
        kWaitMs))
        << "the player does not show the front camera's picture; colours seen: " << seen.counts.toStdString()
        << "\n" << printedLines().join(u'\n').toStdString();

    // The rear camera: the device switches clips on the new epoch, and the
    // player shows the rear camera's picture.
    page->state()._onCameraTap(TeslaCamera::back, true);
    ASSERT_TRUE(watch([&] { return printed(u"[P2P] live CAM back seq=1 confirmed"_s); }, kWaitMs))
        << "the device did not confirm the camera switch\n--- device-online.out:\n"
        << deviceOutput().toStdString() << "\n--- client:\n"
        << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(deviceOutput().contains("live cam back epoch=1\n")) << deviceOutput().toStdString();
    ASSERT_TRUE(watch(
        [&] {
            if (!page) return true;
            seen = shownCamera(*page);
            return seen.camera == TeslaCamera::back;
        },
        kWaitMs))
        << "the player does not show the rear camera's picture after the switch; colours seen: "
        << seen.counts.toStdString() << "\n" << printedLines().join(u'\n').toStdString();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->state().sessionKind(), std::optional(LiveSessionKind::peerToPeer));
    EXPECT_GT(seen.share, 0.05) << seen.counts.toStdString();

    // Stop: the device hears it and ends its stream.
    startDetached(page->state()._stopEmbedded());
    EXPECT_TRUE(watch([&] { return deviceOutput().contains("live end "); }, kWaitMs)) << deviceOutput().toStdString();

    root.reset();
    pumpEvents(50);
    advance(20'000);
    EXPECT_TRUE(peers.stop());
}

// The live view of the online device over the cloud (its peer side off),
// step by step as the pictures travel, so that a failure names the step
// that broke: the job, the device's push, the cloud's css_ready, pictures.
TEST_F(DemoScreensTest, TheLiveViewOverTheCloudShowsTheDevicesPictures) {
    ASSERT_TRUE(demoHome.isValid());
    QString error;
    ASSERT_TRUE(peers.start(demoHome.path(), &error, {{u"RAVO_DEMO_P2P"_s, u"off"_s}})) << error.toStdString();
    clock.emplace();
    auto root = std::make_unique<MyApp>();
    const QPointer<HomePageState> state = signInThroughTheScreens(*root);
    ASSERT_TRUE(state);
    state->_onSectionTap(0);  // Video
    state->_selectDevice(cardOf(*state, kOnlineUid)->id);
    state->_onTabTap(0);  // the live tab
    QPointer<LiveMonitorPage> live;
    ASSERT_TRUE(creep(
        [&] {
            live = root->findChild<LiveMonitorPage *>();
            return live && live->isVisible() && live->startCard() && live->startCard()->values().enabled;
        },
        kWaitMs))
        << "the live tab offers no start for the online device";
    QTest::mouseClick(live->startCard(), Qt::LeftButton, {}, live->startCard()->rect().center());
    const auto deviceOut = [&] {
        QFile f(demoHome.path() + u"/run/device-online.out"_s);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const auto log = [&] {
        return printedLines().join(u'\n').toStdString() + "\n--- device:\n" + deviceOut().toStdString();
    };

    ASSERT_TRUE(creep([&] { return live && live->player() != nullptr; }, kWaitMs))
        << "step 1, the cloud's live job: the view got no play address\n" << log();
    const std::optional<QString> jobId = live->player()->state().config().monitorJobId;
    ASSERT_TRUE(jobId) << "step 1, the cloud's live job: the view has no job id";
    ASSERT_NE(live->p2pBadge(), nullptr);
    EXPECT_EQ(live->p2pBadge()->text(), u"4G"_s) << "not the cloud lane";

    ASSERT_TRUE(creep([&] { return deviceOut().contains(u"live "_s + *jobId + u" pushing"_s); }, kWaitMs))
        << "step 2, the device's push: the device was never told to push " << jobId->toStdString() << "\n"
        << log();
    ASSERT_TRUE(creep([&] { return printed(u"[MONITOR] css_ready push -> gate OPEN uid="_s + kOnlineUid); }, kWaitMs))
        << "step 3, css_ready: the cloud's report that the push is ready never reached the client\n" << log();
    ASSERT_TRUE(creep([&] { return live && live->player() && live->player()->state()._everHadFrame; }, kWaitMs))
        << "step 4, pictures: the player showed nothing of the cloud's stream\n" << log();
    EXPECT_FALSE(printed(u"css_ready still missing"_s)) << "opened without the cloud's word";

    // Stopping the view ends the device's push.
    startDetached(live->state()._stopEmbedded());
    EXPECT_TRUE(creep([&] { return deviceOut().contains(QRegularExpression(u"live "_s + *jobId + u" (stopped|ended)"_s)); },
                      kWaitMs))
        << "the device still pushes after the view stopped\n" << log();

    root.reset();
    pumpEvents(50);
    advance(20'000);
    EXPECT_TRUE(peers.stop());
}

// A restart of the demo as a user makes one: the client and the peers end,
// and both start again over the same demo home. The client signs in
// silently with the token it stored, since the cloud's new stand-in honours
// the sign-in its last one issued, and shows the device list, without the
// expired-session notice, then or later.
TEST_F(DemoScreensTest, ARestartOfTheDemoKeepsTheUserSignedIn) {
    ASSERT_TRUE(demoHome.isValid());
    QString error;
    ASSERT_TRUE(peers.start(demoHome.path(), &error)) << error.toStdString();
    clock.emplace();
    QString token;
    {
        auto root = std::make_unique<MyApp>();
        ASSERT_TRUE(signInThroughTheScreens(*root));
        token = CloudHttp::userToken();
        ASSERT_FALSE(token.isEmpty());
        root.reset();
        pumpEvents(50);
        advance(20'000);
    }
    ASSERT_TRUE(peers.stop());
    const QString keptTokens = peers.keptTokensFile();
    ASSERT_FALSE(keptTokens.isEmpty()) << peers.output().toStdString();

    // A new process: nothing of the last start but what it stored.
    resetAll();
    AppAuthApi::setCurrent(std::nullopt);
    clock.emplace();
    ASSERT_TRUE(peers.start(demoHome.path(), &error)) << error.toStdString();
    // The new run's stand-in answered on another port; the preferences say so.
    qputenv("RAVO_SETTINGS", peers.settingsFile().toLocal8Bit());
    AppPaths::setSettingsFile(QString());
    Prefs::reopen();
    auto root = std::make_unique<MyApp>();
    root->resize(1280, 720);
    root->show();
    const QString expired = u"登录已失效，请重新登录"_s;
    bool sawSignIn = false, sawExpired = false;
    const auto watching = [&] {
        if (root->findChild<LoginPage *>()) sawSignIn = true;
        for (QLabel *label : root->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == expired) sawExpired = true;
        if (HomeShell *shell = root->findChild<HomeShell *>(); shell && shell->snackBar() &&
                                                                shell->snackBar()->isVisible() &&
                                                                shell->snackBar()->text() == expired)
            sawExpired = true;
    };
    QPointer<HomePageState> state;
    const bool home = creep(
        [&] {
            watching();
            state = root->findChild<HomePageState *>();
            return sawSignIn || sawExpired ||
                   (state && state->startedUp() && state->_devices.size() == 2 && cardOf(*state, kOnlineUid) &&
                    cardOf(*state, kOnlineUid)->isConnected);
        },
        kWaitMs);
    ASSERT_TRUE(home) << printedLines().join(u'\n').toStdString();
    EXPECT_FALSE(sawSignIn) << "the restart asked for the sign-in again";
    EXPECT_FALSE(sawExpired) << "the restart ended the session";
    // The notice came after the device list when the stand-in forgot the
    // token: a while longer, with the device past the connect grace.
    creep(
        [&] {
            watching();
            return false;
        },
        5'000);
    advance(DeviceStorageApi::kConnectGraceMs + 2'000);
    watching();
    EXPECT_FALSE(sawSignIn) << "the sign-in screen came back";
    EXPECT_FALSE(sawExpired) << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(AppAuthApi::signedIn());
    EXPECT_EQ(CloudHttp::userToken(), token) << "not the stored sign-in";
    ASSERT_TRUE(state);
    EXPECT_TRUE(cardOf(*state, kOnlineUid) && cardOf(*state, kOnlineUid)->isConnected);
    EXPECT_EQ(state->_cardStateText(*cardOf(*state, kOnlineUid)), tr(u"设备在线"_s));
    // Silently: the second run's stand-in was asked for no sign-in at all.
    QFile requests(demoHome.path() + u"/run/cloudsim.log"_s);
    ASSERT_TRUE(requests.open(QIODevice::ReadOnly));
    const QByteArray asked = requests.readAll();
    EXPECT_TRUE(asked.contains(" /api/app/device/bootstrap\n")) << asked.toStdString();
    EXPECT_FALSE(asked.contains(" /api/app/login")) << asked.toStdString();

    root.reset();
    pumpEvents(50);
    advance(20'000);
    EXPECT_TRUE(peers.stop());
}

// "检查更新" in the Me section over the demo, with each setting of the
// cloud's stand-in: the manifest names this build (the check answers that it
// is the latest) or one a day later (the automatic check 3 s after the home
// screen offers it, and the manual one again), never an HTTP error.
TEST_F(DemoScreensTest, TheUpdateCheckAnswersWithTheLatestOrAnOfferedVersion) {
    // The build's stamp, yyyyMMddHHmmss; releases are numbered year.month.day.HHMM.
    const QString stamp = AppEntry::appBuildStamp;
    const QDateTime built(QDate::fromString(stamp.left(8), u"yyyyMMdd"_s), QTime::fromString(stamp.mid(8, 4), u"HHmm"_s),
                          Qt::UTC);
    ASSERT_TRUE(built.isValid()) << AppEntry::appBuildStamp.toStdString();
    struct Row {
        QString setting;  // RAVO_DEMO_UPDATE
        QString version;  // the manifest's
        bool offered;
    };
    const Row rows[] = {
        {u"latest"_s, built.toString(u"yyyy.MM.dd.HHmm"_s), false},
        {u"newer"_s, built.addDays(1).toString(u"yyyy.MM.dd.HHmm"_s), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("RAVO_DEMO_UPDATE=" + row.setting.toStdString());
        resetAll();
        ASSERT_TRUE(demoHome.isValid());
        // A demo home of each setting's own, so that each signs in afresh.
        QString error;
        ASSERT_TRUE(peers.start(demoHome.filePath(row.setting), &error, {{u"RAVO_DEMO_UPDATE"_s, row.setting}}))
            << error.toStdString();
        EXPECT_TRUE(peers.output().contains(row.offered ? u"the update check offers version "_s + row.version
                                                        : u"the update check finds this the latest version"_s))
            << peers.output().toStdString();
        clock.emplace();
        auto root = std::make_unique<MyApp>();
        const QPointer<HomePageState> state = signInThroughTheScreens(*root);
        ASSERT_TRUE(state);
        HomeShell *shell = root->findChild<HomeShell *>();
        ASSERT_TRUE(shell);
        const auto failed = [&] {
            const AppUpdateFailureDialog *d = root->findChild<AppUpdateFailureDialog *>();
            return d && d->isVisible();
        };
        const auto offer = [&]() -> AppUpdateDialog * {
            AppUpdateDialog *d = root->findChild<AppUpdateDialog *>();
            return d && d->isVisible() ? d : nullptr;
        };
        // Says "later" to the offer on screen, after checking what it offers.
        const auto putOff = [&](const char *which) {
            SCOPED_TRACE(which);
            AppUpdateDialog *dialog = offer();
            ASSERT_TRUE(dialog);
            EXPECT_EQ(dialog->versionLabel()->text(), u"新版本 "_s + row.version);
            ASSERT_TRUE(AppUpdate::latest().value().has_value());
            const AppUpdateInfo info = *AppUpdate::latest().value();
            EXPECT_TRUE(info.available);
            EXPECT_EQ(info.version, row.version);
            const QUrl url(info.url);
            EXPECT_EQ(url.scheme(), u"https"_s) << info.url.toStdString();
            EXPECT_TRUE(QHostAddress(url.host()).isLoopback()) << info.url.toStdString();
            dialog->laterButton()->click();
            EXPECT_TRUE(creep([&] { return !offer(); }, kWaitMs)) << "the offer stayed";
        };

        // The automatic check, once 3 s have passed on the home screen (on
        // the clock, whatever the machine's pace); what it found is the Me
        // page's to show.
        advance(HomePageState::kUpdateCheckDelayMs);
        const QString autoChecked = u"[AppUpdate] auto check: available="_s + (row.offered ? u"true"_s : u"false"_s) +
                                    u" version="_s + row.version;
        ASSERT_TRUE(creep([&] { return printed(autoChecked) && AppUpdate::latest().value().has_value(); }, kWaitMs))
            << printedLines().join(u'\n').toStdString();
        if (row.offered) {
            ASSERT_TRUE(creep([&] { return offer() != nullptr; }, kWaitMs)) << "the automatic check offered nothing";
            ASSERT_NO_FATAL_FAILURE(putOff("the automatic offer"));
        }

        // "检查更新" in the Me section.
        state->_onSectionTap(3);
        MePage *me = shell->mePage();
        ASSERT_TRUE(creep([&] { return me->isVisible() && me->updateItem()->isVisible(); }, kWaitMs));
        QStringList notices;
        QTest::mouseClick(me->updateItem(), Qt::LeftButton, {}, me->updateItem()->rect().center());
        const bool answered = creep(
            [&] {
                if (HomeSnackBar *snack = shell->snackBar(); snack && snack->isVisible() &&
                                                             !notices.contains(snack->text()))
                    notices << snack->text();
                return failed() || offer() || notices.contains(tr(u"已是最新版本"_s));
            },
            kWaitMs);
        ASSERT_TRUE(answered) << "notices: " << notices.join(u" | "_s).toStdString() << "\n"
                              << printedLines().join(u'\n').toStdString();
        EXPECT_FALSE(failed()) << "the check failed: " << printedLines().join(u'\n').toStdString();
        EXPECT_TRUE(notices.contains(tr(u"正在检查更新…"_s))) << notices.join(u" | "_s).toStdString();
        if (row.offered) {
            ASSERT_NO_FATAL_FAILURE(putOff("the manual check's offer"));
        } else {
            EXPECT_FALSE(offer());
            EXPECT_TRUE(notices.contains(tr(u"已是最新版本"_s))) << notices.join(u" | "_s).toStdString();
            ASSERT_TRUE(AppUpdate::latest().value().has_value());
            EXPECT_FALSE(AppUpdate::latest().value()->available);
            EXPECT_EQ(AppUpdate::latest().value()->version, row.version);
        }
        // The bottom bar's marker slides in real time, which the steps above
        // gave it little of.
        pumpEvents(400);
        renderScreen(*root, u"demo_update_"_s + row.setting, AppLanguage::zhHans);

        root.reset();
        pumpEvents(50);
        advance(20'000);
        EXPECT_TRUE(peers.stop());
    }
}

TEST_F(DemoScreensTest, CtrlCEndsThePeersAndRemovesTheirSecrets) {
    ASSERT_TRUE(demoHome.isValid());
    QString error;
    ASSERT_TRUE(peers.start(demoHome.path(), &error)) << error.toStdString();
    const QString secretsFile = peers.secretsFile();
    ASSERT_TRUE(QFileInfo::exists(secretsFile)) << peers.output().toStdString();
    QList<Secret> secrets;
    {
        QFile file(secretsFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        secrets = secretsIn(file.readAll());
    }
    ASSERT_EQ(secrets.size(), 5);

    QList<quint16> ports = peers.ports();
    ASSERT_EQ(ports.size(), 2);
    ASSERT_NE(peers.stunPort(), 0) << peers.output().toStdString();
    ports.append(peers.stunPort());
    EXPECT_TRUE(peers.interrupt());
    for (const quint16 port : ports) EXPECT_FALSE(accepts(port)) << "port " << port << " still open";
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(secretsFile).absolutePath()));
    EXPECT_EQ(filesHolding(demoHome.path(), secrets).join(u'\n').toStdString(), "");
}

}  // namespace
