// Pulling a list down past its top with the mouse: a press at the top
// dragged down and let go past the trigger refreshes, whether it started on
// the list's background or on a card that reports taps; a short drag, a
// drag upwards or one that starts further down the list does not, and a
// plain click still reaches the card.
#include "screens/widgets/pull_refresh_area.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// A card that counts taps: a release over it after its own press.
class TapCounter : public QFrame {
public:
    using QFrame::QFrame;
    int taps = 0;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            ++taps;
            return;
        }
        QFrame::mouseReleaseEvent(event);
    }
};

QCoro::Task<> quickRefresh() { co_return; }

class PullRefreshAreaTest : public ::testing::Test {
protected:
    // One card at the top of a list at least `contentHeight` high, in a
    // 300×400 area.
    void make(int contentHeight) {
        area = std::make_unique<PullRefreshArea>([this]() -> QCoro::Task<> {
            ++refreshes;
            return quickRefresh();
        });
        auto *content = new QWidget;
        content->setMinimumHeight(contentHeight);
        auto *column = new QVBoxLayout(content);
        card = new TapCounter(content);
        card->setFixedHeight(120);
        column->addWidget(card);
        column->addStretch(1);
        area->setContent(content);
        area->resize(300, 400);
        area->show();
        pumpEvents(10);
    }
    QWidget *viewport() const { return area->scrollArea()->viewport(); }

    // Presses on `on` at `from`, moves down by `dy` in steps, lets go.
    void drag(QWidget *on, QPoint from, int dy, qreal *pullSeen = nullptr) {
        QTest::mousePress(on, Qt::LeftButton, {}, from);
        const int steps = 8;
        for (int i = 1; i <= steps; ++i) QTest::mouseMove(on, from + QPoint(0, dy * i / steps));
        if (pullSeen) *pullSeen = area->pullDistance();
        QTest::mouseRelease(on, Qt::LeftButton, {}, from + QPoint(0, dy));
        pumpEvents(5);
    }

    std::unique_ptr<PullRefreshArea> area;
    TapCounter *card = nullptr;
    int refreshes = 0;
};

TEST_F(PullRefreshAreaTest, ADragDownFromTheTopPastTheTriggerRefreshesAndIsNoTap) {
    struct Row {
        const char *name;
        bool onCard;
        int dy;
        int refreshes;
        int taps;
    };
    const int trigger = PullRefreshArea::kPullTriggerPx;
    const Row rows[] = {
        {"from the background, well past the trigger", false, 2 * trigger + 20, 1, 0},
        {"from a card, well past the trigger", true, 2 * trigger + 20, 1, 0},
        {"from a card, short of the trigger", true, trigger, 0, 0},
        // Not a pull: the card's own release decides, as after any press.
        {"from a card, upwards", true, -trigger, 0, 1},
        {"a click on the card", true, 0, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        refreshes = 0;
        make(200);
        QWidget *on = row.onCard ? static_cast<QWidget *>(card) : area->content();
        const QPoint from = row.onCard ? QPoint(100, row.dy < 0 ? 100 : 20) : QPoint(150, 250);
        qreal pull = 0;
        drag(on, from, row.dy, &pull);
        EXPECT_EQ(refreshes, row.refreshes);
        EXPECT_EQ(card->taps, row.taps);
        if (row.dy > 0) {
            // The indicator followed half the pointer's travel while held.
            EXPECT_NEAR(pull, row.dy * 0.5, 1.0);
        }
        // Nothing stays pulled, and no move is taken after the release.
        EXPECT_EQ(area->pullDistance(), 0);
        EXPECT_FALSE(area->findChild<QWidget *>(u"pullIndicator"_s)->isVisible());
        QTest::mousePress(card, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(50, 50));
        EXPECT_EQ(card->taps, row.taps + 1);
        area.reset();
    }
}

TEST_F(PullRefreshAreaTest, ADragThatStartsBelowTheTopOfAScrolledListDoesNotPull) {
    make(2'000);
    QScrollBar *bar = area->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(300);
    drag(viewport(), QPoint(150, 100), 3 * PullRefreshArea::kPullTriggerPx);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(area->pullDistance(), 0);

    // Back at the top the same drag pulls.
    bar->setValue(0);
    drag(viewport(), QPoint(150, 100), 3 * PullRefreshArea::kPullTriggerPx);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(PullRefreshAreaTest, HidingTheAreaMidPullEndsThePull) {
    make(200);
    QTest::mousePress(card, Qt::LeftButton, {}, QPoint(100, 20));
    for (int dy = 10; dy <= 100; dy += 10) QTest::mouseMove(card, QPoint(100, 20 + dy));
    EXPECT_GT(area->pullDistance(), 0);
    area->hide();
    EXPECT_EQ(area->pullDistance(), 0);
    // The release that arrives later is an ordinary one.
    QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(100, 120));
    EXPECT_EQ(refreshes, 0);
}

}  // namespace
