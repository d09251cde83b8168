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
// bytes.

#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "entry/my_app.h"
#include "home/home_page_state.h"
#include "hub/device_filelist.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "models/media_clip_group.h"
#include "models/tesla_clip_name.h"
#include "p2p/p2p_gate.h"
#include "platform/secret_store.h"
#include "recordings/media_filelist_page_state.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/signin/agreement_check_row.h"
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
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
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

// "<file>: <what>" for every file under `dir` (at any depth, hidden ones
// too) that holds one of the secrets; files under `skip` are left out.
QStringList filesHolding(const QString &dir, const QList<Secret> &secrets, const QStringList &skip = {}) {
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (std::any_of(skip.begin(), skip.end(), [&](const QString &s) { return path.startsWith(s); })) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            found << path + u": unreadable"_s;
            continue;
        }
        const QByteArray content = file.readAll();
        for (const Secret &secret : secrets)
            if (content.contains(secret.value)) found << path + u": "_s + secret.what;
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
        AppPresenceHeartbeat::resetForTests();
        resetAll();
        qunsetenv("RAVO_SETTINGS");
        AppPaths::setSettingsFile(home.settingsFile());
        Prefs::reopen();
    }
    static void resetAll() {
        LogBuffer::resetForTests();
        L10n::resetForTests();
        resetAppMqttSessionForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        SentryAlerts::resetForTests();
        AppLifecycle::resetForTests();
        LogFeedbackContextHook::resetForTests();
        HomeServerMaps::resetForTests();
        PrivacyConsentGate::resetForTests();
        LoginPage::resetForTests();
        MediaFilelistPageState::resetForTests();
        // What the last test's device told of its peer side, and its STUN servers.
        P2pGate::resetForTests();
        resetStunServersForTests();
    }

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
        if (!waitUntil([&] { return (login = root.findChild<LoginPage *>()) != nullptr; }, 10'000)) {
            ADD_FAILURE() << "no sign-in screen";
            return nullptr;
        }
        login->agreementRow()->checkBox()->click();
        QTest::keyClicks(login->phoneField()->edit(), kPhone);
        login->mainButton()->click();
        if (!waitUntil([&] { return login && login->inLoginStep() && !login->busy(); }, 15'000)) {
            ADD_FAILURE() << "no password step";
            return nullptr;
        }
        QTest::keyClicks(login->passwordField()->edit(), kPassword);
        login->mainButton()->click();
        QPointer<HomePageState> state;
        const bool home =
            creep([&] { return (state = root.findChild<HomePageState *>()) != nullptr; }, 60'000) &&
            creep([&] { return state->startedUp() && state->_devices.size() == 2; }, 60'000) &&
            creep([&] { return cardOf(*state, kOnlineUid) && cardOf(*state, kOnlineUid)->isConnected; }, 60'000);
        if (!home) {
            ADD_FAILURE() << "not signed in with the online device connected:\n"
                          << printedLines().join(u'\n').toStdString();
            return nullptr;
        }
        return state;
    }

    // Waits for `condition` at most `realMs` of real time, the fake clock
    // about twice as fast as the real one meanwhile: what the client does on
    // its clock goes on, and no limit of its own comes much early on a busy
    // machine.
    bool creep(const std::function<bool()> &condition, int realMs) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > realMs) return false;
            pumpEvents(5);
            clock->advance(10);
        }
        return true;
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
                60'000))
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
        return creep([&] { return *done; }, realMs);
    }

    // The demo's peers (with the online device's peer side on or off), the
    // client signed in through its screens, and the recording of `stamp`
    // (both cameras) downloaded from the recent tab as a person would: each
    // file arrives whole with its sidecar, `via` "p2p" over the peer link and
    // none through the cloud.
    void downloadTheGroupOf(const QString &stamp, bool peerSide) {
        ASSERT_TRUE(demoHome.isValid());
        QString error;
        ASSERT_TRUE(peers.start(demoHome.path(), &error, {{u"RAVO_DEMO_P2P"_s, peerSide ? u"on"_s : u"off"_s}}))
            << error.toStdString();
        clock.emplace();
        auto root = std::make_unique<MyApp>();
        const QPointer<HomePageState> state = signInThroughTheScreens(*root);
        ASSERT_TRUE(state);
        // The device's list, before the tab asks for its own pages.
        auto listed = std::make_shared<std::optional<MediaFilelistResult>>();
        startDetached(fetchFirstPage(kOnlineUid, listed));
        ASSERT_TRUE(creep([&] { return listed->has_value(); }, 60'000));
        std::optional<MediaClipGroup> group;
        for (const MediaClipGroup &g : MediaClipGroup::groupAll((*listed)->items))
            if (g.items.size() == 2 && g.items.front().name.contains(stamp)) group = g;
        ASSERT_TRUE(group) << "no two-camera recording of " << stamp.toStdString()
                           << printedLines().join(u'\n').toStdString();
        MediaFilelistPage *recent = openRecent(*root, *state);
        ASSERT_NE(recent, nullptr);

        MediaFilelistPageState &page = recent->state();
        const bool ended = drive(page._downloadGroup(*group), 120'000);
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

    TempHome home;  // secrets, documents and logs; the preferences are the demo's
    QTemporaryDir demoHome;
    DemoPeers peers;
    std::optional<FakeClock> clock;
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
        EXPECT_TRUE(listed.readAll().contains("files 8")) << "the online device lists the demo's recordings";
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
    ASSERT_TRUE(waitUntil([&] { return (login = root->findChild<LoginPage *>()) != nullptr; }, 10'000));

    // The sign-in screen as a person uses it: agree, the phone number, then
    // the password step.
    login->agreementRow()->checkBox()->click();
    ASSERT_TRUE(login->agreed());
    QTest::keyClicks(login->phoneField()->edit(), kPhone);
    login->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return login && login->inLoginStep() && !login->busy(); }, 15'000))
        << (login ? login->snackText().toStdString() : std::string());
    ASSERT_FALSE(login->useSmsCode());
    QTest::keyClicks(login->passwordField()->edit(), kPassword);
    login->mainButton()->click();

    QPointer<HomePageState> state;
    ASSERT_TRUE(waitUntil([&] { return (state = root->findChild<HomePageState *>()) != nullptr; }, 15'000))
        << (login ? login->snackText().toStdString() : std::string()) << printedLines().join(u'\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return state->startedUp() && state->_devices.size() == 2; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    ASSERT_TRUE(cardOf(*state, kOnlineUid) && cardOf(*state, kOfflineUid));
    ASSERT_TRUE(waitUntil(
        [&] { return cardOf(*state, kOnlineUid)->isConnected && cardOf(*state, kOfflineUid)->isRegistered; }, 20'000))
        << printedLines().join(u'\n').toStdString();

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
        EXPECT_EQ(names.size(), 8) << names.join(u", "_s).toStdString() << printedLines().join(u'\n').toStdString();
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
    EXPECT_EQ(filesHolding(demoHome.path(), secrets, {secretsDir + u'/', clientStore}).join(u'\n').toStdString(),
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

    // The secrets went with the demo; what it left holds none of them.
    EXPECT_FALSE(QFileInfo::exists(secretsDir));
    EXPECT_TRUE(QFileInfo::exists(demoHome.path() + u"/run/broker/mosquitto.log"_s)) << "the logs stay";
    EXPECT_EQ(filesHolding(demoHome.path(), secrets, {clientStore}).join(u'\n').toStdString(), "");
}

TEST_F(DemoScreensTest, ARecordingDownloadsOverThePeerLinkAsTheDevicesOwnBytes) {
    downloadTheGroupOf(u"_08-00-00"_s, /*peerSide=*/true);
}

TEST_F(DemoScreensTest, ARecordingDownloadsThroughTheCloudsUploadJobWithoutThePeerSide) {
    downloadTheGroupOf(u"_08-01-00"_s, /*peerSide=*/false);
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
