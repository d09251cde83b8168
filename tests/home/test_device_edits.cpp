// The user's own changes to the device cards against the cloud stand-in:
// binding a device (the 16-card limit, duplicates, the first binder's new
// device password, a card the list sync brought meanwhile, refusals),
// renaming a card, unbinding it, and taking over a card the settings screen
// changed. The dialogs are answered by the tests.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "home/home_page_state.h"
#include "models/app_settings_store.h"
#include "home_test_support.h"
#include "messaging/app_presence_heartbeat.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kDeviceEditsPhone = u"13800138000"_s;
const QString kOtherPhone = u"13900139000"_s;
const QString kDeviceEditsUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kDeviceEditsUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kUidC = u"00112233445566778899AABBCCDDEEFF"_s;  // never bound: the first binder sets a password
const QString kUidD = u"AAAABBBBCCCCDDDDEEEEFFFF00001111"_s;  // bound by another account
const QString kBindPath = u"/api/app/device/bind"_s;
const QString kUnbindPath = u"/api/app/device/unbind"_s;
const QString kPasswordSet = u"设备密码已设好，家人绑定这台设备请用新密码"_s;

QString numberAt(int i) { return u"ABCDEF0123456789ABCDEF01234567"_s + QString::number(i, 16).rightJustified(2, u'0').toUpper(); }

QCoro::Task<> noteConnect(std::shared_ptr<QStringList> journal, QString cardId, QString uid) {
    journal->append(u"connect "_s + cardId + u" "_s + uid);
    co_return;
}

QCoro::Task<std::optional<DeviceDraft>> answerDraft(std::optional<DeviceDraft> draft) { co_return draft; }
QCoro::Task<std::optional<QString>> answerText(std::optional<QString> text) { co_return text; }
QCoro::Task<bool> answerBool(bool yes) { co_return yes; }

class DeviceEditsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_test::resetHomeServices();
        const QString token = home_test::addUserWithDevices(
            sim(), kDeviceEditsPhone, {{kDeviceEditsUidA, u"A1B2C3"_s}, {kDeviceEditsUidB, u"543210"_s}});
        cloudsim::SimUser other;
        other.phone = kOtherPhone;
        other.password = u"secret-2"_s;
        other.boundUids = {kUidD};
        sim().addUser(other);
        sim().addDevice({kUidC, u"DDEEFF"_s, 4, {}});
        sim().addDevice({kUidD, u"Family-1"_s, 4, {kOtherPhone}});
        session = home_test::signIn(token, kDeviceEditsPhone, {kDeviceEditsUidA, kDeviceEditsUidB});
    }
    void TearDown() override {
        states.clear();
        pumpEvents(20);
        home_test::resetHomeServicesAfterTest();
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }

    // A shown controller with recorded collaborators and connects that only
    // leave a trace; its dialogs answer as the test says and count their
    // calls.
    HomePageState &makeState(const std::function<void(HomeCollaborators &)> &tweak = {}) {
        HomeCollaborators collab = HomeCollaborators::recording(journal);
        if (tweak) tweak(collab);
        collab.syncBoundDeviceCards = nullptr;
        collab.connectBoundDevice = [j = journal](QString cardId, QString uid) {
            return noteConnect(j, std::move(cardId), std::move(uid));
        };
        states.push_back(std::make_unique<HomePageState>(HomePage{.session = *session}, collab));
        HomePageState &s = *states.back();
        s.initState();
        QObject::connect(&s, &HomePageState::noticeRequested, &s, [this](const HomeNotice &n) { notices << n.text; });
        HomeDialogs dialogs;
        dialogs.showAddDeviceDialog = [this] {
            asked << u"add"_s;
            if (onAdd) onAdd();
            return answerDraft(draft);
        };
        dialogs.showNewDevicePasswordDialog = [this](QString uid) {
            asked << u"newPassword "_s + uid;
            if (onNewPassword) onNewPassword();
            return answerText(newPassword);
        };
        dialogs.showNameDialog = [this](QString name, QString title) {
            asked << u"name "_s + name + u" "_s + title;
            if (onName) onName();
            return answerText(newName);
        };
        dialogs.confirmRemove = [this](QString name, QString uid) {
            asked << u"remove "_s + name + u" "_s + uid;
            if (onConfirm) onConfirm();
            return answerBool(confirm);
        };
        s.setDialogs(dialogs);
        return s;
    }
    static QStringList uids(const HomePageState &s) {
        QStringList out;
        for (const DeviceItem &d : s._devices) out << d.uid;
        return out;
    }
    static QString idOf(const HomePageState &s, const QString &uid) {
        for (const DeviceItem &d : s._devices)
            if (d.uid == uid) return d.id;
        return {};
    }
    QJsonObject requestBody(const cloudsim::JournalEntry &entry) const {
        return QJsonDocument::fromJson(entry.body).object();
    }
    QStringList connects() const {
        QStringList out;
        for (const QString &line : *journal)
            if (line.startsWith(u"connect "_s)) out << line;
        return out;
    }
    static DeviceDraft draftFor(const HomePageState &s, const QString &uid, const QString &password) {
        return DeviceDraft{.name = s._resolvedDeviceName(uid), .uid = uid, .password = password};
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    QStringList notices;
    QStringList asked;
    std::vector<std::unique_ptr<HomePageState>> states;

    std::optional<DeviceDraft> draft;
    std::optional<QString> newPassword;
    std::optional<QString> newName;
    bool confirm = false;
    std::function<void()> onAdd, onNewPassword, onName, onConfirm;
};

// ---- adding --------------------------------------------------------------------

TEST_F(DeviceEditsTest, SixteenCardsShowOnlyTheLimitNoticeAndFifteenOpenTheDialog) {
    HomePageState &s = makeState();
    for (int i = 0; i < 15; ++i) s._addBoundDevice(numberAt(i));
    // Fifteen: the dialog opens; cancelling it ends the flow without a word.
    runTask(s._addDevice());
    EXPECT_EQ(asked, QStringList{u"add"_s});
    EXPECT_TRUE(notices.isEmpty());

    s._addBoundDevice(numberAt(15));
    ASSERT_EQ(s._devices.size(), 16);
    asked.clear();
    draft = draftFor(s, kUidC, u"DDEEFF"_s);
    runTask(s._addDevice());
    EXPECT_TRUE(asked.isEmpty()) << "no dialog opens at the limit";
    EXPECT_EQ(notices, QStringList{u"最多只能添加16个设备"_s});
    EXPECT_TRUE(sim().journal(kBindPath).isEmpty());
    EXPECT_EQ(s._devices.size(), 16);
}

TEST_F(DeviceEditsTest, ANumberThatHasACardIsRefusedBeforeTheCloudIsAsked) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    draft = draftFor(s, kDeviceEditsUidA, u"A1B2C3"_s);
    runTask(s._addDevice());
    EXPECT_EQ(notices, QStringList{u"该设备号已添加，请勿重复绑定"_s});
    EXPECT_TRUE(sim().journal(kBindPath).isEmpty());
    EXPECT_EQ(uids(s), QStringList{kDeviceEditsUidA});
}

TEST_F(DeviceEditsTest, TheFirstBinderSetsANewPasswordAndTheNewCardIsAddedMadeCurrentNamedAndConnected) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    s._addBoundDevice(kDeviceEditsUidB);
    // The saved order would put C first; a device added by hand goes last.
    s._deviceOrder = {kUidC, kDeviceEditsUidA, kDeviceEditsUidB};
    ASSERT_EQ(s._currentDeviceId, idOf(s, kDeviceEditsUidA));
    draft = draftFor(s, kUidC, u"ddeeff"_s);
    newPassword = u"Family-2026"_s;

    runTask(s._addDevice(), 20'000);

    EXPECT_EQ(asked, (QStringList{u"add"_s, u"newPassword "_s + kUidC}));
    const QList<cloudsim::JournalEntry> binds = sim().journal(kBindPath);
    ASSERT_EQ(binds.size(), 2);
    EXPECT_EQ(requestBody(binds[0]).value(u"uid"_s).toString(), kUidC);
    EXPECT_EQ(requestBody(binds[0]).value(u"activation_code"_s).toString(), u"DDEEFF"_s);
    EXPECT_FALSE(requestBody(binds[0]).contains(u"new_device_password"_s));
    EXPECT_EQ(requestBody(binds[1]).value(u"activation_code"_s).toString(), u"DDEEFF"_s);
    EXPECT_FALSE(requestBody(binds[1]).value(u"new_device_password"_s).toString().isEmpty());
    EXPECT_EQ(sim().device(kUidC)->binders, QStringList{kDeviceEditsPhone});

    EXPECT_EQ(notices, QStringList{kPasswordSet});
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kDeviceEditsUidB, kUidC}));
    const QString id = idOf(s, kUidC);
    EXPECT_EQ(id, u"dev-003"_s);
    const DeviceItem card = *s.card(id);
    EXPECT_EQ(card.name, u"Veyra_DDEEFF"_s);
    EXPECT_EQ(card.cloudStatusMessage, u"正在连接云端..."_s);
    EXPECT_EQ(s._currentDeviceId, id);
    EXPECT_EQ(s._lastDeviceUid, kUidC);
    EXPECT_EQ(AppSettingsStore::lastDeviceUid(), kUidC);
    // The default name is stored as the device's own.
    EXPECT_EQ(s._customDeviceNames.value(kUidC), u"Veyra_DDEEFF"_s);
    EXPECT_TRUE(Prefs::getString(HomePageState::kCustomNamesKey).value_or(QString()).contains(kUidC));
    EXPECT_EQ(connects(), QStringList{u"connect "_s + id + u" "_s + kUidC});
    // The session knows the new binding from the cloud's answer.
    EXPECT_TRUE(AppAuthApi::current()->boundUids().contains(kUidC));
}

TEST_F(DeviceEditsTest, ADeviceWithAnOwnerBindsAtOnceWithoutTheNewPasswordDialog) {
    HomePageState &s = makeState();
    draft = draftFor(s, kUidD, u"Family-1"_s);
    runTask(s._addDevice(), 20'000);
    EXPECT_EQ(asked, QStringList{u"add"_s});
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_EQ(uids(s), QStringList{kUidD});
    EXPECT_EQ(s._currentDeviceId, idOf(s, kUidD));
    EXPECT_EQ(connects().size(), 1);
}

TEST_F(DeviceEditsTest, ACancelledNewPasswordLeavesTheDeviceUnboundAndSaysNothing) {
    struct Case {
        const char *why;
        std::optional<QString> answer;
    };
    // An empty answer is a cancel too: binding without the new password would
    // only be asked for it again.
    const Case cases[] = {{"cancelled", std::nullopt}, {"empty", u""_s}, {"blank", u"   "_s}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim().clearJournal();
        asked.clear();
        notices.clear();
        HomePageState &s = makeState();
        s._addBoundDevice(kDeviceEditsUidA);
        draft = draftFor(s, kUidC, u"DDEEFF"_s);
        newPassword = c.answer;
        runTask(s._addDevice(), 20'000);
        EXPECT_EQ(asked, (QStringList{u"add"_s, u"newPassword "_s + kUidC}));
        EXPECT_EQ(sim().journal(kBindPath).size(), 1);
        EXPECT_TRUE(sim().device(kUidC)->binders.isEmpty());
        EXPECT_TRUE(notices.isEmpty());
        EXPECT_EQ(uids(s), QStringList{kDeviceEditsUidA});
        EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceEditsUidA));
        EXPECT_TRUE(connects().isEmpty());
    }
}

TEST_F(DeviceEditsTest, ACardTheListSyncBroughtMeanwhileIsNotAddedTwiceNorMadeCurrent) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    draft = draftFor(s, kUidC, u"DDEEFF"_s);
    newPassword = u"Family-2026"_s;
    // While the user types the new password, the list sync adds the card.
    onNewPassword = [&s] { s._addBoundDevice(kUidC); };
    runTask(s._addDevice(), 20'000);
    EXPECT_EQ(sim().journal(kBindPath).size(), 2);
    EXPECT_EQ(notices, QStringList{kPasswordSet});
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kUidC}));
    EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceEditsUidA));
    EXPECT_FALSE(s._customDeviceNames.contains(kUidC));
    EXPECT_TRUE(connects().isEmpty());
}

TEST_F(DeviceEditsTest, RefusedBindingsShowTheCloudsTextAndAddNothing) {
    struct Case {
        const char *why;
        QString uid;
        QString password;
        std::optional<QString> newPassword;
        int binds;
        QString notice;
    };
    const std::vector<Case> cases = {
        {"wrong device password", kUidD, u"wrong1"_s, std::nullopt, 1, u"绑定失败: 设备号或设备密码不正确"_s},
        {"the new password refused", kUidC, u"DDEEFF"_s, u"abc"_s, 2, u"绑定失败: 密码至少 6 位"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim().clearJournal();
        notices.clear();
        asked.clear();
        HomePageState &s = makeState();
        draft = draftFor(s, c.uid, c.password);
        newPassword = c.newPassword;
        runTask(s._addDevice(), 20'000);
        EXPECT_EQ(sim().journal(kBindPath).size(), c.binds);
        EXPECT_EQ(notices, QStringList{c.notice});
        EXPECT_TRUE(s._devices.isEmpty());
        EXPECT_FALSE(s._currentDeviceId.has_value());
    }
    // A cloud that cannot be reached: the client's own failure text.
    notices.clear();
    sim().addFault(kBindPath, cloudsim::Fault::drop());
    HomePageState &s = makeState();
    draft = draftFor(s, kUidD, u"Family-1"_s);
    runTask(s._addDevice(), 30'000);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith(u"绑定失败: "_s)) << notices[0].toStdString();
    EXPECT_TRUE(s._devices.isEmpty());
    EXPECT_TRUE(connects().isEmpty());
}

TEST_F(DeviceEditsTest, AScreenClosedWhileTheDialogIsOpenBindsNothing) {
    HomePageState &s = makeState();
    draft = draftFor(s, kUidD, u"Family-1"_s);
    onAdd = [&s] { s.dispose(); };
    runTask(s._addDevice());
    EXPECT_TRUE(sim().journal(kBindPath).isEmpty());
    EXPECT_TRUE(s._devices.isEmpty());
}

TEST_F(DeviceEditsTest, AScreenClosedWhileTheCloudIsAskedAddsAndSaysNothing) {
    struct Case {
        const char *why;
        QString uid;
        QString password;
        int closeAtBind;  // the bind request during which the screen closes
    };
    const Case cases[] = {
        {"first binding", kUidD, u"Family-1"_s, 1},
        {"binding with the new password", kUidC, u"DDEEFF"_s, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim().clearJournal();
        sim().clearFaults();
        sim().addFault(kBindPath, cloudsim::Fault::delay(200));
        notices.clear();
        asked.clear();
        journal->clear();
        HomePageState &s = makeState();
        draft = draftFor(s, c.uid, c.password);
        newPassword = u"Family-2026"_s;
        int binds = 0;
        const auto closer = QObject::connect(&sim(), &cloudsim::CloudSim::requestReceived, &s,
                                             [&](const cloudsim::JournalEntry &e) {
                                                 if (e.path == kBindPath && ++binds == c.closeAtBind) s.dispose();
                                             });
        runTask(s._addDevice(), 20'000);
        QObject::disconnect(closer);
        EXPECT_EQ(binds, c.closeAtBind);
        EXPECT_FALSE(s.mounted());
        EXPECT_TRUE(s._devices.isEmpty());
        EXPECT_FALSE(s._currentDeviceId.has_value());
        EXPECT_TRUE(notices.isEmpty()) << notices.join(u" | "_s).toStdString();
        EXPECT_TRUE(connects().isEmpty());
        EXPECT_FALSE(s._customDeviceNames.contains(c.uid));
    }
    sim().clearFaults();
}

// ---- renaming --------------------------------------------------------------------

TEST_F(DeviceEditsTest, ARenamedCardKeepsItsPlaceAndBlankOrCancelledNamesChangeNothing) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    s._addBoundDevice(kDeviceEditsUidB);
    s._addBoundDevice(kUidD);
    const QString idB = idOf(s, kDeviceEditsUidB);

    newName = u"  客厅的车  "_s;
    runTask(s._renameDevice(idB));
    EXPECT_EQ(asked, QStringList{u"name Veyra_543210 编辑设备名"_s});
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kDeviceEditsUidB, kUidD}));
    EXPECT_EQ(s.card(idB)->name, u"客厅的车"_s);
    EXPECT_EQ(s._customDeviceNames.value(kDeviceEditsUidB), u"客厅的车"_s);

    struct Case {
        const char *why;
        std::optional<QString> answer;
    };
    const Case unchanged[] = {{"blank", u"   "_s}, {"empty", u""_s}, {"cancelled", std::nullopt}};
    for (const Case &c : unchanged) {
        SCOPED_TRACE(c.why);
        newName = c.answer;
        runTask(s._renameDevice(idB));
        EXPECT_EQ(s.card(idB)->name, u"客厅的车"_s);
        EXPECT_EQ(s._customDeviceNames.value(kDeviceEditsUidB), u"客厅的车"_s);
    }

    // No such card: nothing is asked.
    asked.clear();
    runTask(s._renameDevice(u"dev-999"_s));
    EXPECT_TRUE(asked.isEmpty());

    // The card went while the dialog was open: nothing is stored for it.
    newName = u"新名字"_s;
    const QString idD = idOf(s, kUidD);
    onName = [&s, idD] { s._devices.removeIf([&idD](const DeviceItem &d) { return d.id == idD; }); };
    runTask(s._renameDevice(idD));
    EXPECT_FALSE(s._customDeviceNames.contains(kUidD));
}

// ---- removing --------------------------------------------------------------------

TEST_F(DeviceEditsTest, RemovingTheCurrentCardUnbindsItAndMakesAnotherCurrent) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    s._addBoundDevice(kDeviceEditsUidB);
    const QString idA = idOf(s, kDeviceEditsUidA);
    ASSERT_EQ(s._currentDeviceId, idA);
    confirm = true;

    // Handed a stale copy: the list's card is the one asked about.
    DeviceItem stale = *s.card(idA);
    s._devices[0] = s._devices[0].copyWith({.name = u"我的车"_s});
    EXPECT_TRUE(runTask(s._removeDevice(stale), 20'000));
    EXPECT_EQ(asked, QStringList{u"remove 我的车 "_s + kDeviceEditsUidA});
    const QList<cloudsim::JournalEntry> unbinds = sim().journal(kUnbindPath);
    ASSERT_EQ(unbinds.size(), 1);
    EXPECT_EQ(requestBody(unbinds[0]).value(u"uid"_s).toString(), kDeviceEditsUidA);
    EXPECT_EQ(uids(s), QStringList{kDeviceEditsUidB});
    EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceEditsUidB));
    EXPECT_EQ(notices, QStringList{u"已删除「我的车」"_s});
    EXPECT_TRUE(journal->contains(u"pairCode.note "_s + kDeviceEditsUidA + u" ''"_s));
    EXPECT_TRUE(journal->contains(u"settings.forgetMemberForUid "_s + kDeviceEditsUidA));
    EXPECT_FALSE(AppAuthApi::current()->boundUids().contains(kDeviceEditsUidA));
}

TEST_F(DeviceEditsTest, ACancelledOrFailedRemovalKeepsTheCard) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    s._addBoundDevice(kUidD);  // bound to another account only: the cloud refuses
    const DeviceItem a = *s.card(idOf(s, kDeviceEditsUidA));

    confirm = false;
    EXPECT_FALSE(runTask(s._removeDevice(a)));
    EXPECT_TRUE(sim().journal(kUnbindPath).isEmpty()) << "nothing is sent for a cancel";
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kUidD}));
    EXPECT_TRUE(notices.isEmpty());

    confirm = true;
    EXPECT_FALSE(runTask(s._removeDevice(*s.card(idOf(s, kUidD))), 20'000));
    EXPECT_EQ(notices, QStringList{u"删除失败: 该设备未绑定到本账号"_s});
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kUidD}));
    EXPECT_FALSE(journal->contains(u"settings.forgetMemberForUid "_s + kUidD));

    // The screen closed while the question was open: nothing is sent.
    notices.clear();
    onConfirm = [&s] { s.dispose(); };
    EXPECT_FALSE(runTask(s._removeDevice(a)));
    EXPECT_EQ(sim().journal(kUnbindPath).size(), 1);
}

TEST_F(DeviceEditsTest, AScreenClosedDuringTheTeardownStillReportsTheDeviceRemoved) {
    HomePageState *closing = nullptr;
    HomePageState &s = makeState([&closing](HomeCollaborators &c) {
        // The last step before the teardown is awaited.
        c.forgetMemberForUid = [&closing](const QString &) {
            if (closing) closing->dispose();
        };
    });
    closing = &s;
    s._addBoundDevice(kDeviceEditsUidA);
    confirm = true;
    EXPECT_TRUE(runTask(s._removeDevice(s._devices.at(0)), 20'000));
    EXPECT_EQ(sim().journal(kUnbindPath).size(), 1);
    // Nobody is left to redraw: the list is as it was and nothing is said.
    EXPECT_EQ(uids(s), QStringList{kDeviceEditsUidA});
    EXPECT_TRUE(notices.isEmpty());
}

TEST_F(DeviceEditsTest, AScreenClosedWhileTheCloudUnbindsRemovesNothingAndAnswersFalse) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    s._addBoundDevice(kDeviceEditsUidB);
    const DeviceItem a = *s.card(idOf(s, kDeviceEditsUidA));
    confirm = true;
    sim().addFault(kUnbindPath, cloudsim::Fault::delay(200));
    QObject::connect(&sim(), &cloudsim::CloudSim::requestReceived, &s, [&s](const cloudsim::JournalEntry &e) {
        if (e.path == kUnbindPath) s.dispose();
    });
    EXPECT_FALSE(runTask(s._removeDevice(a), 20'000));
    sim().clearFaults();
    EXPECT_EQ(sim().journal(kUnbindPath).size(), 1);
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kDeviceEditsUidB}));
    EXPECT_TRUE(notices.isEmpty()) << notices.join(u" | "_s).toStdString();
    EXPECT_FALSE(journal->contains(u"pairCode.note "_s + kDeviceEditsUidA + u" ''"_s));
    EXPECT_FALSE(journal->contains(u"settings.forgetMemberForUid "_s + kDeviceEditsUidA));
}

// ---- taking over a changed card ----------------------------------------------------

TEST_F(DeviceEditsTest, AChangedCardReplacesTheOneWithItsIdAndItsNameIsStored) {
    HomePageState &s = makeState();
    s._addBoundDevice(kDeviceEditsUidA);
    s._addBoundDevice(kDeviceEditsUidB);
    int rebuilds = 0;
    QObject::connect(&s, &HomePageState::changed, &s, [&rebuilds] { ++rebuilds; });
    const DeviceItem changed =
        s.card(idOf(s, kDeviceEditsUidB))->copyWith({.name = u"后备车"_s, .wifiPolicy = u"ap"_s});
    s._replaceDevice(changed);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(*s.card(idOf(s, kDeviceEditsUidB)), changed);
    EXPECT_EQ(uids(s), (QStringList{kDeviceEditsUidA, kDeviceEditsUidB}));
    EXPECT_EQ(s._customDeviceNames.value(kDeviceEditsUidB), u"后备车"_s);

    DeviceItem gone = changed;
    gone.id = u"dev-404"_s;
    gone.name = u"不存在"_s;
    s._replaceDevice(gone);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(s._devices.size(), 2);
    EXPECT_EQ(s._customDeviceNames.value(kDeviceEditsUidB), u"后备车"_s);
}

}  // namespace
