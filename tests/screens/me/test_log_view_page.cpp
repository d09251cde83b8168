// The log view on screen: the line list (emphasis, following the end, the
// empty text), the buttons following the report's state, the questionnaire,
// and the screenshots.

#include "core/l10n.h"
#include "core/log_buffer.h"
#include "home/log_view_page_state.h"
#include "screens/home/home_shell.h"
#include "screens/me/log_view_page.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives the log page and its questionnaire the way a user does and reads the widgets back. The
// log lines, the upload cooldown and the language are process-wide, so the tests fill that shared
// state, show a page, and let the event loop turn before they check. The buffer's own snapshot is
// the reference for the list's text. The dialog answers through a coroutine, which writes into a
// slot the test waits on.
const AppLanguage kLogViewPageLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

class LogViewPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before the test as well as after it: other tests in the same program share these
        // statics and may have left something in them.
        L10n::resetForTests();
        LogBuffer::resetForTests();
        LogUploadCooldown::resetForTests();
    }
    void TearDown() override {
        LogUploadCooldown::resetForTests();
        LogBuffer::resetForTests();
        L10n::resetForTests();
        // The fixture's members outlive TearDown, so anything still queued by the test or by the
        // resets runs while the temporary home exists.
        pumpEvents(20);
    }

    // Reads the weight of the first fragment only. A block without text has no fragment, hence the
    // begin and end test, and counts as not bold.
    static bool isBold(const QTextBlock &block) {
        return block.begin() != block.end() && block.begin().fragment().charFormat().fontWeight() == QFont::Bold;
    }

    TempHome home;
};

TEST_F(LogViewPageTest, TheListShowsEveryLineEmphasisesPictureLinesAndFollowsItsEndOnlyFromTheBottom) {
    {
        LogViewPage empty;
        empty.resize(800, 600);
        empty.show();
        pumpEvents();
        EXPECT_TRUE(empty.emptyLabel()->isVisible());
        EXPECT_EQ(empty.emptyLabel()->text(), u"暂无日志"_s);
        // The first line replaces the empty text.
        LogBuffer::add(u"[A] first"_s);
        pumpEvents();
        EXPECT_TRUE(empty.lineList()->isVisible());
        EXPECT_EQ(empty.lineList()->document()->blockCount(), 1);
    }
    LogBuffer::resetForTests();
    // These take blocks 0 to 299 and make the list taller than the page; the four lines after them
    // are blocks 300 to 303, the ones expected in bold.
    for (int i = 0; i < 300; ++i) LogBuffer::add(u"[APP] line %1"_s.arg(i));
    LogBuffer::add(u"[LIVE] first frame"_s);
    LogBuffer::add(u"[PLAYER] vo=gpu ready"_s);
    LogBuffer::add(u"[PLAYER] render surface lost"_s);
    LogBuffer::add(u"[P2P] FRAME 12"_s);

    LogViewPage page;
    page.resize(800, 600);
    page.show();
    pumpEvents(20);
    QPlainTextEdit *list = page.lineList();
    const QStringList lines = LogBuffer::snapshot();
    EXPECT_EQ(list->toPlainText(), lines.join(u'\n'));
    const QTextDocument *doc = list->document();
    EXPECT_FALSE(isBold(doc->findBlockByNumber(0)));
    for (int n = 300; n < 304; ++n) EXPECT_TRUE(isBold(doc->findBlockByNumber(n))) << n;
    QScrollBar *bar = list->verticalScrollBar();
    // With nothing to scroll, value and maximum would both be 0 and the checks on following the
    // end would pass without showing anything.
    ASSERT_GT(bar->maximum(), 0);
    // It opens at the newest lines and follows them.
    EXPECT_EQ(bar->value(), bar->maximum());
    LogBuffer::add(u"[APP] newer"_s);
    pumpEvents(20);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(list->toPlainText(), LogBuffer::snapshot().join(u'\n'));

    // Scrolled up by the user: new lines come in below and the view stays.
    bar->setValue(bar->maximum() / 2);
    // Appending raises the maximum but must leave this value alone, since it counts from the top
    // of the list.
    const int kept = bar->value();
    for (int i = 0; i < 5; ++i) LogBuffer::add(u"[APP] more %1"_s.arg(i));
    pumpEvents(20);
    EXPECT_EQ(bar->value(), kept);
    EXPECT_EQ(list->toPlainText(), LogBuffer::snapshot().join(u'\n'));

    // A full buffer drops its oldest lines; so does the list.
    bar->setValue(bar->maximum());
    // A whole kMaxLines on top of the lines already present is sure to overflow the buffer,
    // whatever the limit is set to.
    for (int i = 0; i < LogBuffer::kMaxLines; ++i) LogBuffer::add(u"[APP] flood %1"_s.arg(i));
    pumpEvents(20);
    EXPECT_EQ(list->toPlainText(), LogBuffer::snapshot().join(u'\n'));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogViewPageTest, TheSubmitButtonCountsDownAndTheSaveButtonStaysOn) {
    FakeClock clock;
    // 50 of the 60 seconds have passed, which leaves 10. One more second makes it 9, and 9 more
    // end the wait.
    LogUploadCooldown::setLastUploadAt(clock.wallMs() - 50'000);
    LogViewPage page;
    page.resize(800, 600);
    page.show();
    pumpEvents();
    EXPECT_EQ(page.submitButton()->text(), u"10 秒后可再提交"_s);
    EXPECT_FALSE(page.submitButton()->isEnabled());
    EXPECT_TRUE(page.saveButton()->isEnabled());
    clock.advance(1000);
    EXPECT_EQ(page.submitButton()->text(), u"9 秒后可再提交"_s);
    clock.advance(9000);
    EXPECT_EQ(page.submitButton()->text(), u"提交故障报告"_s);
    EXPECT_TRUE(page.submitButton()->isEnabled());

    // Saving with nothing in the buffer says so at the bottom of the screen.
    // Emptied again here: work of an earlier test in this program that ends
    // meanwhile (a worker stopping) can still log a line.
    LogBuffer::resetForTests();
    QTest::mouseClick(page.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return page.snackBar()->isVisible(); }, 2000));
    EXPECT_EQ(page.snackBar()->text(), u"当前没有可保存的内容"_s);
}

TEST_F(LogViewPageTest, TheQuestionnaireAsksTheSignalQuestionsOnlyForSignalTroubleAndLimitsItsFields) {
    QWidget host;
    host.resize(800, 700);
    host.show();
    // The outer optional tells whether the dialog has answered, the inner one whether that answer
    // holds feedback or was a cancel. The coroutine shares ownership of the slot, so it can still
    // write if the test has returned early.
    auto answer = std::make_shared<std::optional<std::optional<LogFeedback>>>();
    // Host and slot go in as parameters, which the coroutine frame keeps. Captures would live in
    // the lambda object, and that temporary is gone at the end of this statement while the dialog
    // is still open.
    startDetached([](QWidget *h, std::shared_ptr<std::optional<std::optional<LogFeedback>>> out) -> QCoro::Task<> {
        *out = co_await showFeedbackDialog(h);
    }(&host, answer));
    pumpEvents();
    FeedbackDialog *dialog = host.findChild<FeedbackDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->width(), FeedbackDialog::kWidth);
    EXPECT_TRUE(dialog->problemSection()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->signalSection()->isVisibleTo(dialog));

    dialog->typeChips()[0]->click();  // 信号差/掉线
    EXPECT_TRUE(dialog->signalSection()->isVisibleTo(dialog));
    dialog->signalChips()[1]->click();
    dialog->durationChips()[0]->click();
    dialog->durationChips()[0]->click();  // cleared again
    dialog->timeChips()[2]->click();
    dialog->typeChips()[2]->click();      // 回放
    dialog->placeEdit()->insert(QString(60, u'隧'));
    EXPECT_EQ(dialog->placeEdit()->text().size(), LogFeedbackForm::kPlaceMaxLength);
    // QPlainTextEdit has no maximum length of its own, so the dialog has to cut the text itself:
    // 310 characters go in, 300 stay.
    dialog->textEdit()->setPlainText(QString(310, u'慢'));
    EXPECT_EQ(dialog->textEdit()->toPlainText().size(), LogFeedbackForm::kTextMaxLength);

    dialog->submitButton()->click();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }, 2000));
    ASSERT_TRUE(answer->value().has_value());
    const LogFeedback got = *answer->value();
    EXPECT_TRUE(got.problem);
    EXPECT_EQ(got.minutesAgo, 15);
    EXPECT_EQ(got.types, (QStringList{u"信号差/掉线"_s, u"回放"_s}));
    EXPECT_EQ(got.signalState, u"断开了"_s);
    EXPECT_EQ(got.signalLost, QString());
    EXPECT_EQ(got.signalPlace, QString(50, u'隧'));
    EXPECT_EQ(got.text, QString(300, u'慢'));

    // "没有问题" hides every question and answers with the plain report;
    // "取消" answers nothing.
    for (bool cancel : {false, true}) {
        // Without this the wait below would end at once on the answer of the round before.
        answer->reset();
        startDetached([](QWidget *h, std::shared_ptr<std::optional<std::optional<LogFeedback>>> out) -> QCoro::Task<> {
            *out = co_await showFeedbackDialog(h);
        }(&host, answer));
        pumpEvents();
        FeedbackDialog *next = nullptr;
        // Dialogs closed earlier may still be children of the host until they are deleted, so the
        // visible one is taken.
        for (FeedbackDialog *d : host.findChildren<FeedbackDialog *>())
            if (d->isVisible()) next = d;
        ASSERT_NE(next, nullptr);
        next->noButton()->click();
        EXPECT_FALSE(next->problemSection()->isVisibleTo(next));
        (cancel ? next->cancelButton() : next->submitButton())->click();
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }, 2000));
        if (cancel) {
            EXPECT_FALSE(answer->value().has_value());
        } else {
            EXPECT_EQ(answer->value(), LogFeedback::noProblem());
        }
    }
}

TEST_F(LogViewPageTest, ScreenshotsInEveryLanguage) {
    for (int i = 0; i < 40; ++i) LogBuffer::add(i % 9 == 4 ? u"[LIVE] first frame w=1448"_s : u"[APP] line %1 设备"_s.arg(i));
    {
        LogViewPage page;
        for (AppLanguage language : kLogViewPageLanguages) {
            for (const auto &[name, size] : {std::pair{u"log_view"_s, QSize(1280, 720)}, std::pair{u"log_view_phone"_s, QSize(390, 844)}}) {
                // A new size re-lays the page out over a few turns of the loop.
                page.resize(size);
                page.show();
                for (int i = 0; i < 20; ++i) pumpEvents();
                const auto image = renderScreen(page, name, language, size);
                ASSERT_TRUE(image.has_value());
                expectLabelsFit(page);
                expectButtonsFit(page);
            }
        }
    }
    {
        QWidget host;
        host.resize(1280, 720);
        host.show();
        for (bool problem : {true, false}) {
            // Declared inside the loop, so each round starts from an untouched form and the dialog
            // is destroyed before its parent, which would otherwise delete it as a child.
            FeedbackDialog dialog(&host);
            dialog.show();
            if (problem) {
                dialog.typeChips()[0]->click();
                dialog.timeChips()[1]->click();
            } else {
                dialog.noButton()->click();
            }
            for (AppLanguage language : kLogViewPageLanguages) {
                L10n::setLanguage(language);
                L10n::rebuildAll(&dialog);
                pumpEvents();
                const auto image = renderScreen(dialog, problem ? u"feedback_dialog_problem"_s : u"feedback_dialog_no_problem"_s,
                                                language, dialog.size());
                ASSERT_TRUE(image.has_value());
                expectLabelsFit(dialog);
                expectButtonsFit(dialog);
            }
        }
    }
}

}  // namespace
