// The device reboot flow against the cloud stand-in: the confirmation, each
// way a restart can go, the poll on the app clock (its 3 s period, its 240 s
// limit, never two status requests at once), closing early, and how the
// dialogs look in every language.
#include "cloud/app_auth_api.h"
#include "cloud/cloud_clients.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "reboot_routes.h"
#include "screens/devices/device_card.h"
#include "screens/devices/device_reboot_flow.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QJsonValue>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>

#include <algorithm>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;
using Phase = RebootProgressDialog::Phase;

namespace {

const QString kDeviceRebootFlowPhone = u"13800138000"_s;
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// Faults and the request journal are looked up by path. The status path only begins like this one,
// so `journal(kRebootPath)` counts restart requests alone: it stays at 1 however many polls a flow
// makes.
const QString kRebootPath = u"/api/app/device/"_s + kUid + u"/reboot"_s;
const QString kStatusPath = kRebootPath + u"/status"_s;
const AppLanguage kDeviceRebootFlowLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// These are compared letter by letter with the dialog's label, so they hold only for the language
// that `L10n::resetForTests()` leaves in force.
const QString kTimeout = u"等待超时。设备可能还在重启，请稍后在设备列表看是否恢复在线。"_s;
const QString kExpired = u"设备没有响应。可能设备离线、网络较差，或设备系统版本较旧，还不支持远程重启。"_s;
const QString kRefused = u"设备正在升级系统，暂时不能重启，请稍后再试。"_s;
const QString kPending = u"已发送，等待设备响应…"_s;
const QString kConfirmed = u"设备正在重启，请稍候…\n车机还在写录像时，设备会等它停下来，最多约 1 分钟。"_s;
const QString kDone = u"设备已重启并恢复联网"_s;

// Both parameters are taken by value, so the coroutine frame owns the running flow and a share of
// `out` until the flow ends. An empty `*out` means the flow is still running; a filled one holds
// its answer. The tests use this to tell "not finished" from "finished with false".
QCoro::Task<> keep(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> out) {
    out->emplace(co_await std::move(task));
}

class DeviceRebootFlowTest : public testing::Test {
public:  // the rows of a table act on it
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    // Held by pointer so that a test can destroy the screen in the middle of a flow.
    std::unique_ptr<QWidget> screen = std::make_unique<QWidget>();
    // Shared with the detached coroutine in `keep`, which may write the answer after the test has
    // stopped looking.
    std::shared_ptr<std::optional<bool>> answer = std::make_shared<std::optional<bool>>();

    // The static stores are cleared before the sign-in, so that the session a test starts with is
    // its own.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        CloudClients::resetForTests();
        LogBuffer::resetForTests();
        CloudTestEnv::signInWithDevice(sim(), kDeviceRebootFlowPhone, kUid);
        screen->resize(800, 600);
        screen->show();
    }
    // The screen goes first and takes open dialogs with it. The short pump then lets a flow that
    // was still waiting finish while the clients and the session exist; only after that are they
    // reset.
    void TearDown() override {
        screen.reset();
        pumpEvents(20);
        CloudClients::resetForTests();
        AppAuthApi::resetForTests();
        L10n::resetForTests();
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    cloudsim::RebootStore &store() { return cloudsim::RebootStore::of(sim()); }
    // Null once the dialog has been destroyed, which the tests read as "gone". Both lookups go
    // through `screen`, so it must not be null when they are called.
    RebootConfirmDialog *confirmation() const { return screen->findChild<RebootConfirmDialog *>(); }
    RebootProgressDialog *progress() const { return screen->findChild<RebootProgressDialog *>(); }
    qsizetype statusCalls() { return sim().journal(kStatusPath).size(); }

    // Starts the flow over the screen; its confirmation is open.
    void begin() {
        // The flow has to open its confirmation before it first suspends, because the next line
        // looks for the dialog without running the event loop. A failed ASSERT in this or the
        // other helpers leaves the helper, not the test that called it.
        startDetached(keep(showDeviceRebootFlow(screen.get(), kUid), answer));
        ASSERT_NE(confirmation(), nullptr);
        ASSERT_TRUE(confirmation()->isVisible());
    }
    // Starts the flow and answers "重启"; the progress dialog is open.
    void confirm() {
        begin();
        QTest::mouseClick(confirmation()->rebootButton(), Qt::LeftButton);
        // The flow resumes from the closed confirmation through the event loop, so the progress
        // dialog is waited for rather than expected at once.
        ASSERT_TRUE(waitUntil([&] { return progress() != nullptr; }));
        ASSERT_TRUE(progress()->isVisible());
    }
    // Waits for the cloud to take the request.
    void accepted() {
        // A failure also leaves `requesting`, so the wait alone does not prove success; the check
        // of `pending` after it does.
        ASSERT_TRUE(waitUntil([&] { return progress()->phase() != Phase::requesting; }));
        ASSERT_EQ(progress()->phase(), Phase::pending);
        ASSERT_TRUE(progress()->polling());
    }
    // One poll period on the app clock, and the answer to the poll it starts.
    void tick() {
        // The timer runs on the fake clock, but the reply comes over a real connection, hence an
        // advance followed by a wait. The wait relies on the poll being marked in flight by the
        // time `advance` returns.
        clock.advance(RebootProgressDialog::kPollMs);
        ASSERT_TRUE(waitUntil([&] { return !progress()->statusInFlight(); }));
    }
    void closeWithTheButton() {
        // The dialog is deleted soon after it closes. A plain pointer would dangle; the QPointer
        // turns null, which is what the last wait looks for.
        QPointer<RebootProgressDialog> dialog = progress();
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        ASSERT_TRUE(waitUntil([&] { return dialog.isNull(); }));  // released after closing
    }
};

// ---- the confirmation ----------------------------------------------------------------

TEST_F(DeviceRebootFlowTest, AnythingButRestartCancelsAndSendsNothing) {
    struct Row {
        const char *why;
        // A plain function pointer, so the lambdas below capture nothing and receive the fixture
        // as an argument.
        void (*act)(DeviceRebootFlowTest &);
    };
    const Row rows[] = {
        {"取消", [](DeviceRebootFlowTest &t) { QTest::mouseClick(t.confirmation()->cancelButton(), Qt::LeftButton); }},
        {"Escape", [](DeviceRebootFlowTest &t) { QTest::keyClick(t.confirmation(), Qt::Key_Escape); }},
        {"Enter, which gives the safe answer",
         [](DeviceRebootFlowTest &t) { QTest::keyClick(t.confirmation(), Qt::Key_Return); }},
        {"the window closed", [](DeviceRebootFlowTest &t) { t.confirmation()->close(); }},
        {"the screen gone meanwhile",
         [](DeviceRebootFlowTest &t) {
             // `progress()` and `confirmation()` are called again after the act and dereference
             // `screen`. An empty new widget lets them find nothing instead of following a null
             // pointer.
             t.screen.reset();
             t.screen = std::make_unique<QWidget>();
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // This empties the optional, not the shared pointer, so `keep` and the test go on looking
        // at the same object.
        answer->reset();
        begin();
        row.act(*this);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(**answer, false);
        EXPECT_EQ(progress(), nullptr);
        // The dialog is released a little after the answer arrives. Waiting for it keeps the next
        // row from finding this row's confirmation.
        EXPECT_TRUE(waitUntil([&] { return confirmation() == nullptr; }));
    }
    // The journal is never cleared in this test, so one check covers all the rows.
    EXPECT_TRUE(sim().journal().isEmpty());
}

// ---- how a restart goes --------------------------------------------------------------

TEST_F(DeviceRebootFlowTest, TheCloudsStatesLeadThroughThePhases) {
    struct Row {
        const char *why;
        QList<QJsonValue> states;  // one per poll
        QList<Phase> phases;       // after each poll
        QString text;              // shown at the end
        bool result;               // what the flow answers once closed
    };
    // In the third row four answers in turn carry an unknown word, no usable value or a number.
    // They must leave the phase at `pending` and the polling alive, so that the fifth answer can
    // still end the flow.
    const Row rows[] = {
        {"confirmed, then done",
         {u"pending"_s, u"confirmed"_s, u"confirmed"_s, u"done"_s},
         {Phase::pending, Phase::confirmed, Phase::confirmed, Phase::done},
         kDone,
         true},
        {"done without confirmed", {u"done"_s}, {Phase::done}, kDone, true},
        {"words it does not know, and none",
         {u"rebooting"_s, QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Null), QJsonValue(1), u"done"_s},
         {Phase::pending, Phase::pending, Phase::pending, Phase::pending, Phase::done},
         kDone,
         true},
        {"expired after confirmed", {u"confirmed"_s, u"expired"_s}, {Phase::confirmed, Phase::failed}, kExpired, false},
        {"refused", {u"refused"_s}, {Phase::failed}, kRefused, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        answer->reset();
        // Without this a line from an earlier row would count. The second row prints "in 3s"; the
        // refused row also ends at its first poll and expects that same line to be absent.
        LogBuffer::resetForTests();
        sim().clearJournal();
        store().reset();
        store().scriptStates(kUid, row.states);
        confirm();
        accepted();
        EXPECT_EQ(progress()->textLabel()->text(), kPending);
        EXPECT_TRUE(progress()->spinner()->isVisible());
        for (const Phase phase : row.phases) {
            tick();
            EXPECT_EQ(progress()->phase(), phase);
            if (phase == Phase::confirmed) {
                EXPECT_EQ(progress()->textLabel()->text(), kConfirmed);
            }
        }
        EXPECT_EQ(progress()->textLabel()->text(), row.text);
        EXPECT_EQ(progress()->closeButton()->text(), u"关闭"_s);
        EXPECT_FALSE(progress()->spinner()->isVisible());
        EXPECT_EQ(progress()->doneMark()->isVisible(), row.result);
        EXPECT_EQ(progress()->failedMark()->isVisible(), !row.result);
        EXPECT_FALSE(progress()->polling());
        // Ten more periods, 30 s on the app clock, must leave this number unchanged: a final phase
        // stops the timer.
        const qsizetype polls = statusCalls();
        EXPECT_EQ(polls, row.phases.size());
        clock.advance(10 * RebootProgressDialog::kPollMs);
        pumpEvents(20);
        EXPECT_EQ(statusCalls(), polls);
        // The flow ends at its last poll, and polls are 3 s apart: four phases give "in 12s", one
        // gives "in 3s". The 3 is the poll period in seconds and has to follow `kPollMs` if that
        // changes.
        const QString doneLine = u"[REBOOT] done uid="_s + kUid + u" in %1s"_s.arg(3 * row.phases.size());
        EXPECT_EQ(printed(doneLine), row.result) << printedLines().join(u'\n').toStdString();
        closeWithTheButton();
        EXPECT_EQ(**answer, row.result);
        EXPECT_EQ(sim().journal(kRebootPath).size(), 1);
    }
}

// `requests` tells a failure before sending from one after it: signed out, the dialog fails with
// nothing sent, while the other rows reach the cloud exactly once and are not retried.
TEST_F(DeviceRebootFlowTest, AFailedRequestShowsItsMessageAndNeverPolls) {
    struct Row {
        const char *why;
        std::optional<Fault> fault;
        bool signedIn;
        QString text;
        qsizetype requests;
    };
    const Row rows[] = {
        {"signed out", std::nullopt, false, u"请先登录"_s, 0},
        {"refused with a message", Fault::status(409, R"({"code":3001,"message":"设备离线，无法重启"})"), true,
         u"设备离线，无法重启"_s, 1},
        {"refused without one", Fault::status(500, R"({"code":1500})"), true, u"重启请求没有发出去，请稍后再试"_s, 1},
        {"a body that is no JSON", Fault::notJson(502), true, u"网络不太好，请稍后再试"_s, 1},
    };
    // Taken before the loop, because the first row signs the account out and the later rows need
    // the session back.
    const std::optional<AppUserSession> session = AppAuthApi::current();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        answer->reset();
        sim().clearJournal();
        // The faults of this table have no `count`, so one left from an earlier row could answer
        // for the next.
        sim().clearFaults();
        if (row.fault) sim().addFault(kRebootPath, *row.fault);
        AppAuthApi::setCurrent(row.signedIn ? session : std::nullopt);
        confirm();
        if (!row.signedIn) {
            // With no session there is no reply to wait for, so the phase is checked without
            // running the event loop.
            EXPECT_EQ(progress()->phase(), Phase::failed);  // at once
        }
        ASSERT_TRUE(waitUntil([&] { return progress()->phase() == Phase::failed; }));
        EXPECT_EQ(progress()->textLabel()->text(), row.text);
        EXPECT_TRUE(progress()->failedMark()->isVisible());
        EXPECT_EQ(progress()->closeButton()->text(), u"关闭"_s);
        EXPECT_FALSE(progress()->polling());
        clock.advance(10 * RebootProgressDialog::kPollMs);
        pumpEvents(20);
        EXPECT_EQ(sim().journal(kRebootPath).size(), row.requests);
        EXPECT_EQ(statusCalls(), 0);
        closeWithTheButton();
        EXPECT_EQ(**answer, false);
    }
}

TEST_F(DeviceRebootFlowTest, NeverFinalTimesOutAtTheFirstTickAt240sAfterTheCloudTookTheRequest) {
    // The request takes 10 s of the app clock: the limit counts from its
    // answer, not from the tap.
    sim().addFault(kRebootPath, Fault::delay(300).count(1));
    confirm();
    // The clock may move only once the request has reached the cloud and while its answer is still
    // held back; otherwise the 10 s would not fall inside the request.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(kRebootPath).size() == 1; }));
    clock.advance(10'000);
    accepted();
    // Ticks at 3, 6, … 237 s make 237 / 3 = 79 polls, each answered and still pending. The 80th
    // tick falls on 240 s.
    for (int second = 3; second < 240; second += 3) {
        tick();
        ASSERT_EQ(progress()->phase(), Phase::pending) << second;
    }
    EXPECT_EQ(statusCalls(), 79);
    clock.advance(RebootProgressDialog::kPollMs);
    // Checked right after the advance, with no wait: the time-out is decided in the tick itself
    // and needs no reply.
    EXPECT_EQ(progress()->phase(), Phase::failed);
    EXPECT_EQ(progress()->textLabel()->text(), kTimeout);
    EXPECT_FALSE(progress()->polling());
    EXPECT_EQ(statusCalls(), 79);  // the 240 s tick asks nothing
    closeWithTheButton();
    EXPECT_EQ(**answer, false);
}

TEST_F(DeviceRebootFlowTest, ASlowStatusReplyIsNeverOverlapped) {
    store().scriptStates(kUid, {u"confirmed"_s});
    // The first poll gets no answer until its own 8 s limit ends it.
    sim().addFault(kStatusPath, Fault::hang().count(1));
    confirm();
    accepted();
    clock.advance(3'000);  // 3 s: the first poll
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == 1; }));
    EXPECT_TRUE(progress()->statusInFlight());
    // One advance runs over two ticks. Both find the first poll still in flight and send nothing,
    // so the count stays at 1.
    clock.advance(6'000);  // 6 s and 9 s: skipped
    pumpEvents(20);
    EXPECT_EQ(statusCalls(), 1);
    // The first poll left at 3 s, so its own limit of 8 s falls at 11 s, between two ticks. The
    // next request is due only at 12 s.
    clock.advance(2'000);  // 11 s: its limit
    ASSERT_TRUE(waitUntil([&] { return !progress()->statusInFlight(); }));
    EXPECT_EQ(progress()->phase(), Phase::pending);  // a failed poll is not shown
    clock.advance(1'000);                            // 12 s
    // Both conditions are needed: the journal grows when the request arrives, before its answer
    // has been handled.
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == 2 && !progress()->statusInFlight(); }));
    EXPECT_EQ(progress()->phase(), Phase::confirmed);

    // An answer that comes after the next tick is still taken, and the tick
    // in between asks nothing.
    store().scriptStates(kUid, {u"done"_s});
    sim().addFault(kStatusPath, Fault::delay(300).count(1));
    clock.advance(3'000);  // 15 s
    ASSERT_TRUE(waitUntil([&] { return statusCalls() == 3; }));
    clock.advance(3'000);  // 18 s: skipped
    EXPECT_EQ(statusCalls(), 3);
    ASSERT_TRUE(waitUntil([&] { return progress()->phase() == Phase::done; }));
    // The poll was asked at 15 s, but its answer is handled after the clock has reached 18 s, and
    // the line gives the later time.
    EXPECT_TRUE(printed(u"[REBOOT] done uid="_s + kUid + u" in 18s"_s));
    closeWithTheButton();
    EXPECT_EQ(**answer, true);
}

// ---- closing early ----------------------------------------------------------------

TEST_F(DeviceRebootFlowTest, StopWaitingAnswersFalseAndStopsAsking) {
    confirm();
    accepted();
    tick();
    EXPECT_EQ(progress()->closeButton()->text(), u"不等了"_s);
    closeWithTheButton();
    EXPECT_EQ(**answer, false);
    clock.advance(30'000);
    pumpEvents(20);
    // The one call is the poll made by `tick()`; ten periods after closing have added none. The
    // two journal entries below are that poll and the restart request.
    EXPECT_EQ(statusCalls(), 1);
    // Nothing tells the cloud: the device restarts all the same.
    EXPECT_EQ(sim().journal().size(), 2);
}

TEST_F(DeviceRebootFlowTest, EscapeGoesTheWayOfTheButton) {
    store().scriptStates(kUid, {u"done"_s});
    confirm();
    accepted();
    tick();
    ASSERT_EQ(progress()->phase(), Phase::done);
    QTest::keyClick(progress(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    // Escape rejects a QDialog, which could read as a cancel. The answer must come from the phase
    // reached, and here that is `done`.
    EXPECT_EQ(**answer, true);
}

TEST_F(DeviceRebootFlowTest, TheScreenGoingWhileTheRequestRunsEndsTheFlowQuietly) {
    sim().addFault(kRebootPath, Fault::delay(200).count(1));
    confirm();
    // Makes sure the request is already with the cloud, so that the screen goes while the answer
    // is outstanding and not before sending.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(kRebootPath).size() == 1; }));
    screen.reset();  // takes the dialog with it
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(**answer, false);
    // Ending the flow does not take the request back: the cloud still carries it out once.
    ASSERT_TRUE(waitUntil([&] { return store().requests().size() == 1; }));
    pumpEvents(50);  // the request's answer arrives to nobody
    clock.advance(30'000);
    pumpEvents(20);
    EXPECT_EQ(statusCalls(), 0);
}

// ---- how it looks ------------------------------------------------------------------

TEST_F(DeviceRebootFlowTest, RendersEveryPhaseInEveryLanguage) {
    // A device each, so that one tick brings each dialog to its phase; the
    // failure with one of the longest messages.
    const QString confirmedUid = u"11111111111111111111111111111111"_s;
    const QString doneUid = u"22222222222222222222222222222222"_s;
    const QString failedUid = u"33333333333333333333333333333333"_s;
    // The account has to be bound to the extra devices before their dialogs ask for a restart.
    sim().user(kDeviceRebootFlowPhone)->boundUids << confirmedUid << doneUid << failedUid;
    store().scriptStates(confirmedUid, {u"confirmed"_s});
    store().scriptStates(doneUid, {u"done"_s});
    store().scriptStates(failedUid, {u"expired"_s});

    auto *confirmDialog = new RebootConfirmDialog(screen.get());
    auto *requesting = new RebootProgressDialog(kUid, screen.get());  // never started: stays requesting
    auto *pending = new RebootProgressDialog(kUid, screen.get());
    auto *confirmed = new RebootProgressDialog(confirmedUid, screen.get());
    auto *done = new RebootProgressDialog(doneUid, screen.get());
    auto *failed = new RebootProgressDialog(failedUid, screen.get());
    const QList<RebootProgressDialog *> started = {pending, confirmed, done, failed};
    // The clock stands still in this loop, so the four poll timers start at the same instant even
    // though the requests are answered one after another. The single advance below then makes
    // exactly one poll due in each dialog.
    for (RebootProgressDialog *d : started) {
        d->show();
        d->start();
        ASSERT_TRUE(waitUntil([d] { return d->phase() == Phase::pending; }));
    }
    clock.advance(RebootProgressDialog::kPollMs);
    ASSERT_TRUE(waitUntil([&] {
        return std::none_of(started.begin(), started.end(), [](auto *d) { return d->statusInFlight(); });
    }));
    ASSERT_EQ(requesting->phase(), Phase::requesting);
    ASSERT_EQ(pending->phase(), Phase::pending);
    ASSERT_EQ(confirmed->phase(), Phase::confirmed);
    ASSERT_EQ(done->phase(), Phase::done);
    ASSERT_EQ(failed->phase(), Phase::failed);

    struct Shot {
        QDialog *dialog;
        QString name;
    };
    const Shot shots[] = {
        {confirmDialog, u"reboot_confirm"_s},
        {requesting, u"reboot_progress_requesting"_s},
        {pending, u"reboot_progress_pending"_s},
        {confirmed, u"reboot_progress_confirmed"_s},
        {done, u"reboot_progress_done"_s},
        {failed, u"reboot_progress_failed"_s},
    };
    for (const AppLanguage language : kDeviceRebootFlowLanguages) {
        SCOPED_TRACE(toString(language).toStdString());
        L10n::setLanguage(language);
        // The dialogs are children of `screen`, so one rebuild from there reaches all six.
        L10n::rebuildAll(screen.get());
        for (const Shot &shot : shots) {
            SCOPED_TRACE(shot.name.toStdString());
            ASSERT_TRUE(renderScreen(*shot.dialog, shot.name, language, shot.dialog->size()));
            expectLabelsFit(*shot.dialog);
            expectButtonsFit(*shot.dialog);
            // Wrapped text grows downwards, so a longer translation can fit in width and still
            // need more height than the dialog has.
            EXPECT_LE(shot.dialog->layout()->totalHeightForWidth(shot.dialog->width()), shot.dialog->height());
        }
        EXPECT_EQ(L10n::_missing(), QSet<QString>());
    }
}

}  // namespace
