// The hotspot pairing screen against the device's hotspot stand-in on
// loopback, with this computer reported on the hotspot's subnet.
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hotspot_server.h"
#include "screens/devices/device_password_dialogs.h"
#include "screens/devices/hotspot_pair_dialog.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/fake_clock.h"
#include "support/hotspot_subnet.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives the pairing screen through its own widgets and checks the status texts, log lines, stored
// tokens and requests that result. The fixture starts a local server, writes its host and port
// into the preferences, and puts a plain widget in place of the device's home. Tests get a loaded
// screen from open(), and pair() presses the button and returns once the screen is idle again. The
// server's journal records what was asked, so an attempt that must stop early is proved by an
// empty journal. Shared static state is reset in SetUp, because it would otherwise carry over from
// one test to the next.
const QString kHotspotPairPageUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kOther = u"FEDCBA9876543210FEDCBA9876543210"_s;

class HotspotPairPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        LogBuffer::resetForTests();
        LocalDeviceLink::resetForTests();
        QString error;
        // Port 0 lets the system choose a free port, so the port preference can only be written
        // after start() has succeeded.
        ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
        hotspot.info().uid = kHotspotPairPageUid;
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
        // The device's home is a light stand-in here: it is looked at in its
        // own suite.
        HotspotPairPage::setHomeFactoryForTests([this](const QString &uid, const QString &) {
            auto *w = new QWidget;
            w->setProperty("uid", uid);
            homes.append(w);
            return w;
        });
    }
    void TearDown() override {
        HotspotPairPage::setHomeFactoryForTests(nullptr);
        for (const QPointer<QWidget> &w : std::as_const(homes)) delete w.data();
        hotspot.stop();
        LocalDeviceLink::resetForTests();
        L10n::resetForTests();
    }

    // Opens the screen and waits for its load and quiet detection.
    std::unique_ptr<HotspotPairPage> open() {
        auto page = std::make_unique<HotspotPairPage>();
        page->resize(480, 900);
        EXPECT_TRUE(waitUntil([&] { return page->initialised(); }));
        return page;
    }
    // Presses the button and waits for the answer; an offer to change the
    // initial password is put off.
    void pair(HotspotPairPage &page) {
        page.pairButton()->click();
        // The offer is answered inside the polled condition because it can come up at any moment
        // between the click and the end of the attempt. Each poll looks again, and only the page's
        // own busy state ends the wait.
        EXPECT_TRUE(waitUntil([&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *offer = qobject_cast<OfferDevicePasswordDialog *>(w); offer && offer->isVisible())
                    offer->laterButton()->click();
            return !page.busy();
        }));
    }
    // The name is the label's object name and must exist on the page, since the result of the
    // search is used directly.
    static QString text(HotspotPairPage &page, const char *name) {
        return page.findChild<QLabel *>(QString::fromLatin1(name))->text();
    }

    TempHome home;
    FakeClock clock;
    HotspotSubnet subnet;
    devicesim::HotspotServer hotspot;
    QList<QPointer<QWidget>> homes;
};

}  // namespace

// Follows one number from an empty field to a failed attempt off the hotspot. The last eight
// digits give both the network name and the factory password, and asterisks stand in while no
// number is there.
TEST_F(HotspotPairPageTest, TheNumberDrivesTheHotspotLines) {
    subnet.set(std::nullopt);
    auto page = open();
    EXPECT_TRUE(page->uidField()->edit()->text().isEmpty());
    EXPECT_TRUE(page->status().isEmpty());  // the quiet detection says nothing
    EXPECT_EQ(text(*page, "ssidLine"), u"名称 VYR_********"_s);
    EXPECT_EQ(text(*page, "wifiPwLine"), u"出厂密码 设备号后 8 位(改过就用改后的)"_s);

    // Spaces are dropped and letters raised: the eight groups of four become the 32 digits of the
    // fixture's number, whose last eight are 89ABCDEF.
    page->uidField()->edit()->setText(u"0123 4567 89ab cdef 0123 4567 89ab cdef"_s);
    EXPECT_EQ(page->_uidNorm(), kHotspotPairPageUid);
    EXPECT_EQ(text(*page, "ssidLine"), u"名称 VYR_89ABCDEF"_s);
    EXPECT_EQ(text(*page, "wifiPwLine"), u"出厂密码 89ABCDEF(改过就用改后的)"_s);

    struct Case {
        const char *number;
        const char *password;
        const char *status;
    };
    // The rows fail at successive checks: four digits are too few, the second number has 32
    // characters but ends in g, the third has a blank password, and the last is complete but off
    // the hotspot. This computer is off the hotspot for all four, so the first three also show
    // that the fields are checked before the network.
    const QList<Case> cases{
        {"0123", "ABCDEF", "设备号应为 32 位十六进制(标签上的二维码)"},
        {"0123456789abcdef0123456789abcdeg", "ABCDEF", "设备号应为 32 位十六进制(标签上的二维码)"},
        {"0123456789abcdef0123456789abcdef", "  ", "请输入设备密码(初始密码为设备号后 6 位)"},
        {"0123456789abcdef0123456789abcdef", "ABCDEF",
         "手机还没连上设备热点。请在系统 WiFi 里连接 VYR_89ABCDEF(出厂密码 89ABCDEF,改过就用改后的),再回来点配对"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        page->uidField()->edit()->setText(QString::fromLatin1(c.number));
        page->passwordField()->edit()->setText(QString::fromLatin1(c.password));
        pair(*page);
        // The expected texts hold Chinese characters, so they are read as UTF-8, while the plain
        // ASCII numbers and passwords can go through Latin-1.
        EXPECT_EQ(page->status(), QString::fromUtf8(c.status));
        EXPECT_TRUE(page->statusError());
    }
    // None of the four attempts, nor the detection on opening, sent a request.
    EXPECT_TRUE(hotspot.journal().isEmpty());
    // What the status line says follows a language switch while it shows.
    L10n::setLanguage(AppLanguage::en);
    // The status must be translated anew from its source with the number filled in again; a stored
    // finished string would stay Chinese here.
    L10n::rebuild(page.get());
    EXPECT_EQ(page->status(), u"This computer is not on the device's hotspot yet. Join VYR_89ABCDEF in the system's "
                              u"Wi-Fi settings (factory password 89ABCDEF, or the one you changed it to), then come "
                              u"back and pair"_s);
    EXPECT_EQ(text(*page, "statusLine"), page->status());
    EXPECT_TRUE(page->statusError());
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuild(page.get());
    EXPECT_EQ(page->status(), QString::fromUtf8(cases.last().status));
    // The attempt without a hotspot is in the log; the number checks are not
    // attempts.
    EXPECT_EQ(printedCount(u"[LOCAL] 热点配对失败 "_s), 1) << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(printed(u"[LOCAL] 热点配对失败 uid="_s + kHotspotPairPageUid + u" step=info 原因=本机不在设备热点上"_s));
}

// Covers detection on opening, then a device that changes between detection and pairing. The
// screen asks who is there again when pairing starts, so the earlier answer is not relied on.
TEST_F(HotspotPairPageTest, OpeningOnAHotspotFillsTheDetectedNumber) {
    hotspot.info().vehicle = u"leap"_s;
    auto page = open();
    EXPECT_EQ(page->uidField()->edit()->text(), kHotspotPairPageUid);
    ASSERT_TRUE(page->detected().has_value());
    EXPECT_EQ(text(*page, "detectedLine"), u"已连上:"_s + kHotspotPairPageUid);
    // Only the beginning is compared, which leaves the wording after the number open.
    EXPECT_TRUE(page->status().startsWith(u"已连上设备热点:"_s + kHotspotPairPageUid)) << page->status().toStdString();

    // Another device on the hotspot by the time of pairing.
    hotspot.info().uid = kOther;
    page->passwordField()->edit()->setText(u"ABCDEF"_s);
    pair(*page);
    EXPECT_EQ(page->status(), u"热点上的设备是 "_s + kOther + u",不是你填的这台"_s);
    // The mismatch is found at the info step, so the password is not sent to the wrong device.
    EXPECT_TRUE(hotspot.journal(u"/api/pair"_s).isEmpty());
    EXPECT_TRUE(printed(u"[LOCAL] 热点配对失败 uid="_s + kHotspotPairPageUid + u" step=info 原因=热点上是另一台设备 "_s +
                        kOther));

    // The button asks again, and the detected number overwrites the field.
    page->detectButton()->click();
    EXPECT_TRUE(waitUntil([&] { return page->uidField()->edit()->text() == kOther; }));
}

// No number is typed here: opening on the hotspot fills it in. A wrong password is tried first, so
// the success that follows also shows that the error state is cleared.
TEST_F(HotspotPairPageTest, PairingRemembersTheDeviceAndForgettingDropsIt) {
    auto page = open();
    EXPECT_TRUE(page->deviceCards().isEmpty());
    page->passwordField()->edit()->setText(u"WRONG1"_s);
    pair(*page);
    EXPECT_EQ(page->status(), u"设备密码不正确"_s);
    EXPECT_TRUE(page->statusError());

    // The initial password is the last six digits of the number, ABCDEF, and it is accepted in
    // lower case.
    page->passwordField()->edit()->setText(u"abcdef"_s);
    pair(*page);
    EXPECT_EQ(page->status(), u"配对成功"_s);
    EXPECT_FALSE(page->statusError());
    EXPECT_TRUE(LocalDeviceLink::hasToken(kHotspotPairPageUid));
    // The device's home opened in this screen's place.
    ASSERT_EQ(homes.size(), 1);
    EXPECT_EQ(homes[0]->property("uid").toString(), kHotspotPairPageUid);
    ASSERT_EQ(page->deviceCards().size(), 1);
    EXPECT_EQ(page->deviceCards()[0]->property("uid").toString(), kHotspotPairPageUid);

    // A new screen lists it; forgetting removes it and its code.
    auto second = open();
    ASSERT_EQ(second->deviceCards().size(), 1);
    runTask(second->forget(kHotspotPairPageUid));
    EXPECT_TRUE(second->deviceCards().isEmpty());
    EXPECT_FALSE(LocalDeviceLink::hasToken(kHotspotPairPageUid));
}

// While the device is asked, the password cannot be edited, but its eye
// still shows and hides what was typed: on the screen and in the dialog.
TEST_F(HotspotPairPageTest, WhilePairingRunsThePasswordIsLockedAndItsEyeStillWorks) {
    subnet.set(u"192.168.4.2"_s);
    // A stalled reply holds the request open, which keeps the screen busy long enough to inspect
    // the locked field.
    hotspot.setReply(u"/api/pair"_s, devicesim::CannedReply{200, {}, {}, /*stall=*/true});
    auto page = open();
    // The parent is declared before the dialog so that the dialog is destroyed first. In the other
    // order the parent would try to delete a child that lives on the stack.
    QWidget host;
    HotspotPairDialog dialog(kHotspotPairPageUid, &host);
    struct Target {
        const char *name;
        LabeledTextField *field;
        std::function<void()> start;
        std::function<bool()> busy;
        std::function<bool()> finished;
    };
    // Both places go through the same steps; only the way to start, the busy state and the sign of
    // completion differ.
    const QList<Target> targets{
        {"screen", page->passwordField(), [&] { page->pairButton()->click(); }, [&] { return page->busy(); },
         [&] { return !page->busy(); }},
        // The dialog stays busy once paired, until it has gone.
        {"dialog", dialog.passwordField(), [&] { dialog.submit(); }, [&] { return dialog.busy(); },
         [&] { return dialog.paired(); }},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        t.field->edit()->setText(u"abcdef"_s);
        t.start();
        // Busy alone is not enough: the journal entry shows that the request has arrived and is
        // being held.
        ASSERT_TRUE(waitUntil([&] { return t.busy() && !hotspot.journal(u"/api/pair"_s).isEmpty(); }));
        auto *eye = t.field->findChild<PasswordEyeButton *>(u"passwordEye"_s);
        ASSERT_NE(eye, nullptr);
        EXPECT_FALSE(t.field->edit()->isEnabled());
        EXPECT_TRUE(eye->isEnabled());
        EXPECT_EQ(t.field->edit()->echoMode(), QLineEdit::Password);
        // The first click shows the text and the second hides it again, both while the field
        // itself is disabled.
        eye->click();
        EXPECT_EQ(t.field->edit()->echoMode(), QLineEdit::Normal);
        EXPECT_TRUE(eye->isOpen());
        eye->click();
        EXPECT_EQ(t.field->edit()->echoMode(), QLineEdit::Password);
        // The device answers at last (Qt sends the cut request again).
        hotspot.clearReplies();
        hotspot.releaseStalls();
        ASSERT_TRUE(waitUntil([&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *offer = qobject_cast<OfferDevicePasswordDialog *>(w); offer && offer->isVisible())
                    offer->laterButton()->click();
            return t.finished();
        }));
        // Set up the stall again for the next target and empty the journal, so that its wait
        // cannot be satisfied by this target's request.
        hotspot.setReply(u"/api/pair"_s, devicesim::CannedReply{200, {}, {}, /*stall=*/true});
        hotspot.clearJournal();
    }
}

TEST_F(HotspotPairPageTest, ScreenShots) {
    LocalDeviceLink::notePairCode(kHotspotPairPageUid, u"PAIRCD01"_s);
    // Remembered before the screen opens, so the pictures include a device card.
    runTask(LocalDeviceLink::rememberLocalDevice(kHotspotPairPageUid, u"tesla"_s));
    auto page = open();
    page->passwordField()->edit()->setText(u"x"_s);
    page->passwordField()->edit()->clear();
    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        // An empty result means that no picture was made in that language.
        const auto image = renderScreen(*page, u"hotspot_pair_page"_s, language, QSize(480, 900));
        EXPECT_TRUE(image.has_value());
    }
}
