// The log view without its widgets: the report's header, the questionnaire's
// answers, and submitting and saving against the cloud stand-in on a clock
// the test moves.

#include "cloud/app_auth_api.h"
#include "cloud/app_terminal.h"
#include "core/app_clock.h"
#include "core/app_paths.h"
#include "core/log_buffer.h"
#include "home/home_page_state.h"
#include "home/log_view_page_state.h"
#include "home_test_support.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kLogViewUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kUploadPath = u"/api/app/log/upload"_s;

// Builds the context of a signed-in user with a device. The last two values are the account and
// the app version, as the header's 账号 and App 版本 lines show. An empty firmware leaves the 固件 part
// off the device line.
LogFeedbackContext fullContext(const QString &firmware) {
    return {LogFeedbackDevice{kLogViewUid, u"前车"_s, firmware}, u"13800138000"_s, u"20261214-1000"_s};
}

// The questionnaire's answer with a problem and nothing else chosen.
LogFeedback problemWithoutTime() {
    // These are the values an untouched LogFeedbackForm submits, so the header and upload tests
    // use what the screen would really send. Zero minutes makes the header give the upload time
    // itself as the time of the problem.
    LogFeedback answer;
    answer.problem = true;
    answer.minutesAgo = 0;
    answer.happened = u"没选"_s;
    return answer;
}

// ---- the header ------------------------------------------------------------------------

TEST(LogFeedbackHeader, EveryLineAsTheCloudReadsIt) {
    TempHome home;
    FakeClock clock;  // 2026-12-14 10:00:00 local
    // The two fixed ends of the header. The tail brings its own leading newline, so a row's body
    // must not end with one.
    const QString head = u"===== 上传信息 =====\n上传时间: 2026-12-14 10:00:00\n"_s;
    const QString tail = u"\n===================="_s;

    // The fullest answer: 15 minutes before the clock's 10:00 gives 09:45 in the 发生时间 line, and
    // the three lines of text are joined with " / " so that the description stays on one header
    // line.
    LogFeedback signal;
    signal.problem = true;
    signal.minutesAgo = 15;
    signal.happened = u"约 15 分钟前"_s;
    signal.types = {u"信号差/掉线"_s, u"直播"_s};
    signal.signalState = u"断开了"_s;
    signal.text = u"第一行\n第二行\n第三行"_s;

    // Keeps the signal type, so the three signal lines still appear. The cleared state and text
    // must then print as "-" while the place and duration carry what was typed.
    LogFeedback placeOnly = signal;
    placeOnly.signalState.clear();
    placeOnly.signalPlace = u"某某隧道"_s;
    placeOnly.signalLost = u"几分钟"_s;
    placeOnly.text.clear();

    const LogFeedback noTime = problemWithoutTime();

    struct Row {
        const char *name;
        LogFeedback feedback;
        LogFeedbackContext context;
        int lines;
        QString source;
        QString body;  // between the upload time and the last line
    };
    // The line count and the source text go in separately and meet in the 日志 line: 7 lines from
    // memory give "7 条, 内存最近 7 条". The three signal lines are left out when the signal type was
    // not chosen, as in the second row, and a row without a problem ends at 遇到问题: 否.
    const Row rows[] = {
        {"no problem, no device, nothing known", LogFeedback::noProblem(), LogFeedbackContext{}, 3, logSourceFileText(),
         u"App 版本: - (windows)\n账号: -\n日志: 3 条, 手机日志文件最近 40 分钟\n当前设备: -\n遇到问题: 否"_s},
        {"no time chosen: the upload time without seconds", noTime, fullContext(u"1.2.3"_s), 5, logSourceFileText(),
         u"App 版本: 20261214-1000 (windows)\n账号: 13800138000\n日志: 5 条, 手机日志文件最近 40 分钟\n"
         u"当前设备: 前车 (0123456789ABCDEF0123456789ABCDEF) 固件 1.2.3\n遇到问题: 是\n"
         u"发生时间: 没选(约 2026-12-14 10:00)\n问题类型: -\n问题描述: -"_s},
        {"a time, the signal type, three lines of description", signal, fullContext(QString()), 7,
         logSourceMemoryText(7),
         u"App 版本: 20261214-1000 (windows)\n账号: 13800138000\n日志: 7 条, 内存最近 7 条(日志文件取不到)\n"
         u"当前设备: 前车 (0123456789ABCDEF0123456789ABCDEF)\n遇到问题: 是\n发生时间: 约 15 分钟前(约 2026-12-14 09:45)\n"
         u"问题类型: 信号差/掉线、直播\n信号情况: 断开了\n发生地点: -\n持续多久: -\n问题描述: 第一行 / 第二行 / 第三行"_s},
        {"the signal type with a place typed", placeOnly, fullContext(QString()), 1, logSourceFileText(),
         u"App 版本: 20261214-1000 (windows)\n账号: 13800138000\n日志: 1 条, 手机日志文件最近 40 分钟\n"
         u"当前设备: 前车 (0123456789ABCDEF0123456789ABCDEF)\n遇到问题: 是\n发生时间: 约 15 分钟前(约 2026-12-14 09:45)\n"
         u"问题类型: 信号差/掉线、直播\n信号情况: -\n发生地点: 某某隧道\n持续多久: 几分钟\n问题描述: -"_s},
    };
    // The header is one string, so a row is compared whole: a missing line, a changed order or a
    // stray newline fails it just as a wrong value does.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(_feedbackHeader(row.feedback, row.context, row.lines, row.source), head + row.body + tail);
    }
}

// ---- the questionnaire ----------------------------------------------------------------------

TEST(LogFeedbackFormTest, ChipsChooseAndClearAndSignalAnswersCountOnlyWithTheSignalType) {
    // The form is driven without widgets: taps change its fields, and _submit() reads them into an
    // answer without clearing them, so one form can be submitted again and again below.
    LogFeedbackForm form;
    EXPECT_TRUE(form._problem);
    // Nothing chosen: "没选" and 0 minutes.
    LogFeedback answer = form._submit();
    EXPECT_TRUE(answer.problem);
    EXPECT_EQ(answer.happened, u"没选"_s);
    EXPECT_EQ(answer.minutesAgo, 0);

    // A tap passes the index of a time chip. Index 3 stands for 30 minutes, and index 1, tapped
    // further down, for 5.
    form.tapTime(3);
    EXPECT_EQ(form._submit().minutesAgo, 30);
    form.tapTime(3);  // the chosen chip again clears it
    EXPECT_EQ(form._whenIndex, -1);
    form.tapTime(1);

    // Types come out in the table's order, whatever the tapping order.
    form.toggleType(u"其他"_s);
    // Tapped after 其他 but expected before it in the answer. 回放 is toggled twice and so ends up
    // unchosen, which leaves two types.
    form.toggleType(u"信号差/掉线"_s);
    form.toggleType(u"回放"_s);
    form.toggleType(u"回放"_s);
    form.tapSignal(0);
    form.tapDuration(4);
    // Blanks and newlines around typed text are trimmed on submit: "  直播卡住\n " comes out as
    // "直播卡住".
    form._place = u"  地下车库 "_s;
    form._text = u"  直播卡住\n "_s;
    answer = form._submit();
    EXPECT_EQ(answer.happened, u"约 5 分钟前"_s);
    EXPECT_EQ(answer.minutesAgo, 5);
    EXPECT_EQ(answer.types, (QStringList{u"信号差/掉线"_s, u"其他"_s}));
    EXPECT_EQ(answer.signalState, u"信号弱，没断开"_s);
    EXPECT_EQ(answer.signalPlace, u"地下车库"_s);
    EXPECT_EQ(answer.signalLost, u"一直这样"_s);
    EXPECT_EQ(answer.text, u"直播卡住"_s);

    // Without the signal type, what was entered under it is dropped.
    form.toggleType(u"信号差/掉线"_s);
    answer = form._submit();
    EXPECT_TRUE(answer.signalState.isEmpty());
    EXPECT_TRUE(answer.signalPlace.isEmpty());
    EXPECT_TRUE(answer.signalLost.isEmpty());

    // The form still holds a time, a type and a description here. Answering that there was no
    // problem must drop them too, so the result equals the plain noProblem() answer.
    form._problem = false;
    EXPECT_EQ(form._submit(), LogFeedback::noProblem());
}

// ---- submitting and saving ---------------------------------------------------------------------

struct Shown {
    // One call of the view's showMessage: the text and how long it is to stay. The tests compare
    // both, because the duration depends on the outcome.
    QString text;
    qint64 ms;
};

class LogViewStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_test::resetHomeServices();
        LogUploadCooldown::resetForTests();
        token = CloudTestEnv::signInWithDevice(sim.sim(), u"13800138000"_s, kLogViewUid);
        // A copy is kept because some rows sign the user out or empty the token, and the next row
        // has to start signed in again.
        session = *AppAuthApi::current();
        sim.sim().clearJournal();
    }
    void TearDown() override {
        // The page states go first, while the services they use and the fixture members their view
        // lambdas write to are still there.
        states.clear();
        LogUploadCooldown::resetForTests();
        home_test::resetHomeServices();
    }

    // Plays the questionnaire. meanwhile runs before the answer is handed back, so the upload code
    // continues in a world that changed while it was waiting. Both parameters are taken by value,
    // so the coroutine keeps its own copies. An empty optional stands for a dismissed
    // questionnaire.
    static QCoro::Task<std::optional<LogFeedback>> answerWith(std::optional<LogFeedback> answer,
                                                              std::function<void()> meanwhile) {
        if (meanwhile) meanwhile();
        co_return answer;
    }

    // The lambdas read answer and meanwhile when the questionnaire opens, not when the state is
    // made, so a test may set them any time before submitting. The state is held through a
    // unique_ptr, so the returned reference stays good when a later call makes the vector grow,
    // until states is cleared.
    LogViewPageState &makeState() {
        LogViewPageState::View view;
        view.askFeedback = [this] {
            ++asked;
            return answerWith(answer, meanwhile);
        };
        view.showMessage = [this](const QString &text, qint64 ms) { shown.push_back({text, ms}); };
        view.hideMessage = [this] { ++hidden; };
        states.push_back(std::make_unique<LogViewPageState>(std::move(view)));
        return *states.back();
    }

    // Runs the upload to its end before returning, so the checks that follow see the final state.
    // The coroutine is static and gets a QPointer, which turns null if the page state is destroyed
    // first.
    void submit(LogViewPageState &s) { runTask(LogViewPageState::_uploadToServer(QPointer<LogViewPageState>(&s))); }

    QList<cloudsim::JournalEntry> uploads() { return sim.sim().journal(kUploadPath); }

    // Order matters: env is built from sim and must follow it, and members are destroyed in
    // reverse, so the page states go first and the temporary home last.
    TempHome home;
    FakeClock clock;
    CloudSimInstance sim;
    CloudTestEnv env{sim};
    QString token;
    std::optional<AppUserSession> session;
    std::optional<LogFeedback> answer = LogFeedback::noProblem();
    std::function<void()> meanwhile;
    int asked = 0;
    int hidden = 0;
    std::vector<Shown> shown;
    std::vector<std::unique_ptr<LogViewPageState>> states;
};

TEST_F(LogViewStateTest, AReportCarriesTheHeaderAndTheLinesWithItsQueryAndHeaders) {
    LogBuffer::add(u"[A] 第一行"_s);
    LogBuffer::add(u"[B] second"_s);
    // Supplies the context that the expected header below is built from. The fixture's address
    // serves as the owner, and the same address takes the hook off at the end.
    LogFeedbackContextHook::set(this, [] { return fullContext(u"9.9"_s); });

    const LogFeedback problem = problemWithoutTime();
    struct Row {
        const char *name;
        LogFeedback feedback;
        QList<std::pair<QString, QString>> query;
    };
    // The uid is sent in both cases, while note=feedback is added only for a problem. The lists
    // are compared in order, so the uid has to come first.
    const Row rows[] = {
        {"with a problem", problem, {{u"uid"_s, kLogViewUid}, {u"note"_s, u"feedback"_s}}},
        {"without one", LogFeedback::noProblem(), {{u"uid"_s, kLogViewUid}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.sim().clearJournal();
        // The first row's report starts a cooldown and the clock does not move in this test, so
        // without this reset the second row would be refused.
        LogUploadCooldown::resetForTests();
        answer = row.feedback;
        // Taken before submitting, since the body is expected to hold exactly the lines that were
        // in the buffer at that moment.
        const QStringList lines = LogBuffer::snapshot();
        LogViewPageState &s = makeState();
        submit(s);
        const auto journal = uploads();
        ASSERT_EQ(journal.size(), 1);
        const auto &request = journal.first();
        EXPECT_EQ(request.method, "POST");
        QList<std::pair<QString, QString>> query;
        for (const auto &pair : request.query) query.append({pair.first, pair.second});
        EXPECT_EQ(query, row.query);
        EXPECT_EQ(request.header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token.toUtf8());
        // No log file is written in this test: the lines come from memory.
        const QString header =
            _feedbackHeader(row.feedback, fullContext(u"9.9"_s), int(lines.size()), logSourceMemoryText(int(lines.size())));
        // The body is the header, one newline, then the log lines joined by newlines. The count in
        // the header must agree with the lines that follow it.
        EXPECT_EQ(QString::fromUtf8(request.body), header + u'\n' + lines.join(u'\n'));
        // The header is also printed to the log as a single line, its newlines turned into " | ".
        EXPECT_TRUE(printed(u"[FEEDBACK] "_s + QString(header).replace(u'\n', u" | "_s)));
        EXPECT_TRUE(printed(u"[LOGUP] App 日志上传 %1 条 status=200 device_sent=0"_s.arg(lines.size())));
        EXPECT_FALSE(s.submitting());
    }
    LogFeedbackContextHook::clearIfOwnedBy(this);
}

TEST_F(LogViewStateTest, TheAnswerDecidesTheMessageAndEveryReplyStartsTheCooldown) {
    LogBuffer::add(u"[A] line"_s);
    const LogFeedback problem = problemWithoutTime();

    struct Row {
        const char *name;
        LogFeedback feedback;
        cloudsim::Fault reply;
        QString message;
        qint64 ms;
        int cooldown;  // seconds left after the reply
        int refreshes; // ticket list fetches
    };
    // An HTTP reply of any status here starts the cooldown: 60 s by default, or the retry_after of
    // a 429, taken as a number or as text, so 17 and "5" give 17 and 5. The note about the device
    // log is added to successes and failures, but not to the message with a ticket number or to
    // the 429 one.
    const Row rows[] = {
        {"no problem, no name, no device", LogFeedback::noProblem(), cloudsim::Fault::status(200, "{}"),
         u"已提交(设备日志:当前没有连接中的设备)"_s, LogViewPageState::kPlainMessageMs, 60, 0},
        {"no problem, a name", LogFeedback::noProblem(), cloudsim::Fault::status(200, R"({"name":"log-7.txt"})"),
         u"已提交：log-7.txt(设备日志:当前没有连接中的设备)"_s, LogViewPageState::kPlainMessageMs, 60, 0},
        {"a problem and a ticket", problem, cloudsim::Fault::status(200, R"({"ticket_id":"T-42"})"),
         u"故障报告已提交（编号 T-42），处理结果会在「我的」→「客服与反馈」中通知您"_s,
         LogViewPageState::kProblemMessageMs, 60, 1},
        {"a problem and no ticket", problem, cloudsim::Fault::status(200, R"({"ticket_id":""})"),
         u"故障报告已提交，我们会尽快分析(设备日志:当前没有连接中的设备)"_s, LogViewPageState::kProblemMessageMs, 60, 0},
        {"429 with retry_after 17", problem, cloudsim::Fault::status(429, R"({"retry_after":17})"),
         u"提交太频繁，请 17 秒后再试"_s, LogViewPageState::kDefaultMessageMs, 17, 0},
        {"429 with retry_after as text", problem, cloudsim::Fault::status(429, R"({"retry_after":"5"})"),
         u"提交太频繁，请 5 秒后再试"_s, LogViewPageState::kDefaultMessageMs, 5, 0},
        {"429 without retry_after", problem, cloudsim::Fault::status(429, "{}"), u"提交太频繁，请 60 秒后再试"_s,
         LogViewPageState::kDefaultMessageMs, 60, 0},
        {"500", problem, cloudsim::Fault::status(500, "{}"),
         u"故障报告提交失败(HTTP 500)(设备日志:当前没有连接中的设备)"_s, LogViewPageState::kDefaultMessageMs, 60, 0},
        {"200 that is no JSON: a failure, but the cooldown has begun", problem, cloudsim::Fault::notJson(200),
         u"故障报告提交失败：reply is not JSON: illegal value(设备日志:当前没有连接中的设备)"_s,
         LogViewPageState::kDefaultMessageMs, 60, 0},
    };
    int refreshes = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.sim().clearFaults();
        LogUploadCooldown::resetForTests();
        shown.clear();
        hidden = 0;
        sim.sim().addFault(kUploadPath, row.reply);
        answer = row.feedback;
        LogViewPageState &s = makeState();
        submit(s);
        // Must stop the test when nothing was shown, because front() and back() on an empty vector
        // are undefined.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front().text, u"正在提交故障报告…"_s);
        EXPECT_EQ(shown.back().text, row.message);
        EXPECT_EQ(shown.back().ms, row.ms);
        EXPECT_GE(hidden, 1);  // the failure after a reply hides the message once more
        EXPECT_EQ(LogUploadCooldown::secondsLeft(), row.cooldown);
        EXPECT_FALSE(s.submitting());
        // The report is finished, yet the button stays off: the cooldown alone blocks it, and its
        // text shows the seconds left.
        EXPECT_FALSE(s.submitEnabled());
        EXPECT_EQ(s.submitText(), u"%1 秒后可再提交"_s.arg(row.cooldown));
        refreshes += row.refreshes;
    }
    // Only a ticket fetches the ticket list again, without waiting for it.
    const auto fetched = [this] { return int(sim.sim().journal(u"/api/app/feedback/mine"_s).size()); };
    // The fetch is not awaited by the upload, so the test first waits for the expected total over
    // the rows, then runs the event loop a little longer and compares exactly, which catches a
    // fetch too many.
    EXPECT_TRUE(waitUntil([&] { return fetched() >= refreshes; }, 5000));
    pumpEvents(100);
    EXPECT_EQ(fetched(), refreshes);
}

TEST_F(LogViewStateTest, TheCountdownTicksAndSurvivesReopeningTheScreen) {
    LogBuffer::add(u"[A] line"_s);
    // Seventeen seconds differs from the default of 60, so the figures below can only come from
    // this reply: 17, then 16 after one second, 11 after five more, and 0 after the last eleven.
    sim.sim().addFault(kUploadPath, cloudsim::Fault::status(429, R"({"retry_after":17})"));
    LogViewPageState &first = makeState();
    submit(first);
    EXPECT_TRUE(first.cooldownTicking());
    int changes = 0;
    QObject::connect(&first, &LogViewPageState::changed, [&changes] { ++changes; });
    clock.advance(1000);
    // One second gives one change signal, which is what makes the screen redraw the button's text.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(first.submitText(), u"16 秒后可再提交"_s);

    // Closed and opened again: the new screen counts on from where it was.
    first.dispose();
    // Disposing stops this screen's ticking but not the cooldown itself, which is kept in
    // LogUploadCooldown outside the page state. That is why the second state can pick it up.
    EXPECT_FALSE(first.cooldownTicking());
    clock.advance(5000);
    LogViewPageState &second = makeState();
    EXPECT_TRUE(second.cooldownTicking());
    EXPECT_EQ(second.submitText(), u"11 秒后可再提交"_s);
    // A second report is refused while the countdown runs.
    submit(second);
    // The count is still that of the first report, and asked shows that the questionnaire was not
    // even opened: the cooldown is checked before asking.
    EXPECT_EQ(uploads().size(), 1);
    EXPECT_EQ(asked, 1);

    clock.advance(11'000);
    EXPECT_TRUE(second.submitEnabled());
    EXPECT_EQ(second.submitText(), u"提交故障报告"_s);
    EXPECT_FALSE(second.cooldownTicking());
}

TEST_F(LogViewStateTest, ATransportFailureShowsTheErrorAndStartsNoCooldown) {
    LogBuffer::add(u"[A] line"_s);
    // The connection is dropped without a reply. That is the difference from the 500 case above,
    // where the cloud did answer and the cooldown began.
    sim.sim().addFault(kUploadPath, cloudsim::Fault::drop());
    LogViewPageState &s = makeState();
    submit(s);
    ASSERT_FALSE(shown.empty());
    // Only the two ends of the message are compared, since the network error between them is
    // worded by the layers below.
    EXPECT_TRUE(shown.back().text.startsWith(u"故障报告提交失败："_s)) << shown.back().text.toStdString();
    EXPECT_TRUE(shown.back().text.endsWith(u"(设备日志:当前没有连接中的设备)"_s));
    EXPECT_EQ(LogUploadCooldown::secondsLeft(), 0);
    // Zero seconds left could also mean a cooldown that ran out. The missing time shows that none
    // was begun, so the user can try again at once.
    EXPECT_FALSE(LogUploadCooldown::_lastUploadAt().has_value());
    EXPECT_TRUE(s.submitEnabled());
    EXPECT_FALSE(s.cooldownTicking());
    EXPECT_EQ(printedCount(u"[LOGUP] App 日志上传失败 1 条 err="_s), 1);
}

TEST_F(LogViewStateTest, NothingIsSentWithoutLinesASessionAnAnswerOrAfterAnotherReportBegan) {
    // prepare sets the scene before submitting, and meanwhile changes it while the questionnaire
    // is open. An asked of 0 means the report was refused before the questionnaire, 1 that it was
    // stopped by the second check after the answer.
    struct Row {
        const char *name;
        std::function<void()> prepare;
        std::optional<LogFeedback> answer;
        std::function<void()> meanwhile;
        QString message;  // empty: none
        int asked;
    };
    const Row rows[] = {
        {"no lines", [] {}, LogFeedback::noProblem(), nullptr, u"当前没有可提交的内容"_s, 0},
        {"signed out", [] { LogBuffer::add(u"[A] x"_s); AppAuthApi::resetForTests(); }, LogFeedback::noProblem(),
         nullptr, u"请先登录后再提交"_s, 0},
        {"the questionnaire dismissed", [] { LogBuffer::add(u"[A] x"_s); }, std::nullopt, nullptr, QString(), 1},
        {"a cooldown began while it was open", [] { LogBuffer::add(u"[A] x"_s); }, LogFeedback::noProblem(),
         [] { LogUploadCooldown::setLastUploadAt(AppClock::nowMs()); }, QString(), 1},
        // The start-up clearing a token the cloud no longer takes, or a
        // sign-out, while the questionnaire is open.
        {"signed out while it was open", [] { LogBuffer::add(u"[A] x"_s); }, problemWithoutTime(),
         [] { AppAuthApi::clearSession(); }, u"请先登录后再提交"_s, 1},
        {"the token emptied while it was open", [] { LogBuffer::add(u"[A] x"_s); }, problemWithoutTime(),
         [this] {
             // The session stays in place with its other fields unchanged and only the token is
             // empty, so checking merely that a session exists would let this report through.
             AppAuthApi::setCurrent(AppUserSession(QString(), session->username(), session->displayName(),
                                                   session->role(), session->boundUids(), session->membership()));
         },
         u"请先登录后再提交"_s, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogBuffer::resetForTests();
        LogUploadCooldown::resetForTests();
        // Earlier rows may have cleared the session or emptied its token, so the one saved in
        // SetUp is put back before prepare runs.
        AppAuthApi::setCurrent(*session);
        shown.clear();
        asked = 0;
        row.prepare();
        answer = row.answer;
        meanwhile = row.meanwhile;
        LogViewPageState &s = makeState();
        submit(s);
        EXPECT_EQ(asked, row.asked);
        if (row.message.isEmpty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            // Exactly one message: the refusal comes without the 正在提交 message that a report shows
            // when it really begins.
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown.front().text, row.message);
        }
        EXPECT_FALSE(s.submitting());
        // Nothing was begun: no report header, no device asked for its log.
        EXPECT_FALSE(printed(u"[FEEDBACK] "_s));
        EXPECT_FALSE(printed(u"[LOGBOX] requestDeviceLogUpload"_s));
    }
    // Checked once after the loop, because the journal is not cleared between rows: no row may
    // have sent anything.
    EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(LogViewStateTest, AnUploadGoesOnAfterTheScreenClosedAndOnlySkipsItsUpdates) {
    LogBuffer::add(u"[A] line"_s);
    sim.sim().addFault(kUploadPath, cloudsim::Fault::delay(200));
    LogViewPageState &s = makeState();
    // Started but not run to its end, so the test can step in while the request is under way. The
    // delayed reply keeps that window open.
    QCoro::Task<> task = LogViewPageState::_uploadToServer(QPointer<LogViewPageState>(&s));
    ASSERT_TRUE(waitUntil([&] { return s.submitting(); }, 5000));
    const size_t before = shown.size();
    // Destroys the page state, so the upload's QPointer turns null and s must not be used from
    // here on. The view's lambdas wrote to the fixture, which lives on, so a message shown after
    // this point would still be counted.
    states.clear();  // the screen closes, its state goes
    runTask(std::move(task));
    EXPECT_EQ(uploads().size(), 1);
    EXPECT_EQ(shown.size(), before);
    // The reply is still handled without a screen: the cooldown starts, so a screen opened next
    // would show the countdown.
    EXPECT_EQ(LogUploadCooldown::secondsLeft(), 60);
}

TEST_F(LogViewStateTest, SavingWritesTheLinesToTheDocumentsFolder) {
    LogViewPageState &s = makeState();
    // With an empty buffer, saving ends with a message instead of writing an empty file.
    runTask(LogViewPageState::_saveAll(QPointer<LogViewPageState>(&s)));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().text, u"当前没有可保存的内容"_s);

    LogBuffer::add(u"[A] 第一行"_s);
    LogBuffer::add(u"[B] second"_s);
    const QStringList lines = LogBuffer::snapshot();
    runTask(LogViewPageState::_saveAll(QPointer<LogViewPageState>(&s)));
    // The name carries the clock's time, 2026-12-14 10:00:00, so the path can be foretold only
    // because the clock is a fake one.
    const QString path = QDir(AppPaths::documentsDir()).filePath(u"applog_saved_2026-12-14_100000.txt"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    // The bytes are compared, which fixes the format: UTF-8, a bare newline between lines, and
    // none after the last.
    EXPECT_EQ(file.readAll(), lines.join(u'\n').toUtf8());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown.back().text, u"已保存 2 条 -> %1"_s.arg(QDir::toNativeSeparators(path)));
    EXPECT_EQ(shown.back().ms, LogViewPageState::kSavedMessageMs);
}

}  // namespace

// ---- with the broker and the device ---------------------------------------------------

namespace {

// Runs the upload with a home screen, a broker and a simulated device, on real time, hence the
// long limits. The home page's connected card is what the upload finds when it looks for devices
// to ask.
TEST(LogViewDeviceTest, EveryConnectedDeviceIsAskedForItsLogAndTheNoteSaysSo) {
    RAVO_REQUIRE_MOSQUITTO();
    home_test::resetHomeServices();
    LogUploadCooldown::resetForTests();
    {
        // The objects of this block are destroyed at its end, before the resets that follow it.
        TempHome home;
        DeviceWorld world;
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        CloudTestEnv env(world.cloudInstance());
        const AppUserSession session = home_test::signIn(world.token(), world.phone(), {world.uid()});
        auto journal = std::make_shared<QStringList>();
        HomePage page{.session = session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        auto home_state = std::make_unique<HomePageState>(page, HomeCollaborators::recording(journal));
        home_state->initState();
        home_state->onFirstFrame();
        ASSERT_TRUE(waitUntil([&] { return home_state->startedUp(); }, 20'000));
        ASSERT_EQ(home_state->_devices.size(), 1);
        const QString card = home_state->_devices.front().id;
        // Connecting takes place after start-up. Submitting earlier would find no connected device
        // and give the other note, so the test waits for the card.
        ASSERT_TRUE(waitUntil([&] { return home_state->card(card)->isConnected; }, 20'000));

        std::vector<Shown> shown;
        LogViewPageState::View view;
        // The inner lambda is a coroutine whose closure is gone right after the call. It captures
        // nothing, so the coroutine has nothing to lose by that.
        view.askFeedback = [] { return []() -> QCoro::Task<std::optional<LogFeedback>> { co_return LogFeedback::noProblem(); }(); };
        view.showMessage = [&shown](const QString &text, qint64 ms) { shown.push_back({text, ms}); };
        view.hideMessage = [] {};
        LogViewPageState state(std::move(view));
        runTask(LogViewPageState::_uploadToServer(QPointer<LogViewPageState>(&state)), 20'000);

        // The report can be finished before the command has travelled through the broker, so its
        // arrival at the device is waited for separately.
        ASSERT_TRUE(waitUntil([&] { return !world.device().journal(u"cmd"_s).isEmpty(); }, 10'000));
        const QJsonObject command = world.device().journal(u"cmd"_s).first().json();
        EXPECT_EQ(command.value(u"cmd"_s).toString(), u"upload_log"_s);
        // The default of -1 makes a missing session id fail the comparison instead of passing as
        // 0.
        EXPECT_EQ(command.value(u"app_session_id"_s).toInteger(-1), qint64(AppTerminal::_appSessionId()));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().text, u"已提交(已请求设备上传它的日志)"_s);
        EXPECT_TRUE(printed(u"device_sent=1"_s));
        state.dispose();
        home_state->dispose();
        home_state.reset();
        pumpEvents(50);
    }
    LogUploadCooldown::resetForTests();
    home_test::resetHomeServicesAfterTest();
}

}  // namespace
