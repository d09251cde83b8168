// The hotspot device home, the compact pairing dialog and the device
// password dialogs, against the device's hotspot stand-in on loopback with
// this computer reported on the hotspot's subnet.
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hotspot_server.h"
#include "hub/device_storage_api.h"
#include "playback/live_monitor_page_state.h"
#include "recordings/media_filelist_page_state.h"
#include "screens/devices/device_password_dialogs.h"
#include "screens/devices/hotspot_pair_dialog.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/devices/local_device_home_page.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/live_monitor_page.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/widgets/navigator.h"
#include "screens/home/home_shell.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/cloud_test_env.h"
#include "support/fake_clock.h"
#include "support/hotspot_subnet.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

// Tests the device's home with its live and recordings tabs, the dialogs for pairing and for
// changing the password, and the way from the pairing screen to the home. The fixture points the
// link at a local server and keeps the cloud out of reach; a test chooses with subnet whether this
// computer counts as on the hotspot. Waiting is done by spin(), which runs the real event loop. On
// top of it, answer() waits for the home's readiness and finish() runs a dialog flow while a
// callback plays the user. Results are read from widgets, the server's journal, the log and the
// stored devices.
const QString kLocalDeviceHomePageUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kLocalDeviceHomePageOther = u"FEDCBA9876543210FEDCBA9876543210"_s;

// Real time: the widgets' own event loop runs while waiting.
bool spin(const std::function<bool()> &done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so one that already holds succeeds without running
    // any events. Each pass handles events for up to about 20 ms, and the time limit is looked at
    // only between passes.
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The dialog of that name shown now, if any.
template <typename T>
T *shownDialog(const QString &name) {
    // The first visible window with the name decides: if it is of another type the cast gives
    // null, and the search does not go on.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) return qobject_cast<T *>(w);
    return nullptr;
}

// Fixture for tests that wait in real time. The page or dialog under test is a local of the test
// body and is therefore gone before TearDown resets the state it used.
class HotspotHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        LogBuffer::resetForTests();
        LocalDeviceLink::resetForTests();
        DeviceStorageApi::resetForTests();
        // The expected texts are in simplified Chinese, so the language is fixed and does not
        // depend on the system.
        L10n::setLanguage(AppLanguage::zhHans);
        QString error;
        ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
        hotspot.info().uid = kLocalDeviceHomePageUid;
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
        // The port is known only after start(), which was asked for any free one.
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
        CloudTestEnv::pointAtNoCloud();
    }
    void TearDown() override {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog *>(w)) w->deleteLater();
        QApplication::processEvents();
        hotspot.stop();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        HotspotPairPage::setHomeFactoryForTests(nullptr);
        L10n::resetForTests();
    }
    // A pair code the device and this computer share.
    void paired() {
        hotspot.setPairCode(u"PAIRCD01"_s);
        LocalDeviceLink::notePairCode(kLocalDeviceHomePageUid, u"PAIRCD01"_s);
    }
    // The page is returned unshown. Tests that check isVisible() on something inside it have to
    // call show() first.
    std::unique_ptr<LocalDeviceHomePage> openHome(const QString &vehicle = u"tesla"_s) {
        auto page = std::make_unique<LocalDeviceHomePage>(kLocalDeviceHomePageUid, vehicle);
        page->resize(420, 800);
        return page;
    }
    // Waits for the answer of readiness (off the hotspot it comes at once).
    static std::optional<bool> answer(LocalDeviceHomePage &page, const std::function<void()> &ask = nullptr) {
        // The question is put before the wait, and it must clear the previous answer at once;
        // otherwise the wait would end on the old one. After a timeout the result is empty, which
        // equals neither true nor false in the comparisons.
        if (ask) ask();
        spin([&] { return page.readiness().has_value(); });
        return page.readiness();
    }
    // Runs a dialog flow to its end while `answerDialogs` answers what shows.
    template <typename T>
    T finish(QCoro::Task<T> task, const std::function<void()> &answerDialogs = nullptr) {
        std::optional<T> out;
        // The wrapper captures nothing and takes the task as a parameter, so the coroutine's own
        // frame holds what it needs across suspensions. It writes the result through the pointer,
        // and out stays in scope while spin() waits for it.
        auto wrapper = [](QCoro::Task<T> t, std::optional<T> *o) -> QCoro::Task<> { *o = co_await std::move(t); };
        QCoro::Task<> running = wrapper(std::move(task), &out);
        spin([&] {
            // This runs on every pass until the flow ends, so a callback has to cope with no
            // dialog, with a busy one and with seeing the same one twice.
            if (answerDialogs) answerDialogs();
            return out.has_value();
        });
        EXPECT_TRUE(out.has_value());
        // On a timeout the expectation above fails and a default value is returned, so the test
        // goes on without reading an empty optional.
        return out.value_or(T{});
    }

    TempHome home;
    HotspotSubnet subnet;
    devicesim::HotspotServer hotspot;
};

}  // namespace

// Checks the banner in three states: before any answer, after a negative one, and after a retry on
// the hotspot. A valid pair code alone does not hide it.
TEST_F(HotspotHomeTest, TheBannerShowsOffTheHotspotAndRetryRemovesItOnceTheLinkIsConfirmed) {
    paired();
    subnet.set(std::nullopt);
    auto page = openHome();
    page->show();
    // At once: nothing is confirmed yet.
    EXPECT_FALSE(page->banner()->isHidden());
    EXPECT_EQ(answer(*page), std::optional<bool>(false));
    EXPECT_FALSE(page->banner()->isHidden());
    // Off the hotspot the answer is found without asking the device.
    EXPECT_TRUE(hotspot.journal().isEmpty());

    subnet.set(u"192.168.4.2"_s);
    EXPECT_EQ(answer(*page, [&] { page->retryButton()->click(); }), std::optional<bool>(true));
    EXPECT_TRUE(page->banner()->isHidden());
    // Exactly one request in the whole test: the retry caused it, and the first check sent none.
    EXPECT_EQ(hotspot.journal(u"/api/info"_s).size(), 1);

    // The title and its menu.
    EXPECT_EQ(page->findChild<QLabel *>(u"titleSuffix"_s)->text(), u" · VYR_89ABCDEF"_s);
    EXPECT_EQ(page->changePasswordAction()->text(), u"修改设备密码"_s);
}

// Checks how the stored vehicle text becomes a model and how a bare device number becomes the
// record that the live view expects.
TEST_F(HotspotHomeTest, TheLiveViewGetsOneDeviceAndATeslaForAnUnknownVehicle) {
    struct Case {
        const char *vehicle;
        VehicleModel model;
    };
    // An empty text and the unlisted byd both fall back to tesla, while " Leap " is matched after
    // trimming and without regard to case.
    for (const Case &c : {Case{"", VehicleModel::tesla}, Case{"byd", VehicleModel::tesla},
                          Case{"tesla", VehicleModel::tesla}, Case{" Leap ", VehicleModel::leap},
                          Case{"li", VehicleModel::li}}) {
        SCOPED_TRACE(c.vehicle);
        EXPECT_EQ(LocalDeviceHomePage::liveVehicle(QString::fromLatin1(c.vehicle)), c.model);
    }
    subnet.set(std::nullopt);
    auto page = openHome(QString());
    EXPECT_EQ(page->liveView()->vehicle(), VehicleModel::tesla);
    EXPECT_EQ(page->liveView()->selectedCardId(), std::optional<QString>(kLocalDeviceHomePageUid));
    const DeviceItem card = LocalDeviceHomePage::deviceRecord(kLocalDeviceHomePageUid, u"leap"_s);
    EXPECT_EQ(card.id, kLocalDeviceHomePageUid);
    EXPECT_EQ(card.uid, kLocalDeviceHomePageUid);
    EXPECT_EQ(card.name, u"VYR_89ABCDEF"_s);
    EXPECT_TRUE(card.isOwner && card.isConnected && card.isRegistered);
    // The storage and bridge states stay marked as unknown, so the record does not claim values
    // that nobody has read from the device.
    EXPECT_FALSE(card.tfCardKnown || card.usbStorageKnown || card.bridgeModeKnown);
    EXPECT_EQ(card.cloudStatusMessage, u"热点直连"_s);
    EXPECT_EQ(card.vehicleModel, std::optional<QString>(u"leap"_s));
    EXPECT_EQ(card.wifiPolicy, u"off"_s);
    // Lets the readiness check finish before the page is destroyed.
    answer(*page);
}

// The live view is one object for the life of the home, whereas the recordings list exists only
// while its tab is open. The two flags move in opposite directions: on the recordings tab the live
// view yields to storage and no longer counts as the live tab.
TEST_F(HotspotHomeTest, SwitchingTabsKeepsTheLiveViewAndMakesTheRecordingsAnew) {
    subnet.set(std::nullopt);
    auto page = openHome();
    answer(*page);
    LiveMonitorPage *live = page->liveView();
    EXPECT_EQ(page->tab(), 0);
    EXPECT_TRUE(live->onLiveTab());
    EXPECT_FALSE(live->yieldToStorage());
    EXPECT_EQ(page->recordings(), nullptr);

    page->recordingsTabButton()->click();
    EXPECT_EQ(page->tab(), 1);
    EXPECT_EQ(page->liveView(), live);
    EXPECT_TRUE(live->yieldToStorage());
    EXPECT_FALSE(live->onLiveTab());
    ASSERT_NE(page->recordings(), nullptr);
    EXPECT_EQ(page->recordings()->uid(), kLocalDeviceHomePageUid);
    EXPECT_EQ(page->recordings()->source(), DeviceStorageSource::tf);
    EXPECT_EQ(page->recordings()->category(), std::nullopt);
    EXPECT_EQ(page->recordings()->property("identityKey").toString(), u"local|"_s + kLocalDeviceHomePageUid);
    // A guarded pointer shows whether the old list was really deleted. Comparing addresses would
    // not, since a new list may be given the same one.
    QPointer<MediaFilelistPage> first = page->recordings();

    page->liveTabButton()->click();
    // The accessor is null at once, although the widget itself is deleted later.
    EXPECT_EQ(page->recordings(), nullptr);
    EXPECT_FALSE(live->yieldToStorage());
    QApplication::processEvents();
    // Deferred deletions are sent by hand, because no exec() loop runs here to carry them out.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    page->recordingsTabButton()->click();
    ASSERT_NE(page->recordings(), nullptr);
    EXPECT_EQ(page->liveView(), live);
}

// Leaving the tab destroys the list, so the message about the cancelled download has to belong to
// the home to remain visible.
TEST_F(HotspotHomeTest, LeavingTheRecordingsWhileTheyDownloadSaysSoOverTheHome) {
    subnet.set(std::nullopt);
    auto page = openHome();
    // A child counts as visible only when its window is shown, and the notice is checked with
    // isVisible().
    page->show();
    answer(*page);
    page->recordingsTabButton()->click();
    ASSERT_NE(page->recordings(), nullptr);
    const QString name = u"2026-12-14_10-00-00-front.mp4"_s;
    // The task is put straight into the list's state, so no real transfer is needed. The test
    // keeps its own share of it and can still read the cancelled flag after the list has gone.
    auto task = std::make_shared<DownloadTask>(
        QList<MediaFilelistItem>{MediaFilelistItem(DeviceStorageSource::tf, u"/TeslaCam/RecentClips/"_s + name, name, 1000)},
        0);
    page->recordings()->state()._task = task;

    page->liveTabButton()->click();
    // The list is deleted before the notice is looked up, so what is found has outlived it.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(task->cancelled);
    auto *notice = page->findChild<HomeSnackBar *>(u"recordingsLeftNotice"_s);
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), u"已离开录像列表，下载已取消"_s);
}

// Walks the compact dialog through its refusals. In every row the dialog must end idle and
// unpaired with an error text, and leave neither a token nor a remembered device.
TEST_F(HotspotHomeTest, TheDialogChecksThePasswordAndTheDeviceBeforePairing) {
    QWidget screen;
    struct Case {
        const char *name;
        const char *password;
        std::optional<QString> onHotspot;  // none: this computer is on no hotspot
        QString error;
        QString logged;  // the failure line after "uid=<number> "; empty: none
    };
    // The wrong password stands last on purpose of the journal check below: it is the only row
    // that reaches the pairing request, and the journal is not cleared between rows.
    const QList<Case> cases{
        {"empty", "  ", kLocalDeviceHomePageUid, u"请输入设备密码"_s, {}},
        {"no hotspot", "ABCDEF", std::nullopt, u"手机没连在设备热点上(请先在系统 WiFi 里连接 VYR_89ABCDEF)"_s,
         u"step=info 原因=本机不在设备热点上"_s},
        {"another device", "ABCDEF", kLocalDeviceHomePageOther,
         u"热点上的设备是 "_s + kLocalDeviceHomePageOther + u",不是这台"_s,
         u"step=info 原因=热点上是另一台设备 "_s + kLocalDeviceHomePageOther},
        {"wrong password", "WRONG1", kLocalDeviceHomePageUid, u"设备密码不正确"_s,
         u"step=answer attempt=1 http=403 原因=设备密码不正确"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so the count of failure lines below is 0 or 1 for that row alone.
        LogBuffer::resetForTests();
        subnet.set(c.onHotspot ? std::optional<QString>(u"192.168.4.2"_s) : std::nullopt);
        // On the hotspot, the row's value is also the number that the server reports; in the row
        // without a hotspot it goes back to the expected device.
        hotspot.info().uid = c.onHotspot.value_or(kLocalDeviceHomePageUid);
        const qsizetype before = hotspot.journal().size();
        // The number is handed over in lower case with a space on either side, and the dialog must
        // still report it in its normal form.
        HotspotPairDialog dialog(u" "_s + kLocalDeviceHomePageUid.toLower() + u" "_s, &screen);
        EXPECT_EQ(dialog.uid(), kLocalDeviceHomePageUid);
        dialog.passwordField()->edit()->setText(QString::fromLatin1(c.password));
        bool answered = false;
        // Connected before submit(), so an answer given during the call itself is caught too.
        QObject::connect(&dialog, &HotspotPairDialog::submitFinished, [&] { answered = true; });
        dialog.submit();
        ASSERT_TRUE(spin([&] { return answered; }));
        ASSERT_TRUE(dialog.error().has_value());
        EXPECT_EQ(dialog.error()->text(), c.error);
        EXPECT_FALSE(dialog.busy());
        EXPECT_FALSE(dialog.paired());
        // A blank password is refused locally, so the journal must not have grown, not even by the
        // question of which device is there.
        if (QString::fromLatin1(c.password).trimmed().isEmpty()) EXPECT_EQ(hotspot.journal().size(), before);
        EXPECT_TRUE(hotspot.journal(u"/api/pair"_s).isEmpty() || QByteArray(c.name) == "wrong password");
        EXPECT_FALSE(LocalDeviceLink::hasToken(kLocalDeviceHomePageUid));
        EXPECT_FALSE(LocalDeviceLink::hasToken(kLocalDeviceHomePageOther));
        EXPECT_TRUE(LocalDeviceLink::localDevices().isEmpty());
        EXPECT_EQ(printedCount(u"[LOCAL] 热点配对失败 "_s), c.logged.isEmpty() ? 0 : 1);
        if (!c.logged.isEmpty())
            EXPECT_TRUE(printed(u"[LOCAL] 热点配对失败 uid="_s + kLocalDeviceHomePageUid + u" "_s + c.logged))
                << printedLines().join(u'\n').toStdString();
    }
    // Four digits are too few to name a network, so the label stays masked.
    EXPECT_EQ(HotspotPairDialog::hotspotLabel(u"12ab"_s), u"VYR_********"_s);
}

// Runs the whole pairing flow three times: with the initial password, with a password of the
// device's own, and cancelled. Only the first may lead to the offer to change it.
TEST_F(HotspotHomeTest, PairingOnTheInitialPasswordSaysSoFirstThenOffersTheChange) {
    hotspot.info().vehicle = u"leap"_s;
    QWidget screen;
    screen.resize(420, 600);
    std::optional<FieldText> snackAtOffer;
    bool offered = false;
    const bool paired = finish(showHotspotPairDialog(&screen, kLocalDeviceHomePageUid.toLower()), [&] {
        // The idle check keeps the callback from typing and pressing again on later passes while
        // the device is being asked.
        if (auto *d = shownDialog<HotspotPairDialog>(u"hotspotPairDialog"_s); d && !d->busy()) {
            d->passwordField()->edit()->setText(kLocalDeviceHomePageUid.right(6).toLower());
            d->pairButton()->click();
        }
        if (auto *offer = shownDialog<OfferDevicePasswordDialog>(u"offerDevicePasswordDialog"_s)) {
            offered = true;
            // Read while the offer is still up, which proves that the success message comes before
            // the question and not after it.
            snackAtOffer = screenSnack(&screen);
            offer->laterButton()->click();
        }
    });
    EXPECT_TRUE(paired);
    EXPECT_TRUE(offered);
    ASSERT_TRUE(snackAtOffer.has_value());
    EXPECT_EQ(snackAtOffer->source, u"配对成功"_s);
    EXPECT_TRUE(LocalDeviceLink::hasToken(kLocalDeviceHomePageUid));
    EXPECT_TRUE(LocalDeviceLink::isActive(kLocalDeviceHomePageUid));
    ASSERT_EQ(LocalDeviceLink::localDevices().size(), 1);
    // The vehicle was not passed to the dialog; it comes from the device's own info and is stored
    // with the number.
    EXPECT_EQ(LocalDeviceLink::localDevices()[0].vehicle, u"leap"_s);
    // Choosing later leaves the password alone: no change request was sent.
    EXPECT_TRUE(hotspot.journal(u"/api/pair/password"_s).isEmpty());

    // A device on a password of its own: no offer.
    hotspot.setDevicePassword(u"secret99"_s);
    offered = false;
    EXPECT_TRUE(finish(showHotspotPairDialog(&screen, kLocalDeviceHomePageUid), [&] {
        if (auto *d = shownDialog<HotspotPairDialog>(u"hotspotPairDialog"_s); d && !d->busy()) {
            // The device holds secret99 and accepts SECRET99, so the comparison ignores case.
            d->passwordField()->edit()->setText(u"SECRET99"_s);
            d->pairButton()->click();
        }
        if (shownDialog<OfferDevicePasswordDialog>(u"offerDevicePasswordDialog"_s)) offered = true;
    }));
    EXPECT_FALSE(offered);

    // Cancel: not paired.
    EXPECT_FALSE(finish(showHotspotPairDialog(&screen, kLocalDeviceHomePageUid), [&] {
        if (auto *d = shownDialog<HotspotPairDialog>(u"hotspotPairDialog"_s)) d->cancelButton()->click();
    }));
}

// The dialog refuses wrong lengths and unequal entries by itself and leaves the remaining rules to
// the device. After that the full flow makes one successful change.
TEST_F(HotspotHomeTest, TheChangeDialogChecksLengthAndRepetitionThenTheDeviceDecides) {
    paired();
    QWidget screen;
    ChangeDevicePasswordDialog dialog(kLocalDeviceHomePageUid, &screen);
    struct Case {
        const char *first;
        const char *second;
        std::optional<QString> error;  // none: sent, and the device took it
    };
    // The first two rows have 5 and 33 characters, one outside each end of the range 6 to 32. The
    // second also leaves the repetition empty, which shows that length is checked first. In the
    // last row both entries count as equal despite the outer spaces, and the device refuses them
    // because abcdef is its initial password.
    const QList<Case> cases{
        {"12345", "12345", u"设备密码要 6–32 个字符"_s},
        {"123456789012345678901234567890123", "", u"设备密码要 6–32 个字符"_s},
        {"abcdef12", "abcdef13", u"两次输入不一致"_s},
        {" abcdef ", "abcdef", u"设备密码要 6–32 个字符,不能含空格/引号/反斜杠,且不能是初始密码"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        dialog.newField()->edit()->setText(QString::fromLatin1(c.first));
        dialog.repeatField()->edit()->setText(QString::fromLatin1(c.second));
        bool answered = false;
        auto connection = QObject::connect(&dialog, &ChangeDevicePasswordDialog::submitFinished, [&] { answered = true; });
        dialog.submit();
        ASSERT_TRUE(spin([&] { return answered; }));
        // The slot refers to a variable of this loop pass while the dialog lives on, so the
        // connection must end before the variable does.
        QObject::disconnect(connection);
        ASSERT_TRUE(dialog.error().has_value());
        // Every row above has an error text, so it can be read without a check.
        EXPECT_EQ(dialog.error()->text(), *c.error);
        EXPECT_FALSE(dialog.busy());
    }
    // Only the last row reached the device.
    EXPECT_EQ(hotspot.journal(u"/api/pair/password"_s).size(), 1);
    // The new password is readable from the start; nothing here has switched the field over.
    EXPECT_EQ(dialog.newField()->edit()->echoMode(), QLineEdit::Normal);

    // Through the screen's flow: the device takes it and a snack bar says so.
    const bool changed = finish(showChangeDevicePasswordDialog(&screen, kLocalDeviceHomePageUid), [&] {
        auto *d = shownDialog<ChangeDevicePasswordDialog>(u"changeDevicePasswordDialog"_s);
        // Without this the form would be filled in and sent again on each pass while the first
        // request is under way.
        if (!d || d->busy()) return;
        d->newField()->edit()->setText(u"NewPass77"_s);
        d->repeatField()->edit()->setText(u"NewPass77"_s);
        d->submit();
    });
    EXPECT_TRUE(changed);
    // The device keeps the upper and lower case exactly as typed.
    EXPECT_EQ(hotspot.devicePassword(), u"NewPass77"_s);
    ASSERT_TRUE(screenSnack(&screen).has_value());
    EXPECT_EQ(screenSnack(&screen)->source, u"设备密码已修改"_s);
}

// Checks the two ways from the pairing screen to a home: after pairing the home replaces the
// screen, while a tap on a remembered device places it on top.
TEST_F(HotspotHomeTest, ThePairingScreenOpensTheHomeAndGivesWayToItAfterPairing) {
    QList<QPair<QString, QString>> opened;
    HotspotPairPage::setHomeFactoryForTests([&opened](const QString &uid, const QString &vehicle) {
        opened.append({uid, vehicle});
        auto *w = new QWidget;
        w->setObjectName(u"homeStandIn"_s);
        return w;
    });
    hotspot.info().vehicle = u"li"_s;
    Navigator navigator(new QWidget);
    auto *pairing = new HotspotPairPage;
    navigator.push(pairing);
    ASSERT_TRUE(spin([&] { return pairing->initialised(); }));
    // The number field is filled by the detection on opening, so only the password, the last six
    // digits, has to be entered.
    pairing->passwordField()->edit()->setText(kLocalDeviceHomePageUid.right(6));
    pairing->pairButton()->click();
    ASSERT_TRUE(spin([&] { return shownDialog<OfferDevicePasswordDialog>(u"offerDevicePasswordDialog"_s) != nullptr; }));
    // "配对成功" is on the screen while the offer is up.
    EXPECT_EQ(pairing->status(), u"配对成功"_s);
    shownDialog<OfferDevicePasswordDialog>(u"offerDevicePasswordDialog"_s)->laterButton()->click();
    ASSERT_TRUE(spin([&] { return navigator.top()->objectName() == u"homeStandIn"_s; }));
    // The root and the pairing screen make two levels; a replacement keeps it at two, while a push
    // would have made it three.
    EXPECT_EQ(navigator.depth(), 2);  // in the pairing screen's place
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], (QPair<QString, QString>{kLocalDeviceHomePageUid, u"li"_s}));

    // A remembered device opens on top of a new pairing screen.
    auto *again = new HotspotPairPage;
    navigator.push(again);
    ASSERT_TRUE(spin([&] { return again->initialised(); }));
    ASSERT_EQ(again->deviceCards().size(), 1);
    // The card is not a button with click(), so a press and a release are sent to it at the same
    // point. The lambda holds its own copy of the card pointer.
    QMetaObject::invokeMethod(again->deviceCards()[0], [card = again->deviceCards()[0]] {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // On release the left button is the cause but is no longer held, hence NoButton as the
        // second button argument.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(card, &press);
        QApplication::sendEvent(card, &release);
    });
    ASSERT_TRUE(spin([&] { return opened.size() == 2; }));
    // Depth 2 after pairing, 3 with the new pairing screen, and 4 with the home opened on top of
    // it.
    EXPECT_EQ(navigator.depth(), 4);
}

// The one test here that plays real video: it needs the ffmpeg tool to make the clip, then follows
// the stream to a first frame and the recordings to a filled list.
TEST_F(HotspotHomeTest, TheHomePlaysTheDevicesLiveStreamAndListsItsRecordings) {
    const QString flv = media::workDir() + u"/hotspot_home_live.flv"_s;
    // The clip is made once and reused while it stays in the work folder. It has 20 seconds at 25
    // frames, 500 in all, with a key frame every 25, so a decoder finds a starting point about
    // once a second.
    if (!QFile::exists(flv)) {
        const media::ToolRun run = media::runTool(
            u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s,
                          u"-t"_s, u"20"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s, u"25"_s,
                          u"-pix_fmt"_s, u"yuv420p"_s, u"-f"_s, u"flv"_s, flv});
        ASSERT_TRUE(run.ok()) << media::lastError().toStdString();
    }
    paired();
    hotspot.setLiveFile(flv);
    hotspot.setFiles(u"tf"_s, {devicesim::SimFile{u"TeslaCam/RecentClips/2026-12-14_10-05-00-front.mp4"_s, 1000, 1,
                                                   u"2026-12-14 10"_s},
                               devicesim::SimFile{u"TeslaCam/RecentClips/2026-12-14_10-05-00-back.mp4"_s, 1000, 1,
                                                   u"2026-12-14 10"_s}});
    auto page = openHome();
    page->show();
    // The link must be confirmed before the camera is tapped, because the session is expected to
    // run over the hotspot.
    EXPECT_EQ(answer(*page), std::optional<bool>(true));
    EXPECT_TRUE(page->banner()->isHidden());

    LiveMonitorPage *live = page->liveView();
    live->state()._onCameraTap(TeslaCamera::front, true);
    ASSERT_TRUE(spin([&] { return live->player() != nullptr; })) << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(live->state().sessionKind(), std::optional(LiveSessionKind::hotspot));
    EXPECT_EQ(live->player()->state().config().url->path(), u"/live.flv"_s);
    // The player is looked up again on each pass, since it could be gone by then. The limit is
    // doubled to 30 seconds to leave time for connecting and decoding.
    ASSERT_TRUE(spin([&] { return live->player() && live->player()->state()._everHadFrame; }, 30000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_FALSE(hotspot.journal(u"/live.flv"_s).isEmpty());

    page->recordingsTabButton()->click();
    ASSERT_NE(page->recordings(), nullptr);
    EXPECT_TRUE(live->yieldToStorage());
    MediaFilelistPageState &list = page->recordings()->state();
    // The front and back files of the same moment count as two items, so both have to arrive.
    ASSERT_TRUE(spin([&] { return list._currentItems().size() == 2; }, 20000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_FALSE(hotspot.journal(u"/api/filelist"_s).isEmpty());
}

// Brings each screen into a state worth showing before the pictures are taken: a remembered device
// on the pairing screen, the banner on the home and an error in the pairing dialog.
TEST_F(HotspotHomeTest, ScreenShots) {
    paired();
    subnet.set(std::nullopt);
    runTask(LocalDeviceLink::rememberLocalDevice(kLocalDeviceHomePageUid, u"tesla"_s));
    // The pairing screen is drawn without a factory left over from elsewhere.
    HotspotPairPage::setHomeFactoryForTests(nullptr);
    auto pairing = std::make_unique<HotspotPairPage>();
    ASSERT_TRUE(spin([&] { return pairing->initialised(); }));
    auto homePage = openHome();
    answer(*homePage);
    // Declared before the dialogs it is parent to, so that they are destroyed first.
    QWidget screen;
    HotspotPairDialog pairDialog(kLocalDeviceHomePageUid, &screen);
    pairDialog.passwordField()->edit()->setText(u"x"_s);
    // With this computer off the hotspot the attempt is bound to fail, which puts the error text
    // into the picture.
    pairDialog.submit();
    ASSERT_TRUE(spin([&] { return pairDialog.error().has_value(); }));
    ChangeDevicePasswordDialog change(kLocalDeviceHomePageUid, &screen);
    OfferDevicePasswordDialog offer(&screen);
    // The same widgets are drawn in all three languages, so texts already on show, such as the
    // error, have to follow the switch.
    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        EXPECT_TRUE(renderScreen(*pairing, u"hotspot_pairing_screen"_s, language, QSize(480, 900)));
        EXPECT_TRUE(renderScreen(*homePage, u"hotspot_device_home"_s, language, QSize(420, 800)));
        EXPECT_TRUE(renderScreen(pairDialog, u"hotspot_pair_dialog"_s, language, pairDialog.size()));
        EXPECT_TRUE(renderScreen(change, u"device_password_change_dialog"_s, language, change.size()));
        EXPECT_TRUE(renderScreen(offer, u"device_password_offer_dialog"_s, language, offer.size()));
    }
    L10n::setLanguage(AppLanguage::zhHans);
}
