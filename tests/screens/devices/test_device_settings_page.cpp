// The device settings screen and its sub-screens against the cloud and
// device stand-ins: owner and shared views, the password change, sharing,
// the storage medium per device, the hotspot, and how each looks.

#include "cloud/app_auth_api.h"
#include "cloud/download_site.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "home/device_settings_rules.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "models/app_settings_store.h"
#include "screens/devices/device_settings_page.h"
#include "screens/devices/device_sharing_page.h"
#include "screens/devices/device_storage_choices.h"
#include "screens/devices/settings_widgets.h"
#include "screens/devices/wifi_hotspot_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/home_page_access.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"
#include "support/window_wheel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QTest>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kDeviceSettingsPagePhone = u"13800138000"_s;
const QString kOwnerB = u"13900001111"_s;
const QString kFriend = u"13700001111"_s;
const QString kInvited = u"13600002222"_s;
const QString kDeviceSettingsPageUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kDeviceSettingsPageUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const AppLanguage kDeviceSettingsPageLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// `isVisibleTo` asks whether the widget would show if the page did, so hidden parents between the
// two count but the page's own state does not. A widget that does not exist counts as not shown.
bool shown(QWidget *page, const QString &name) {
    auto *w = page->findChild<QWidget *>(name);
    return w && w->isVisibleTo(page);
}

// Empty when there is no snack bar or it has no message, so a wait for non-empty text also covers
// the time before the bar exists.
QString snackText(SignInSnackBar *snack) { return snack && snack->message() ? snack->message()->text() : QString(); }

// Null if no row has that object name; callers use the result directly.
SettingsRow *row(QWidget *page, const QString &name) { return page->findChild<SettingsRow *>(name); }

// Waits for a visible dialog of this type anywhere below `parent`. Question dialogs share one
// class, so `name` picks the one meant by its object name. The result of the wait is dropped: on a
// time-out the function returns null, which callers must check.
template <typename Dialog>
Dialog *waitForDialogOf(QWidget *parent, const QString &name = {}) {
    Dialog *found = nullptr;
    waitUntil([&] {
        for (Dialog *d : parent->findChildren<Dialog *>())
            if (d->isVisible() && (name.isEmpty() || d->objectName() == name)) found = d;
        return found != nullptr;
    });
    return found;
}

// Runs the layout passes that new texts start, one nesting level each, as
// the next frames would: a fixed number of rounds, not a time.
void settleLayouts() {
    for (int i = 0; i < 12; ++i) {
        // A null receiver delivers the pending layout requests of every object. Laying out an
        // inner widget can post a new request for its parent, and the next round picks that up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

void expectSettingsTextsFit(QWidget &root) {
    expectLabelsFit(root);
    expectButtonsFit(root);
}

// A session that only notes the medium commands it is asked to send.
class MediumRecorder : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;
    QList<AppBridgeMode> sent;
    // The mode is noted before the answer, and the answer is a success, so the page goes on to
    // store the choice as it would after a real send.
    QCoro::Task<AppMqttCommandResult> publishBridgeModeCommand(AppBridgeMode mode) override {
        sent << mode;
        co_return AppMqttCommandResult{true, u"sent"_s};
    }
};

// A session that sends every device command.
class ConfirmingSession : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;
    // The success says only that the command went out. No status report follows, so whatever waits
    // for the device's confirmation keeps waiting.
    QCoro::Task<AppMqttCommandResult> publishDeviceCommand(OrderedJson) override {
        co_return AppMqttCommandResult{true, u"已发送，等待设备确认"_s};
    }
};

// The signed-in account owns device A, at index 0, and is only a guest on device B, at index 1.
// Tests edit the cards in `state->_devices` directly and advance the clock; pages pick the change
// up at their next refresh.
class DeviceSettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        AppSettingsStore::resetForTests();
        LogBuffer::resetForTests();
        // Only the first account is bound to the devices and signed in. `kInvited` gets no account
        // at all, and that is what makes a share with it appear as an invitation later.
        for (const QString &phone : {kDeviceSettingsPagePhone, kFriend}) {
            cloudsim::SimUser user;
            user.phone = phone;
            user.password = u"secret-1"_s;
            if (phone == kDeviceSettingsPagePhone) user.boundUids = {kDeviceSettingsPageUidA, kDeviceSettingsPageUidB};
            const QString token = sim().addUser(user);
            if (phone == kDeviceSettingsPagePhone) userToken = token;
        }
        // The second value is the device password, here the last six characters of each UID. The
        // tests expect "A1B2C3" on the page of device A.
        sim().addDevice({kDeviceSettingsPageUidA, u"A1B2C3"_s, 4, {kDeviceSettingsPagePhone}});
        sim().addDevice({kDeviceSettingsPageUidB, u"543210"_s, 4, {kOwnerB, kDeviceSettingsPagePhone}});
        // Both accounts are bound to B, so the owner has to be named. This makes the signed-in
        // account a guest there.
        sim().editDevice(kDeviceSettingsPageUidB)->owner = kOwnerB;
        session = AppUserSession(userToken, kDeviceSettingsPagePhone, u"张三"_s, u"user"_s,
                                 {kDeviceSettingsPageUidA, kDeviceSettingsPageUidB}, AppMembership::defaults());
        AppAuthApi::setCurrent(*session);
        state = std::make_unique<HomePageState>(HomePage{.session = *session}, HomeCollaborators::recording(journal));
        state->initState();
        state->_addBoundDevice(kDeviceSettingsPageUidA);
        state->_addBoundDevice(kDeviceSettingsPageUidB);
        DeviceMember plan;
        plan.cloudQuotaBytes = qint64(1) << 30;
        // `copyWith` changes only the fields given. Both cards are online with the same plan; they
        // differ in Wi-Fi policy and, above all, in `isOwner`, which decides the first view until
        // the cloud answers.
        state->_devices[0] = state->_devices[0].copyWith(
            {.bridgeMode = u"tf"_s, .isConnected = true, .wifiPolicy = u"share"_s, .member = plan});
        state->_devices[1] = state->_devices[1].copyWith(
            {.isConnected = true, .wifiPolicy = u"ap"_s, .member = plan, .isOwner = false});
        // Sentry state and Wi-Fi status are placed in the stores directly, since no device reports
        // them in this fixture.
        SentryAlerts::replaceAll({{kDeviceSettingsPageUidA, SentryState{}}, {kDeviceSettingsPageUidB, SentryState{}}});
        DeviceStorageApi::noteWifiStatus(kDeviceSettingsPageUidA, AppWifiStatus{});
        DeviceStorageApi::noteWifiStatus(kDeviceSettingsPageUidB, AppWifiStatus{});
        Prefs::setString(QString::fromLatin1(DownloadSite::kHostKey), u"127.0.0.1"_s);
        Prefs::setInt(QString::fromLatin1(DownloadSite::kPortKey), 8443);
    }
    // Pages are built on a reference to `*state`, so the navigator must go before it. The event
    // pump then runs what they left queued, and only afterwards are the stores cleared.
    void TearDown() override {
        nav.reset();
        state.reset();
        pumpEvents(20);
        // Reset here because `clock` is a member: it is destroyed after this function returns, and
        // so after the heartbeat has ended.
        AppPresenceHeartbeat::resetForTests();
        SentryAlerts::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        AppSettingsStore::resetForTests();
        L10n::resetForTests();
    }
    cloudsim::CloudSim &sim() { return cloud.sim(); }
    // Replaces the navigator, so a page from an earlier call is gone and pointers to it or its
    // children must not be used again. The page is given the card's id, not its index, and looks
    // the card up in the live list.
    DeviceSettingsPage *open(int index) {
        nav = std::make_unique<Navigator>(new QWidget);
        nav->resize(560, 900);
        auto *page = static_cast<DeviceSettingsPage *>(makeDeviceSettingsPage(*state, state->_devices.at(index).id));
        nav->push(page);
        nav->show();
        return page;
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    // Built on `cloud` and therefore declared after it, since members are destroyed in reverse
    // order.
    CloudTestEnv env{cloud};
    QString userToken;
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    std::unique_ptr<Navigator> nav;
};

// ---- owner and shared views ------------------------------------------------------

TEST_F(DeviceSettingsPageTest, TheOwnerSeesEveryRowAndASharedAccountOnlyTheCommonOnes) {
    // The two lists share no name. The guest's page must show every row of the second list and
    // none of the first.
    const QStringList ownerOnly = {u"passwordRow"_s, u"changePasswordRow"_s, u"shareRow"_s, u"wifiRow"_s,
                                   u"storageChoices"_s, u"cloudDeleteRow"_s};
    const QStringList everyone = {u"sentrySection"_s, u"rebootRow"_s, u"removeButton"_s, u"tfRow"_s, u"usbRow"_s,
                                  u"firmwareRow"_s, u"ownerRow"_s};
    {
        SCOPED_TRACE("owner");
        DeviceSettingsPage *page = open(0);
        // Before the cloud answers, the card decides and the rows wait.
        EXPECT_EQ(row(page, u"ownerRow"_s)->value()->text(), u"获取中..."_s);
        EXPECT_EQ(row(page, u"passwordRow"_s)->subtitle()->text(), u"获取中..."_s);
        // There is no password to reveal before the answer.
        EXPECT_FALSE(page->findChild<PasswordEyeButton *>(u"passwordEye"_s)->isEnabled());
        // A value here means that the cloud has answered, not that there is a password: the shared
        // case below waits on the same condition.
        ASSERT_TRUE(waitUntil([&] { return page->devicePassword().has_value(); }, 10'000));
        for (const QString &name : ownerOnly + everyone) EXPECT_TRUE(shown(page, name)) << name.toStdString();
        EXPECT_FALSE(shown(page, u"sharedInfoRow"_s));
        EXPECT_EQ(row(page, u"ownerRow"_s)->value()->text(), u"本账号"_s);
        EXPECT_EQ(row(page, u"passwordRow"_s)->subtitle()->text(), u"••••••"_s);
        auto *eye = page->findChild<PasswordEyeButton *>(u"passwordEye"_s);
        EXPECT_EQ(eye->toolTip(), u"显示密码"_s);
        QTest::mouseClick(eye, Qt::LeftButton);
        EXPECT_EQ(row(page, u"passwordRow"_s)->subtitle()->text(), u"A1B2C3"_s);
        EXPECT_EQ(eye->toolTip(), u"隐藏密码"_s);
        EXPECT_EQ(row(page, u"wifiRow"_s)->subtitle()->text(), u"设置热点名称、密码和开关（可共享设备 4G 上网）"_s);
        EXPECT_EQ(row(page, u"renameRow"_s)->subtitle()->text(), u"设备号: "_s + kDeviceSettingsPageUidA);
        // The password is asked for once per screen, never again.
        clock.advance(5'000);
        pumpEvents(50);
        int gets = 0;
        // Password changes are posted to the same path, so only GET entries are counted; the
        // comparison adds 1 or 0.
        for (const auto &r : sim().journal(u"/api/app/device/password"_s)) gets += r.method == "GET";
        EXPECT_EQ(gets, 1);

        // A device that bridges its eMMC has no storage block; the rest stays.
        state->_devices[0] = state->_devices[0].copyWith({.bridgeMode = u"emmc"_s});
        // The card was changed behind the page's back. The page notices at its next refresh, so
        // the clock has to pass one period before the check.
        clock.advance(DeviceSettingsPage::kRefreshMs);
        EXPECT_FALSE(shown(page, u"storageChoices"_s));
        for (const QString &name : {u"cloudDeleteRow"_s, u"tfRow"_s, u"usbRow"_s})
            EXPECT_TRUE(shown(page, name)) << name.toStdString();
    }
    {
        SCOPED_TRACE("shared, even when the cloud wrongly hands out the password");
        // A single wrong answer: it says "not the owner" and yet carries a password. The page must
        // go by `is_owner` and ignore the rest, apart from the owner's masked number.
        sim().addFault("GET", u"/api/app/device/password"_s,
                       cloudsim::Fault::status(
                           200, R"({"code":0,"message":"ok","is_owner":false,"owner_masked":"139****1111","password":"Leak-99"})")
                           .count(1));
        DeviceSettingsPage *page = open(1);
        EXPECT_TRUE(shown(page, u"sharedInfoRow"_s)) << "the card's flag holds until the answer";
        ASSERT_TRUE(waitUntil([&] { return page->devicePassword().has_value(); }, 10'000));
        for (const QString &name : ownerOnly) EXPECT_FALSE(shown(page, name)) << name.toStdString();
        for (const QString &name : everyone) EXPECT_TRUE(shown(page, name)) << name.toStdString();
        EXPECT_TRUE(shown(page, u"sharedInfoRow"_s));
        EXPECT_EQ(row(page, u"ownerRow"_s)->value()->text(), u"139****1111"_s);
        // Looks through all labels rather than the password row, so the text would be found
        // wherever it was shown. Labels that are hidden do not count.
        for (QLabel *label : page->findChildren<QLabel *>())
            EXPECT_FALSE(label->isVisibleTo(page) && label->text().contains(u"Leak-99"_s)) << "the password shows nowhere";
    }
}

TEST_F(DeviceSettingsPageTest, TheRowsFollowTheLiveCardEverySecond) {
    DeviceSettingsPage *page = open(0);
    ASSERT_TRUE(waitUntil([&] { return page->devicePassword().has_value(); }, 10'000));
    struct Case {
        const char *why;
        // Only the fields set here change. The cases build on one another, so what one case makes
        // known stays known in the next.
        DeviceItemChanges changes;
        QString firmware, tf, usb;
    };
    // The build stamp loses its seconds: 20261120180000B has fourteen digits, the row shows the
    // first twelve and the letter, 202611201800B. A version such as 1.8.0 passes unchanged and an
    // empty one reads as still loading. A medium has a text only when its state is known and the
    // device is online.
    const Case cases[] = {
        {"no version, nothing known", {.mcuVersion = u""_s}, u"获取中..."_s, {}, {}},
        {"build stamp, TF in, USB out",
         {.tfCardPresent = true, .tfCardKnown = true, .usbStorageKnown = true, .mcuVersion = u"20261120180000B"_s},
         u"202611201800B"_s, u"正常"_s, u"未检测到"_s},
        {"offline: no media texts", {.isConnected = false, .mcuVersion = u"1.8.0"_s}, u"1.8.0"_s, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        DeviceItemChanges changes = c.changes;
        // A case that does not mention the connection means "online"; only the last one sets it to
        // false. There the TF card is still known from the case before, so its empty text comes
        // from the device being offline.
        if (!changes.isConnected) changes.isConnected = true;
        state->_devices[0] = state->_devices[0].copyWith(changes);
        clock.advance(DeviceSettingsPage::kRefreshMs);
        EXPECT_EQ(row(page, u"firmwareRow"_s)->value()->text(), c.firmware);
        EXPECT_EQ(row(page, u"tfRow"_s)->value()->text(), c.tf);
        EXPECT_EQ(row(page, u"usbRow"_s)->value()->text(), c.usb);
    }
    // Offline, the hotspot row is greyed with its reason; removed from the
    // list, the page keeps the card as it was opened.
    EXPECT_FALSE(row(page, u"wifiRow"_s)->isClickable());
    EXPECT_EQ(row(page, u"wifiRow"_s)->subtitle()->text(), u"设备离线，上线后可设置"_s);
    // Taken before the card is removed, because the list no longer has it afterwards.
    const QString name = state->_devices[0].name;
    state->_devices.removeFirst();
    clock.advance(DeviceSettingsPage::kRefreshMs);
    EXPECT_EQ(row(page, u"renameRow"_s)->title()->text(), name);
}

TEST_F(DeviceSettingsPageTest, TheCloudSwitchKeepsTheNewNameAndAFailureKeepsTheOldValue) {
    DeviceSettingsPage *page = open(0);
    ASSERT_TRUE(waitUntil([&] { return page->devicePassword().has_value(); }, 10'000));
    // The live card gets a new name after the page was opened. Saving the switch must change the
    // plan data on the live card, not write back the card as the page first saw it; the name check
    // near the end would catch that.
    state->_devices[0] = state->_devices[0].copyWith({.name = u"改过的名字"_s});
    auto *sw = page->findChild<SettingsSwitch *>(u"cloudDeleteSwitch"_s);
    ASSERT_FALSE(sw->isChecked());
    const QString prefs = u"/api/app/device/"_s + kDeviceSettingsPageUidA + u"/cloud/prefs"_s;
    // Fails the first POST only, so the same click can be repeated and succeed. Reading the
    // preferences is not affected.
    sim().addFault("POST", prefs, cloudsim::Fault::status(500, R"({"code":500,"message":"busy"})").count(1));
    QTest::mouseClick(sw, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !snackText(page->notice()).isEmpty(); }, 10'000));
    EXPECT_EQ(snackText(page->notice()), u"设置没有保存成功，请稍后再试"_s);
    // The switch has returned to the stored value and can be used again at once.
    EXPECT_FALSE(sw->isChecked());
    EXPECT_TRUE(sw->isEnabled());
    QTest::mouseClick(sw, Qt::LeftButton);
    // The wait looks at the card in `state`, not at the switch, which may move before the cloud
    // has agreed.
    ASSERT_TRUE(waitUntil([&] { return state->_devices[0].member && state->_devices[0].member->cloudDeleteAfterDownload; },
                          10'000));
    EXPECT_TRUE(sw->isChecked());
    EXPECT_EQ(state->_devices[0].name, u"改过的名字"_s);
    // The saved value must also reach the settings store's copy for this UID, not just the card on
    // the screen.
    ASSERT_TRUE(AppSettingsStore::cachedMemberForUid(kDeviceSettingsPageUidA).has_value());
    EXPECT_TRUE(AppSettingsStore::cachedMemberForUid(kDeviceSettingsPageUidA)->cloudDeleteAfterDownload);
}

TEST_F(DeviceSettingsPageTest, ThePasswordChangeChecksFirstAndShowsTheNewPassword) {
    DeviceSettingsPage *page = open(0);
    ASSERT_TRUE(waitUntil([&] { return page->devicePassword().has_value(); }, 10'000));
    QTest::mouseClick(row(page, u"changePasswordRow"_s), Qt::LeftButton);
    auto *dialog = waitForDialogOf<DevicePasswordChangeDialog>(page);
    ASSERT_NE(dialog, nullptr);
    // The dialog opens with the password the page already knows, although the page still shows it
    // as dots.
    EXPECT_EQ(dialog->currentField()->text(), u"A1B2C3"_s);
    // The page's own GET goes to the same path, so only POST entries count as attempts to change
    // the password.
    auto posts = [this] {
        int n = 0;
        for (const auto &r : sim().journal(u"/api/app/device/password"_s)) n += r.method == "POST";
        return n;
    };
    struct Case {
        const char *why;
        QString current, next, confirm;
        QString notice;
        int posted;
    };
    // A mismatch is stopped in the dialog, with no request. In the second case the spaces around
    // the repeated password do not count as a mismatch, so the request goes out and the cloud
    // refuses the wrong current password.
    const Case cases[] = {
        {"mismatch", u"A1B2C3"_s, u"Family-2026"_s, u"Family-2025"_s, u"两次输入的新密码不一致"_s, 0},
        {"wrong current password", u"nope"_s, u"Family-2026"_s, u" Family-2026 "_s, u"原设备密码不正确"_s, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        dialog->currentField()->edit()->setText(c.current);
        dialog->newField()->edit()->setText(c.next);
        dialog->confirmField()->edit()->setText(c.confirm);
        const int before = posts();
        QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
        // Waiting for the notice alone could catch the dialog while it is still submitting, and
        // then the next click might do nothing.
        ASSERT_TRUE(waitUntil([&] { return !snackText(dialog->notice()).isEmpty() && !dialog->submitting(); }, 10'000));
        EXPECT_TRUE(snackText(dialog->notice()).contains(c.notice)) << snackText(dialog->notice()).toStdString();
        EXPECT_EQ(posts() - before, c.posted);
        EXPECT_TRUE(dialog->isVisible());
        // Lets the notice run out. If it stayed, the next case's wait would be satisfied by the
        // old text.
        clock.advance(SignInSnackBar::kShowMs);
    }
    // One eye shows all three.
    QTest::mouseClick(dialog->findChildren<PasswordEyeButton *>().first(), Qt::LeftButton);
    EXPECT_EQ(dialog->confirmField()->edit()->echoMode(), QLineEdit::Normal);
    // The new and repeated passwords are still those of the last case, so correcting the current
    // one is enough to make the form valid.
    dialog->currentField()->edit()->setText(u"A1B2C3"_s);
    // A successful change closes the dialog and may delete it, so from here on it is watched
    // through a QPointer.
    QPointer<DevicePasswordChangeDialog> gone = dialog;
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return gone.isNull() || !gone->isVisible(); }, 10'000));
    // The cloud holds the password without the spaces that were typed around the repeated one.
    EXPECT_EQ(sim().device(kDeviceSettingsPageUidA)->password, u"Family-2026"_s);
    EXPECT_TRUE(waitUntil([&] { return snackText(page->notice()) == u"设备密码已修改"_s; }));
    QTest::mouseClick(page->findChild<PasswordEyeButton *>(u"passwordEye"_s), Qt::LeftButton);
    // The row shows the new password without the page being opened again.
    EXPECT_EQ(row(page, u"passwordRow"_s)->subtitle()->text(), u"Family-2026"_s);
}

// ---- sharing ------------------------------------------------------------------------

TEST_F(DeviceSettingsPageTest, SharingListsSharesRevokesInvitesAndKeepsTheLimit) {
    // Shares use seconds while the clock gives milliseconds. Taking the time from the fake clock
    // keeps the dates in step with what the page regards as now.
    const qint64 now = clock.wallMs() / 1000;
    // Each entry is the phone, the time of sharing and the time it ends: one day ahead for the
    // friend, thirty days for the invited number. Together they fill the limit of 2.
    sim().editDevice(kDeviceSettingsPageUidA)->shares = {{kFriend, now - 3600, now + 86400},
                                                         {kInvited, now - 60, now + 30 * 86400}};
    nav = std::make_unique<Navigator>(new QWidget);
    auto *page = new DeviceSharingPage(state->_devices.at(0));
    nav->push(page);
    nav->resize(480, 800);
    nav->show();
    EXPECT_EQ(page->countLabel()->text(), u"获取中..."_s);
    EXPECT_FALSE(page->addButton()->isVisibleTo(page));
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }, 10'000));
    EXPECT_EQ(page->countLabel()->text(), u"已分享 2 / 2 个账号"_s);
    ASSERT_EQ(page->rows().size(), 2);
    // Rows follow the order of the shares, so index 1 is the invited number.
    auto *invitedRow = static_cast<SettingsRow *>(page->rows().at(1));
    EXPECT_EQ(invitedRow->title()->text(), kInvited);
    EXPECT_TRUE(invitedRow->subtitle()->text().startsWith(u"已邀请，等待对方注册（点这里看怎么注册）\n分享于 "_s));
    // The button stays visible at the limit; the click is answered with a message instead of the
    // dialog.
    EXPECT_TRUE(page->addButton()->isVisibleTo(page));

    // At the limit: the message, and no dialog.
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return snackText(page->notice()) == u"最多分享给 2 个账号，请先取消一个"_s; }));
    // Gives a dialog that should not come the time to appear, so that the null check means
    // something.
    pumpEvents(20);
    EXPECT_EQ(page->findChild<ShareDeviceDialog *>(), nullptr);

    // Revoke the invitation.
    QTest::mouseClick(invitedRow->findChild<QToolButton *>(u"revokeButton"_s), Qt::LeftButton);
    auto *ask = waitForDialogOf<SettingsQuestionDialog>(page, u"RevokeShareDialog"_s);
    ASSERT_NE(ask, nullptr);
    // The default button is the one that agrees to revoke.
    QTest::mouseClick(ask->defaultButton(), Qt::LeftButton);
    // The count alone is not enough: the list must also have finished reloading before the cloud
    // and the label are compared.
    ASSERT_TRUE(waitUntil([&] { return page->shares().size() == 1 && !page->loading(); }, 10'000));
    EXPECT_EQ(sim().device(kDeviceSettingsPageUidA)->shares.size(), 1);
    EXPECT_EQ(page->countLabel()->text(), u"已分享 1 / 2 个账号"_s);

    // Share with a number that has no account: the invitation, then its text
    // on the clipboard.
    QApplication::clipboard()->clear();
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    auto *share = waitForDialogOf<ShareDeviceDialog>(page);
    ASSERT_NE(share, nullptr);
    // Types fifteen characters; the field keeps the first eleven, 13600003333, which is also the
    // number the share is sent for.
    QTest::keyClicks(share->phoneField()->edit(), u"136000033334444"_s);
    EXPECT_EQ(share->phoneField()->text(), u"13600003333"_s) << "eleven characters at most";
    QTest::mouseClick(share->shareButton(), Qt::LeftButton);
    auto *help = waitForDialogOf<InviteHelpDialog>(page);
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->textLabel()->text().contains(u"官网 127.0.0.1 下载"_s)) << help->textLabel()->text().toStdString();
    EXPECT_TRUE(help->textLabel()->text().contains(u"用 13600003333 这个手机号注册"_s));
    EXPECT_EQ(page->shares().size(), 2) << "the list was reloaded first";
    QTest::mouseClick(help->copyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return snackText(page->notice()) == u"已复制，可以粘贴到微信发给对方"_s; }));
    const QString copied = QApplication::clipboard()->text();
    // The copied text is not the one in the dialog. The dialog tells the user about the other
    // person's number, while the copy speaks to that person as "your number".
    EXPECT_EQ(copied, DeviceSharingRules::_inviteText(u"13600003333"_s));
    EXPECT_TRUE(copied.contains(u"https://127.0.0.1:8443/#download"_s)) << copied.toStdString();
    EXPECT_TRUE(copied.contains(u"用你的手机号 13600003333 注册"_s));

    // A cancelled dialog sends nothing.
    sim().editDevice(kDeviceSettingsPageUidA)->maxShares = 3;
    page->reload();
    ASSERT_TRUE(waitUntil([&] { return page->maxShares() == 3 && !page->loading(); }, 10'000));
    // Compared as a difference, because the earlier successful share is already in the journal.
    const int sharesBefore = sim().journal(u"/api/app/device/share"_s).size();
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    share = waitForDialogOf<ShareDeviceDialog>(page);
    ASSERT_NE(share, nullptr);
    share->phoneField()->edit()->setText(u"13500004444"_s);
    QTest::mouseClick(share->cancelButton(), Qt::LeftButton);
    pumpEvents(50);
    EXPECT_EQ(sim().journal(u"/api/app/device/share"_s).size(), sharesBefore);
}

TEST_F(DeviceSettingsPageTest, OfOverlappingReloadsTheLastAnswerDecides) {
    nav = std::make_unique<Navigator>(new QWidget);
    auto *page = new DeviceSharingPage(state->_devices.at(0));
    nav->push(page);
    // The first load must be over before the faults are set, or it would use up the one meant for
    // the reload.
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }, 10'000));
    EXPECT_TRUE(page->shares().isEmpty());
    // The first of two reloads answers late, with one share; the second at
    // once, with none: what is shown is the late one.
    const QString path = u"/api/app/device/"_s + kDeviceSettingsPageUidA + u"/shares"_s;
    sim().addFault("GET", path,
                   cloudsim::Fault::status(200, R"({"code":0,"message":"ok","is_owner":true,"max_shares":2,)"
                                                R"("owner_masked":"138****8000","shares":[{"phone":"13700001111",)"
                                                R"("status":"active","at":0,"expires_at":0}]})")
                       .after(600)
                       .count(1));
    page->reload();
    // The first entry is the load on opening, the second is the first reload. Waiting for it makes
    // sure that the late answer belongs to that reload; otherwise the second reload could take the
    // fault and the order would be turned round.
    waitUntil([&] { return sim().journal(path).size() >= 2; });
    page->reload();
    ASSERT_TRUE(waitUntil([&] { return page->shares().size() == 1; }, 10'000));
    // Leaves time for another answer to change the list before it is checked again.
    pumpEvents(100);
    EXPECT_EQ(page->shares().size(), 1);
    EXPECT_EQ(page->countLabel()->text(), u"已分享 1 / 2 个账号"_s);
    // The share carries 0 for both times, so the subtitle has no date lines, just what the account
    // may do.
    EXPECT_EQ(static_cast<SettingsRow *>(page->rows().at(0))->subtitle()->text(), u"可查看视频和下载"_s);

    // A failed fetch shows its message instead of the list, and no button.
    sim().addFault("GET", path, cloudsim::Fault::status(500, "{}").count(1));
    page->reload();
    ASSERT_TRUE(waitUntil([&] { return !page->error().isEmpty(); }, 10'000));
    EXPECT_EQ(page->errorLabel()->text(), u"分享列表获取失败，请下拉重试"_s);
    EXPECT_FALSE(page->addButton()->isVisibleTo(page));
}

// ---- the storage medium per device --------------------------------------------------

TEST_F(DeviceSettingsPageTest, EachDeviceKeepsItsOwnMediumChoice) {
    // One recorder per device, so a command sent to the wrong device would show up in the other's
    // list.
    auto *recorderA = new MediumRecorder(kDeviceSettingsPageUidA);
    auto *recorderB = new MediumRecorder(kDeviceSettingsPageUidB);
    HomeDeviceCardsAccess::putSession(*state, state->_devices[0].id, recorderA);
    HomeDeviceCardsAccess::putSession(*state, state->_devices[1].id, recorderB);
    // Only an owner sees the storage block. Both the card and the cloud have to say so, because
    // the cloud's answer replaces the card's flag once it arrives.
    state->_devices[1] = state->_devices[1].copyWith({.isOwner = true});
    sim().editDevice(kDeviceSettingsPageUidB)->owner = kDeviceSettingsPagePhone;
    // Neither device reports a preference.
    for (DeviceItem &d : state->_devices) d.bridgePrefer.reset();

    // Plays a user's choice up to the answer to the question. Returns false if the question never
    // appears, which callers turn into a failure.
    auto choose = [&](DeviceSettingsPage *page, int index, bool confirm) {
        auto *combo = page->findChild<QComboBox *>(u"mediumChoice"_s);
        combo->setCurrentIndex(index);
        // QComboBox emits `activated` only for a user's choice, not for `setCurrentIndex`, so it
        // is emitted by hand.
        emit combo->activated(index);
        auto *ask = waitForDialogOf<SettingsQuestionDialog>(page, u"SwitchMediumDialog"_s);
        if (!ask) return false;
        QTest::mouseClick(confirm ? ask->defaultButton() : ask->plainButton(), Qt::LeftButton);
        return true;
    };
    {
        SCOPED_TRACE("A chooses USB");
        DeviceSettingsPage *page = open(0);
        pumpEvents(20);
        auto *combo = page->findChild<QComboBox *>(u"mediumChoice"_s);
        EXPECT_EQ(combo->currentIndex(), 0) << "nothing stored: the TF card";
        // The medium shown already: no question, no command.
        emit combo->activated(0);
        pumpEvents(50);
        EXPECT_EQ(page->findChild<SettingsQuestionDialog *>(), nullptr);
        ASSERT_TRUE(choose(page, 1, /*confirm=*/false));
        pumpEvents(50);
        EXPECT_TRUE(recorderA->sent.isEmpty()) << "cancelled";
        ASSERT_TRUE(choose(page, 1, /*confirm=*/true));
        ASSERT_TRUE(waitUntil([&] { return recorderA->sent.size() == 1; }));
        EXPECT_EQ(recorderA->sent.first(), AppBridgeMode::usbDisk);
        // The choice is stored under the UID of device A, which is why the page of B below must
        // still start with TF.
        EXPECT_EQ(AppSettingsStore::loadBridgeMedium(kDeviceSettingsPageUidA), AppBridgeMediumPreference::usbDisk);
        EXPECT_EQ(combo->currentIndex(), 1);
    }
    {
        SCOPED_TRACE("B still shows TF, and choosing USB sends it");
        DeviceSettingsPage *page = open(1);
        pumpEvents(20);
        auto *combo = page->findChild<QComboBox *>(u"mediumChoice"_s);
        EXPECT_EQ(combo->currentIndex(), 0);
        ASSERT_TRUE(choose(page, 1, /*confirm=*/true));
        ASSERT_TRUE(waitUntil([&] { return recorderB->sent.size() == 1; }));
        EXPECT_EQ(recorderB->sent.first(), AppBridgeMode::usbDisk);
        // The device's own report still wins.
        state->_devices[1] = state->_devices[1].copyWith({.bridgePrefer = u"tf"_s});
        // The stored choice for B is USB by now. The next refresh reads the device's report of TF
        // and puts the drop-down back to index 0.
        clock.advance(DeviceSettingsPage::kRefreshMs);
        EXPECT_EQ(combo->currentIndex(), 0);
    }
}

TEST_F(DeviceSettingsPageTest, TheWheelScrollsThePageOverTheMediumChoiceUntilTheChoiceHasTheFocus) {
    auto *recorder = new MediumRecorder(kDeviceSettingsPageUidA);
    HomeDeviceCardsAccess::putSession(*state, state->_devices[0].id, recorder);
    DeviceSettingsPage *page = open(0);
    nav->activateWindow();
    // Keyboard focus needs an active window; without one `hasFocus()` would stay false in the
    // second half.
    ASSERT_TRUE(QTest::qWaitForWindowActive(nav.get()));
    settleLayouts();
    auto *combo = page->findChild<QComboBox *>(u"mediumChoice"_s);
    ASSERT_NE(combo, nullptr);
    ASSERT_TRUE(combo->isEnabled());
    ASSERT_EQ(combo->currentIndex(), 0) << "a wheel step down has a next choice";
    QScrollArea *scroll = nullptr;
    // Climbs from the drop-down to the nearest scroll area around it, since the page does not have
    // to be that area's direct parent.
    for (QWidget *w = combo->parentWidget(); w && !scroll; w = w->parentWidget())
        scroll = qobject_cast<QScrollArea *>(w);
    ASSERT_NE(scroll, nullptr);
    QScrollBar *bar = scroll->verticalScrollBar();
    // Returns without waiting, so it can also show that no question came. The cast gives the null
    // pointer the same type as `d`, which the lambda's deduced return type requires.
    auto asked = [&] {
        for (auto *d : page->findChildren<SettingsQuestionDialog *>())
            if (d->isVisible() && d->objectName() == u"SwitchMediumDialog"_s) return d;
        return static_cast<SettingsQuestionDialog *>(nullptr);
    };
    {
        SCOPED_TRACE("without the focus");
        // The drop-down has to be in view for the wheel to be turned over it. The position is read
        // afterwards, because this call may scroll the page itself.
        scroll->ensureWidgetVisible(combo);
        const int before = bar->value();
        // At the end of its range the page could not move, and the check that it scrolled would
        // fail for the wrong reason.
        ASSERT_LT(before, bar->maximum()) << "the page can still scroll down";
        ASSERT_TRUE(wheelOver(combo));
        pumpEvents(50);
        EXPECT_EQ(combo->currentIndex(), 0);
        EXPECT_FALSE(combo->hasFocus()) << "the wheel gives no focus";
        EXPECT_GT(bar->value(), before) << "the page scrolled on";
        EXPECT_EQ(asked(), nullptr);
        EXPECT_TRUE(recorder->sent.isEmpty());
    }
    {
        SCOPED_TRACE("with the focus");
        scroll->ensureWidgetVisible(combo);
        combo->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(combo->hasFocus());
        // Read after the calls that may scroll the page, so that a later difference could come
        // only from the wheel.
        const int held = bar->value();
        ASSERT_TRUE(wheelOver(combo));
        EXPECT_EQ(bar->value(), held) << "the choice took the wheel";
        // With the focus, one step down selects the next medium, and that asks the same question
        // as a click would. Refusing it must bring the choice back to index 0 and send nothing.
        ASSERT_TRUE(waitUntil([&] { return asked() != nullptr; }));
        QTest::mouseClick(asked()->plainButton(), Qt::LeftButton);
        pumpEvents(50);
        EXPECT_EQ(combo->currentIndex(), 0) << "cancelled";
        EXPECT_TRUE(recorder->sent.isEmpty());
    }
}

TEST_F(DeviceSettingsPageTest, TheBackupSwitchWaitsTenSecondsForTheDevice) {
    auto *recorder = new MediumRecorder(kDeviceSettingsPageUidA);
    HomeDeviceCardsAccess::putSession(*state, state->_devices[0].id, recorder);
    AppBackupStatus off;
    off.on = false;
    off.st = u"off"_s;
    // The reported "off" is the value the switch falls back to in both halves of the test.
    DeviceStorageApi::noteBackupStatus(kDeviceSettingsPageUidA, off);
    DeviceSettingsPage *page = open(0);
    auto *choices = page->findChild<DeviceStorageChoices *>();
    ASSERT_NE(choices, nullptr);
    // One refresh makes the page read the noted status before the block is checked.
    clock.advance(DeviceSettingsPage::kRefreshMs);
    ASSERT_TRUE(choices->backupBlock()->isVisibleTo(page));
    EXPECT_FALSE(choices->backupSwitch()->isChecked());
    EXPECT_TRUE(choices->backupSubtitle()->text().startsWith(u"已关闭\n插上U盘后"_s))
        << choices->backupSubtitle()->text().toStdString();
    // The stub's publishDeviceCommand answers not ok: the switch falls back.
    QTest::mouseClick(choices->backupSwitch(), Qt::LeftButton);
    pumpEvents(50);
    EXPECT_FALSE(choices->backupSwitch()->isChecked());

    // Sent but never confirmed: on for 10 s, then the reported value again.
    HomeDeviceCardsAccess::putSession(*state, state->_devices[0].id, new ConfirmingSession(kDeviceSettingsPageUidA));
    // Deleted only after the new session has taken its place, so that the home state does not
    // point to a freed one in between.
    delete recorder;
    QTest::mouseClick(choices->backupSwitch(), Qt::LeftButton);
    // The notice marks the end of the sending. Until then a switched-on state would not show that
    // the page is waiting for the device.
    ASSERT_TRUE(waitUntil([&] { return !snackText(page->notice()).isEmpty(); }));
    EXPECT_TRUE(choices->backupSwitch()->isChecked());
    // At exactly the limit the switch is still on; it takes the next refresh to go back to the
    // reported value.
    clock.advance(DeviceStorageChoices::kPendingBackupMs);
    EXPECT_TRUE(choices->backupSwitch()->isChecked());
    clock.advance(DeviceSettingsPage::kRefreshMs);
    EXPECT_FALSE(choices->backupSwitch()->isChecked());
}

// ---- how they look ---------------------------------------------------------------------

TEST_F(DeviceSettingsPageTest, ScreenshotsInEveryLanguage) {
    const qint64 now = clock.wallMs() / 1000;
    // An end time of 0 for the friend and a real one for the invited number put both kinds of row
    // into the picture.
    sim().editDevice(kDeviceSettingsPageUidA)->shares = {{kFriend, now - 3600, 0},
                                                         {kInvited, now - 60, now + 30 * 86400}};
    AppBackupStatus copying;
    copying.st = u"copy"_s;
    copying.q = 3;
    copying.n = 10;
    copying.fmb = 20480;
    DeviceStorageApi::noteBackupStatus(kDeviceSettingsPageUidA, copying);
    // Gives the firmware, TF and USB rows of the owner's page real values, so that their texts are
    // measured as well.
    state->_devices[0] = state->_devices[0].copyWith({.tfCardPresent = true, .tfCardKnown = true,
                                                      .usbStoragePresent = true, .usbStorageKnown = true,
                                                      .mcuVersion = u"20261120180000B"_s});
    // Local objects, so they are destroyed at the end of the test, before `TearDown` deletes the
    // state their pages refer to.
    Navigator owner(new QWidget), shared(new QWidget), sharing(new QWidget);
    auto *ownerPage = static_cast<DeviceSettingsPage *>(makeDeviceSettingsPage(*state, state->_devices[0].id));
    owner.push(ownerPage);
    auto *sharedPage = static_cast<DeviceSettingsPage *>(makeDeviceSettingsPage(*state, state->_devices[1].id));
    shared.push(sharedPage);
    auto *sharingPage = new DeviceSharingPage(state->_devices[0]);
    sharing.push(sharingPage);
    InviteHelpDialog help(u"13600003333"_s);
    // One wait covers all three loads, which run side by side; each has to finish before the texts
    // are measured.
    ASSERT_TRUE(waitUntil([&] {
        return ownerPage->devicePassword() && sharedPage->devicePassword() && !sharingPage->loading();
    }, 10'000));
    const std::pair<QWidget *, QSize> screens[] = {
        {&owner, QSize(560, 1500)}, {&shared, QSize(560, 1000)}, {&sharing, QSize(480, 640)}, {&help, help.size()}};
    for (const auto &[w, size] : screens) {
        w->resize(size);
        w->show();
    }
    for (const AppLanguage language : kDeviceSettingsPageLanguages) {
        SCOPED_TRACE(toString(language).toStdString());
        L10n::setLanguage(language);
        // The four windows have no common parent, so each is rebuilt on its own.
        for (const auto &[w, size] : screens) L10n::rebuildAll(w);
        // New texts change the size hints. Measured before the layouts have settled, labels could
        // still have the sizes of the previous language.
        settleLayouts();
        ASSERT_TRUE(renderScreen(owner, u"device_settings_owner"_s, language, QSize(560, 1500)));
        expectSettingsTextsFit(*ownerPage);
        // The drop-down writes in the page's face, as big as the rows' values.
        auto *combo = ownerPage->findChild<QComboBox *>(u"mediumChoice"_s);
        ASSERT_NE(combo, nullptr);
        // QFontInfo describes the font actually in use after matching, whereas `font()` gives only
        // what was asked for.
        const QFontInfo comboFont(combo->font());
        const QLabel *helper = ownerPage->findChild<DeviceStorageChoices *>()->mediumHelper();
        EXPECT_EQ(comboFont.family(), QFontInfo(helper->font()).family());
        EXPECT_EQ(comboFont.pixelSize(), AppTheme::kTextBody);
        ASSERT_TRUE(renderScreen(shared, u"device_settings_shared"_s, language, QSize(560, 1000)));
        expectSettingsTextsFit(*sharedPage);
        ASSERT_TRUE(renderScreen(sharing, u"device_sharing"_s, language, QSize(480, 640)));
        expectSettingsTextsFit(*sharingPage);
        ASSERT_TRUE(renderScreen(help, u"device_invite_help"_s, language, help.size()));
        expectSettingsTextsFit(help);
    }
}

// ---- the hotspot, against the device stand-in ----------------------------------------

class WifiHotspotPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        L10n::resetForTests();
        LogBuffer::resetForTests();
        resetAppMqttSessionForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppUserSession user(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                            AppMembership::defaults());
        AppAuthApi::setCurrent(user);
        // Configuration reports go to the hub, as the home screen's handler
        // sends them.
        session = createAppMqttSession(
            world.uid(),
            [](const AppDeviceCloudEvent &e) {
                // The type alone does not promise the optional parts, so both are checked before
                // they are dereferenced.
                if (e.type == AppDeviceCloudEventType::wifiCfg && e.uid && e.wifi_cfg)
                    DeviceStorageApi::noteWifiCfg(*e.uid, *e.wifi_cfg);
            },
            [] {});
        // The hub sends commands through the session registered for the UID; the page has no
        // session of its own.
        DeviceStorageApi::registerMqttSession(world.uid(), session);
        // Still on real time, which is why this may wait up to 20 s for the broker.
        const AppMqttStatus status = runTask(session->connect(), 20'000);
        ASSERT_TRUE(status.connected) << status.message.toStdString();
        // From here on time is the test's: the reply timer runs on it.
        clock.emplace();
        state = std::make_unique<HomePageState>(HomePage{.session = user}, HomeCollaborators::recording(journal));
        state->_addBoundDevice(world.uid());
        state->_devices[0] = state->_devices[0].copyWith({.isConnected = true, .wifiPolicy = u"share"_s});
        AppWifiStatus up;
        // The status reported here feeds the title and detail lines of the page: one connected
        // phone, channel 6 and the address. The name in it is not the one in the device's
        // configuration.
        up.st = u"ap_up"_s;
        up.en = true;
        up.ssid = u"RAVO-HOTSPOT"_s;
        up.ch = 6;
        up.sta = 1;
        up.ip = u"192.0.2.1"_s;
        DeviceStorageApi::noteWifiStatus(world.uid(), up);
    }
    void TearDown() override {
        nav.reset();
        state.reset();
        // GoogleTest calls `TearDown` even when `SetUp` stopped early, so there may be no session
        // yet.
        if (session) {
            // Unregistered before it is disconnected and deleted, so that the hub does not keep a
            // pointer to a freed session.
            DeviceStorageApi::unregisterMqttSession(world.uid());
            runTask(session->disconnect(true));
            delete session.data();
        }
        // The presence worker's thread arms and reads the clock's timers
        // until it has stopped: the test's clock goes only after it (going
        // first, it was freed under that thread now and then, and the heap
        // corrupted).
        AppPresenceHeartbeat::resetForTests();
        clock.reset();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
        L10n::resetForTests();
    }

    // Returns once the configuration has arrived and no request is open, so that a test's first
    // save is not mixed up with the load. The check is an EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    WifiHotspotPage *openLoaded() {
        nav = std::make_unique<Navigator>(new QWidget);
        nav->resize(520, 900);
        auto *page = new WifiHotspotPage(*state, world.uid());
        nav->push(page);
        nav->show();
        EXPECT_TRUE(waitUntil([&] { return page->loaded() && page->pending() == WifiOp::none; }, 10'000));
        return page;
    }

    // Other commands are in the same journal, so they are filtered by name. Each match overwrites
    // the one before, which leaves the latest; empty if none was received.
    std::optional<QJsonObject> lastSetWifi() {
        std::optional<QJsonObject> out;
        for (const devicesim::ReceivedMessage &m : world.device().journal(u"cmd"_s))
            if (m.json().value(u"cmd"_s).toString() == u"set_wifi") out = m.json();
        return out;
    }

    TempHome home;
    DeviceWorld world;
    // Created in `SetUp`, because it needs the cloud of a world that has started.
    std::unique_ptr<CloudTestEnv> env;
    // Turns null if the session is deleted elsewhere, which keeps the delete in `TearDown` from
    // running twice.
    QPointer<AppMqttSession> session;
    // Empty while `SetUp` connects, and emptied again in `TearDown` before the fixture is
    // destroyed.
    std::optional<FakeClock> clock;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    std::unique_ptr<Navigator> nav;
};

TEST_F(WifiHotspotPageTest, ASaveSendsTheNameAsSsidAndThePasswordAsPskAndNeverLogsThePassword) {
    WifiHotspotPage *page = openLoaded();
    // The fields come from the device's configuration and the status lines from the noted Wi-Fi
    // status, so the two show different names at the same time.
    EXPECT_EQ(page->ssidField()->text(), u"VYR_89ABCDEF"_s) << "the device's factory name";
    EXPECT_EQ(page->pskField()->text(), u"89ABCDEF"_s) << "its factory password";
    EXPECT_EQ(page->statusTitle()->text(), u"热点已开启，已连接 1 台手机"_s);
    EXPECT_EQ(page->statusDetail()->text(), u"设备："_s + state->_devices[0].name +
                                                u"\n名称 RAVO-HOTSPOT · 信道 6 · 地址 192.0.2.1"_s);
    EXPECT_TRUE(page->editable());

    const QString secret = u"Kx7-secret-99"_s;
    // The leading space is part of the name and must survive the field, the command and the log
    // line.
    page->ssidField()->edit()->setText(u" 车里的热点"_s);
    // Thirteen characters long, the number the log line gives as `psk_len`.
    page->pskField()->edit()->setText(secret);
    // The configuration starts with the hotspot off, whatever the status says, so one click turns
    // it on and the command carries `enable` true.
    QTest::mouseClick(page->enabledSwitch(), Qt::LeftButton);
    EXPECT_TRUE(page->dirty());
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    EXPECT_EQ(page->saveButton()->text(), u"保存中…"_s);
    ASSERT_TRUE(waitUntil([&] { return page->pending() == WifiOp::none; }, 10'000));
    // Read from what the device received, so it covers the whole way and not just what the page
    // meant to send.
    const std::optional<QJsonObject> sent = lastSetWifi();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->value(u"ssid"_s).toString(), u" 车里的热点"_s) << "sent as typed";
    EXPECT_EQ(sent->value(u"psk"_s).toString(), secret);
    EXPECT_EQ(sent->value(u"enable"_s).toBool(), true);
    EXPECT_EQ(snackText(page->notice()), u"已保存到设备"_s);
    EXPECT_FALSE(page->error().has_value());
    EXPECT_FALSE(page->dirty());
    EXPECT_TRUE(printed(u"[WIFI] 保存 uid="_s + world.uid() + u" en=true ssid= 车里的热点 psk_len=13"_s))
        << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(printed(u"[WIFI] 保存成功 uid="_s + world.uid()));
    EXPECT_FALSE(printed(secret)) << "the hotspot password never reaches the log";
}

TEST_F(WifiHotspotPageTest, AnOldValuesReplyTimesOutAndTheFormKeepsTheUsersValues) {
    WifiHotspotPage *page = openLoaded();
    // The device answers the save with its earlier configuration. The page compares a reply with
    // what it sent and does not take this one as a success.
    world.device().setWifiSetAnswer(devicesim::WifiSetAnswer::OldValues);
    page->ssidField()->edit()->setText(u"新的名字"_s);
    page->pskField()->edit()->setText(u"new-password"_s);
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    // The log line is the sign that the old reply has arrived and been passed over; without it the
    // next check could run too early.
    ASSERT_TRUE(waitUntil([] { return printed(u"[WIFI] 回包和本次保存的不一致,继续等"_s); }, 10'000));
    EXPECT_EQ(page->pending(), WifiOp::set) << "the old values do not end the save";
    // The clock has not moved since the click, so the reply limit is met to the millisecond: still
    // waiting one short of it, over at the next.
    clock->advance(WifiHotspotPage::kReplyMs - 1);
    EXPECT_EQ(page->pending(), WifiOp::set);
    clock->advance(1);
    EXPECT_EQ(page->pending(), WifiOp::none);
    EXPECT_EQ(page->errorLabel()->text(), u"设备没有响应，请确认设备在线"_s);
    EXPECT_TRUE(page->retryButton()->isVisibleTo(page));
    EXPECT_TRUE(printed(u"[WIFI] set_wifi 5s 没有回包 uid="_s + world.uid()));
    EXPECT_EQ(page->ssidField()->text(), u"新的名字"_s);
    EXPECT_EQ(page->pskField()->text(), u"new-password"_s);
    // A report after the time-out is an unrequested one: the edits stay.
    ASSERT_TRUE(world.device().publishWifiCfg());
    // The report travels over the real connection, so it needs real time to arrive before the
    // fields are checked.
    pumpEvents(300);
    EXPECT_EQ(page->ssidField()->text(), u"新的名字"_s);
    EXPECT_EQ(page->pskField()->text(), u"new-password"_s);

    // No answer at all: the same time-out; Retry sends the save again.
    world.device().setWifiSetAnswer(devicesim::WifiSetAnswer::None);
    // Earlier saves are in the journal, so the retry is recognised by growth beyond this number.
    const int before = world.device().journal(u"cmd"_s).size();
    QTest::mouseClick(page->retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return world.device().journal(u"cmd"_s).size() > before; }, 10'000));
    EXPECT_EQ(lastSetWifi()->value(u"ssid"_s).toString(), u"新的名字"_s);
    clock->advance(WifiHotspotPage::kReplyMs);
    EXPECT_EQ(page->errorLabel()->text(), u"设备没有响应，请确认设备在线"_s);
}

TEST_F(WifiHotspotPageTest, ARefusalShowsItsReasonAndInvalidFieldsNeverLeave) {
    WifiHotspotPage *page = openLoaded();
    // Invalid fields: shown under the fields, nothing sent.
    const int before = world.device().journal(u"cmd"_s).size();
    // The character takes three bytes in UTF-8: eleven make 33, one over the limit of 32, and ten
    // make 30, which fits. The limit counts bytes, so the number of characters alone does not
    // decide.
    page->ssidField()->edit()->setText(QString(11, QChar(0x8F66)));
    // Seven characters, one short of the minimum; both fields must report their error from a
    // single save.
    page->pskField()->edit()->setText(u"1234567"_s);
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    EXPECT_EQ(page->ssidField()->errorText()->text(), u"热点名称最多 32 个字节（一个汉字算 3 个），现在是 33 个"_s);
    EXPECT_EQ(page->pskField()->errorText()->text(), u"密码至少 8 位"_s);
    EXPECT_EQ(page->pending(), WifiOp::none);
    // Gives a command that should not have been sent the time to reach the device before they are
    // counted.
    pumpEvents(100);
    EXPECT_EQ(world.device().journal(u"cmd"_s).size(), before);
    page->ssidField()->edit()->setText(QString(10, QChar(0x8F66)));
    EXPECT_FALSE(page->ssidField()->errorText().has_value()) << "an edit clears the error";

    world.device().setWifiRefusal(u"channel busy"_s);
    page->pskField()->edit()->setText(u"12345678x"_s);
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->error().has_value(); }, 10'000));
    EXPECT_EQ(page->errorLabel()->text(), u"设备没有接受这次设置：channel busy"_s);
    // A refusal is an answer, so sending the same values again is not offered. Only the time-out
    // shows the retry button.
    EXPECT_FALSE(page->retryButton()->isVisibleTo(page));
    EXPECT_EQ(page->ssidField()->text(), QString(10, QChar(0x8F66)));
    EXPECT_TRUE(printed(u"[WIFI] 保存被拒 why=channel busy"_s));
}

TEST_F(WifiHotspotPageTest, ScreenshotsInEveryLanguage) {
    WifiHotspotPage *page = openLoaded();
    // Too short on purpose of the picture: the save stops at the check and leaves an error under
    // the field, so every shot includes that text as well.
    page->pskField()->edit()->setText(u"1234"_s);
    page->_save();
    for (const AppLanguage language : kDeviceSettingsPageLanguages) {
        SCOPED_TRACE(toString(language).toStdString());
        L10n::setLanguage(language);
        L10n::rebuildAll(nav.get());
        settleLayouts();
        ASSERT_TRUE(renderScreen(*nav, u"wifi_hotspot"_s, language, QSize(520, 900)));
        expectSettingsTextsFit(*page);
    }
}

}  // namespace
