// The Linux display wake lock against a private D-Bus daemon that the test
// starts on a unix socket, with a stand-in org.freedesktop.ScreenSaver on
// a second connection of its own.
#include "platform/screen_saver_inhibitor.h"
#include "support/private_session_bus.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>

#include <memory>
#include <optional>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

// What the desktop's service would do, with a journal and scripted refusals.
class FakeScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QStringList journal;
    bool refuseNext = false;
    bool holdNext = false;  // keep the next call unanswered
    std::optional<QDBusMessage> held;
    // Raised before use, so the first granted Inhibit returns 42. A refused or held call leaves it
    // unchanged.
    uint nextCookie = 41;

public slots:
    // The journal entry comes first, so refused and held calls are recorded too. For those two Qt
    // no longer sends the slot's return value, and the 0 never reaches the caller as a cookie.
    uint Inhibit(const QString &application, const QString &reason) {
        journal << u"Inhibit %1 / %2"_s.arg(application, reason);
        if (answeredLater() || refused()) return 0;
        return ++nextCookie;
    }
    void UnInhibit(uint cookie) {
        journal << u"UnInhibit %1"_s.arg(cookie);
        // A held call skips refused(), so refuseNext stays armed for the call after it. The cookie
        // is journaled but not compared with the ones handed out.
        if (!answeredLater()) refused();
    }

private:
    bool refused() {
        if (!refuseNext) return false;
        refuseNext = false;
        sendErrorReply(u"org.freedesktop.DBus.Error.AccessDenied"_s, u"refused"_s);
        return true;
    }
    // message() is valid only while the slot runs, so a copy is kept from which the test builds
    // the reply later. setDelayedReply stops Qt from answering when the slot returns.
    bool answeredLater() {
        if (!holdNext) return false;
        holdNext = false;
        setDelayedReply(true);
        held = message();
        return true;
    }
};

class ScreenSaverInhibitorTest : public testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs and
    // must cope with an empty client.
    void SetUp() override {
        if (!PrivateSessionBus::daemonInstalled()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/deps installs it)";
        const QString failed = bus.start();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
        address = bus.address();

        // The local handle may go out of scope: Qt keeps the connection under its name until
        // disconnectFromBus, and offerService looks it up by that name.
        QDBusConnection serviceSide = QDBusConnection::connectToBus(address, u"fake-screensaver"_s);
        ASSERT_TRUE(serviceSide.isConnected()) << serviceSide.lastError().message().toStdString();
        client = QDBusConnection::connectToBus(address, u"client"_s);
        ASSERT_TRUE(client->isConnected());
    }

    void TearDown() override {
        // Dropped first, because a connection stays open while a QDBusConnection still refers to
        // it.
        client.reset();
        QDBusConnection::disconnectFromBus(u"client"_s);
        QDBusConnection::disconnectFromBus(u"fake-screensaver"_s);
    }

    // The object is exported before the name is claimed, so whoever sees the name owned also finds
    // the object. A test that leaves this call out has a bus without the service.
    void offerService() {
        QDBusConnection side(u"fake-screensaver"_s);
        ASSERT_TRUE(side.registerObject(u"/org/freedesktop/ScreenSaver"_s, &service, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(side.registerService(u"org.freedesktop.ScreenSaver"_s));
    }

    // Switches and waits for the answer; the error text, empty on success.
    std::string switchTo(ScreenSaverInhibitor &inhibitor, bool on) {
        // Shared with the callback, which may outlive this function when the ten seconds run out.
        // The text "no answer" keeps a timeout apart from the empty text of success.
        auto answer = std::make_shared<std::optional<std::string>>();
        inhibitor.set(on, [answer](std::string error) { *answer = std::move(error); });
        EXPECT_TRUE(waitUntil([&] { return answer->has_value(); }, 10000)) << "no answer";
        return answer->value_or("no answer");
    }

    PrivateSessionBus bus;
    QString address;
    std::optional<QDBusConnection> client;
    FakeScreenSaver service;
};

TEST_F(ScreenSaverInhibitorTest, InhibitsOnceAndReturnsTheCookie) {
    offerService();
    ScreenSaverInhibitor inhibitor(*client);
    EXPECT_EQ(switchTo(inhibitor, true), "");
    EXPECT_TRUE(inhibitor.holding());
    EXPECT_EQ(switchTo(inhibitor, true), "") << "already on";
    EXPECT_EQ(switchTo(inhibitor, false), "");
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_EQ(switchTo(inhibitor, false), "") << "already off";
    // Four switches leave two entries: asking for the state already reached makes no call.
    EXPECT_EQ(service.journal, QStringList({u"Inhibit Veyra / Playing or downloading video"_s, u"UnInhibit 42"_s}));
}

TEST_F(ScreenSaverInhibitorTest, ARefusedCallFailsAndIsMadeAgainNextTime) {
    offerService();
    ScreenSaverInhibitor inhibitor(*client);
    service.refuseNext = true;
    const std::string refused = switchTo(inhibitor, true);
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_EQ(switchTo(inhibitor, true), "");
    EXPECT_TRUE(inhibitor.holding());

    // A refused UnInhibit keeps the cookie, and the next try returns it.
    service.refuseNext = true;
    EXPECT_NE(switchTo(inhibitor, false), "");
    EXPECT_TRUE(inhibitor.holding());
    EXPECT_EQ(switchTo(inhibitor, false), "");
    EXPECT_FALSE(inhibitor.holding());
    // The first two entries are the refused and the granted Inhibit. The refusal used up no
    // number, so both UnInhibit calls carry 42.
    EXPECT_EQ(service.journal.mid(2), QStringList({u"UnInhibit 42"_s, u"UnInhibit 42"_s}));
}

TEST_F(ScreenSaverInhibitorTest, WithoutTheServiceThereIsNothingToHold) {
    ScreenSaverInhibitor inhibitor(*client);
    EXPECT_EQ(switchTo(inhibitor, true), "");
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_EQ(switchTo(inhibitor, false), "");
    EXPECT_TRUE(service.journal.isEmpty());
}

TEST_F(ScreenSaverInhibitorTest, ASecondSwitchWhileTheFirstIsUnansweredFailsAtOnce) {
    offerService();
    ScreenSaverInhibitor inhibitor(*client);
    service.holdNext = true;
    auto first = std::make_shared<std::optional<std::string>>();
    inhibitor.set(true, [first](std::string error) { *first = std::move(error); });
    ASSERT_TRUE(waitUntil([&] { return service.held.has_value(); }, 10000));

    std::optional<std::string> second;
    inhibitor.set(false, [&](std::string error) { second = std::move(error); });
    ASSERT_TRUE(second.has_value()) << "answered before set returned";
    EXPECT_NE(*second, "");

    // createReply ties the answer to the first call and its sender. The 7 lies outside the fake
    // service's own numbering, so the last check shows that the late cookie was kept.
    QDBusConnection(u"fake-screensaver"_s).send(service.held->createReply(uint(7)));
    ASSERT_TRUE(waitUntil([&] { return first->has_value(); }, 10000));
    EXPECT_EQ(**first, "");
    EXPECT_TRUE(inhibitor.holding());
    EXPECT_EQ(switchTo(inhibitor, false), "");
    EXPECT_EQ(service.journal.last(), u"UnInhibit 7"_s);
}

}  // namespace

#include "test_screen_saver_inhibitor.moc"
