// The wheel over a drop-down, a spin box or a slider in a scrolling page
// scrolls the page until the widget has the focus.

#include "support/task_runner.h"
#include "support/window_wheel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// One row of the table that the tests loop over. `value` casts with static_cast to the type its
// own row's `make` created, so the two lambdas of a row must change together.
struct WheelTarget {
    const char *name;
    std::function<QWidget *()> make;  // its value in the middle of its range
    std::function<int(QWidget *)> value;
};

const WheelTarget kWheelTargets[] = {
    {"drop-down",
     [] {
         auto *combo = new QComboBox;
         combo->addItems({u"a"_s, u"b"_s, u"c"_s});
         // Index 1 of 0..2 leaves room on both sides, so a wheel step either way shows as a
         // change. At an end, a step outwards would leave the value as it was.
         combo->setCurrentIndex(1);
         return combo;
     },
     [](QWidget *w) { return static_cast<QComboBox *>(w)->currentIndex(); }},
    {"spin box",
     [] {
         auto *spin = new QSpinBox;
         spin->setRange(0, 10);
         spin->setValue(5);
         return spin;
     },
     [](QWidget *w) { return static_cast<QSpinBox *>(w)->value(); }},
    {"slider",
     [] {
         auto *slider = new QSlider(Qt::Horizontal);
         slider->setRange(0, 100);
         slider->setValue(50);
         return slider;
     },
     [](QWidget *w) { return static_cast<QSlider *>(w)->value(); }},
};

// A window of 300 × 200 that shows `target` at the top of a page 1000 high,
// in a scroll area or, without one, in a plain column.
struct WheelPage {
    // Owns the whole page: the layouts and widgets below become its descendants and go with it, so
    // `scroll` and `target` are valid only as long as the window. `scroll` stays null without a
    // scroll area.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QScrollArea *scroll = nullptr;
    QWidget *target = nullptr;

    WheelPage(const WheelTarget &kind, bool scrolling) {
        auto *outer = new QVBoxLayout(window.get());
        outer->setContentsMargins(0, 0, 0, 0);
        auto *content = new QWidget;
        content->setFixedHeight(1000);
        auto *column = new QVBoxLayout(content);
        target = kind.make();
        target->setParent(content);
        column->addWidget(target);
        // Takes up the spare height, which keeps the target at the top, within the visible part of
        // the page.
        column->addStretch(1);
        if (scrolling) {
            scroll = new QScrollArea;
            // Lets the content follow the viewport's width, while its fixed height of 1000 still
            // exceeds the 200 of the window and leaves the bar a range to move in.
            scroll->setWidgetResizable(true);
            scroll->setWidget(content);
            outer->addWidget(scroll);
        } else {
            outer->addWidget(content);
        }
        window->resize(300, 200);
        window->show();
        window->activateWindow();
    }
};

TEST(WheelGuardTest, InAScrollingPageOnlyAFocusedWidgetTakesTheWheel) {
    for (const WheelTarget &kind : kWheelTargets) {
        SCOPED_TRACE(kind.name);
        WheelPage page(kind, /*scrolling=*/true);
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.window.get()));
        QScrollBar *bar = page.scroll->verticalScrollBar();
        const int start = kind.value(page.target);
        ASSERT_EQ(bar->value(), 0);
        // With Qt::WheelFocus the wheel itself would give the widget the focus, and the unfocused
        // case below could not hold.
        EXPECT_NE(page.target->focusPolicy(), Qt::WheelFocus);

        ASSERT_TRUE(wheelOver(page.target));
        EXPECT_EQ(kind.value(page.target), start);
        EXPECT_FALSE(page.target->hasFocus());
        EXPECT_GT(bar->value(), 0) << "the page scrolled";

        // The first wheel moved the page. Going back to 0 brings the target into view again and
        // gives the last check its baseline.
        bar->setValue(0);
        // hasFocus() turns true only in the active window, hence the wait for activation above.
        page.target->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(page.target->hasFocus());
        ASSERT_TRUE(wheelOver(page.target));
        EXPECT_NE(kind.value(page.target), start);
        EXPECT_EQ(bar->value(), 0) << "the widget took the wheel";
    }
}

// The target is never given the focus here, yet its value must change. `page.scroll` is null in
// this layout and must not be used.
TEST(WheelGuardTest, OutsideAScrollAreaTheWidgetTakesTheWheelAsBefore) {
    for (const WheelTarget &kind : kWheelTargets) {
        SCOPED_TRACE(kind.name);
        WheelPage page(kind, /*scrolling=*/false);
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.window.get()));
        const int start = kind.value(page.target);
        ASSERT_TRUE(wheelOver(page.target));
        EXPECT_NE(kind.value(page.target), start);
    }
}

// QScrollBar shares the base class QAbstractSlider with QSlider, so a guard that matched on that
// base would catch the bar too. It must move without having been given the focus.
TEST(WheelGuardTest, AScrollBarInAScrollingPageStillScrolls) {
    WheelPage page(kWheelTargets[0], /*scrolling=*/true);
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.window.get()));
    QScrollBar *bar = page.scroll->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_TRUE(wheelOver(bar));
    EXPECT_GT(bar->value(), 0);
}

}  // namespace
