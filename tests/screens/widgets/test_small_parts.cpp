/*
 * Tests the small display parts: signal bars and badge, scrolling text, red dot, blinking wrapper
 * and throttle badge, along with the rules that turn a CSQ value into a level, label, dBm text and
 * hint. The rules and the timing formulas are static functions or plain calls, checked against
 * tables of values. The widgets are drawn into images or laid out and then measured. Animations
 * run on real time, so those tests process events or wait with a limit, and starting conditions
 * are checked before the event loop has run. At the end all parts are put on a light and a dark
 * panel and rendered in three languages.
 */
#include "core/l10n.h"
#include "models/cell_signal_rules.h"
#include "screens/devices/throttle_badge.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/blink.h"
#include "screens/widgets/cell_signal_badge.h"
#include "screens/widgets/dot_badge.h"
#include "screens/widgets/marquee_text.h"
#include "screens/widgets/new_pill.h"
#include "screens/widgets/p2p_badge.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <cmath>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

const AppLanguage kSmallPartsLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// The three hints, in the source language. Levels 0 to 2 give the first and level 3 the second;
// the third needs a poor link and a level that explains nothing by itself.
const QString kWeakHint = u"设备所在位置 4G 信号弱,画面可能卡顿"_s;
const QString kFairHint = u"设备所在位置 4G 信号一般,画面可能卡顿"_s;
const QString kLinkHint = u"网络传输不畅,画面可能卡顿或打不开"_s;
// Red belongs to levels 0 and 1, orange to level 2 and to a poor link, yellow to level 3. Levels 4
// and 5 are white.
const QColor kRed(0xFF, 0x5A, 0x4F);
const QColor kOrange(0xFF, 0xA9, 0x40);
const QColor kYellow(0xFF, 0xD6, 0x66);

// The language is static state that outlives a test, so it is reset on both sides; a test that
// switches to English can't affect the next.
class SmallPartsTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
};

// Colours within a few steps of each other (antialiasing, premultiplication).
bool near(QColor a, QColor b, int tolerance = 12) {
    // Compares the three colour channels one by one; alpha is left out.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describeColor(QColor c) { return c.name(QColor::HexArgb).toStdString(); }

// `widget` drawn over a plain background, as it shows over a page or video.
QImage drawnOver(QWidget &widget, QColor background) {
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(background);
    // DrawChildren without DrawWindowBackground leaves out the widget's own background, so
    // whatever it does not paint shows the given colour. The image takes the widget's current
    // size, so it must have been resized or laid out before.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A plain square icon standing in for the ones the navigation shows.
QLabel *squareIcon(int side, QColor colour) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    {
        // The braces end the painter before the pixmap is copied into the label; a pixmap should
        // not be handed on while it is still being painted.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(1, 1, side - 2, side - 2), 5, 5);
    }
    // Has no parent here; the widget it is put into takes it over.
    auto *label = new QLabel;
    label->setPixmap(pixmap);
    // A fixed size keeps layouts from stretching the label, so the dot's distances can be measured
    // from its edges.
    label->setFixedSize(side, side);
    return label;
}

}  // namespace

// ---- The mobile-signal rules -------------------------------------------------------

TEST_F(SmallPartsTest, SignalRulesAtEveryBoundaryOfTheCsqTable) {
    // One CSQ value with all that is derived from it. The rows stand on both sides of each step:
    // 0–13 is level 1, 14–16 level 2, 17–19 level 3, 20–22 level 4 and 23–31 level 5. 99 is level
    // 0, and other values have no level.
    struct Case {
        std::optional<int> csq;
        std::optional<int> level;
        std::optional<QString> label;
        // Twice the CSQ minus 113: 14 gives 28 − 113 = −85. There is none for 99, although it has
        // a level.
        std::optional<QString> dbm;
        std::optional<QString> hint;          // without the poor-link flag
        std::optional<QString> hintLinkPoor;  // with it
    };
    // This type converts to an empty optional of any kind, so one name fills the int and the
    // QString columns.
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {99, 0, u"无信号"_s, none, kWeakHint, kWeakHint},
        {0, 1, u"信号差"_s, u"-113dBm"_s, kWeakHint, kWeakHint},
        {13, 1, u"信号差"_s, u"-87dBm"_s, kWeakHint, kWeakHint},
        {14, 2, u"信号弱"_s, u"-85dBm"_s, kWeakHint, kWeakHint},
        {16, 2, u"信号弱"_s, u"-81dBm"_s, kWeakHint, kWeakHint},
        {17, 3, u"信号一般"_s, u"-79dBm"_s, kFairHint, kFairHint},
        {19, 3, u"信号一般"_s, u"-75dBm"_s, kFairHint, kFairHint},
        {20, 4, none, u"-73dBm"_s, none, kLinkHint},
        {22, 4, none, u"-69dBm"_s, none, kLinkHint},
        {23, 5, none, u"-67dBm"_s, none, kLinkHint},
        {31, 5, none, u"-51dBm"_s, none, kLinkHint},
        {32, none, none, none, none, kLinkHint},
        {98, none, none, none, none, kLinkHint},
        {-1, none, none, none, none, kLinkHint},
        {none, none, none, none, none, kLinkHint},
        {100, none, none, none, none, kLinkHint},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csq ? std::to_string(*c.csq) : std::string("none"));
        EXPECT_EQ(cellSignalLevel(c.csq), c.level);
        EXPECT_EQ(cellSignalShortLabel(c.csq), c.label);
        EXPECT_EQ(cellSignalValueText(c.csq), c.dbm);
        EXPECT_EQ(cellSignalBufferingHint(c.csq, false), c.hint);
        EXPECT_EQ(cellSignalBufferingHint(c.csq, true), c.hintLinkPoor);
    }
    // A good signal explains no stall by itself; a fair one always does.
    EXPECT_EQ(cellSignalBufferingHint(25, false), std::nullopt);
    EXPECT_EQ(cellSignalBufferingHint(18, false), kFairHint);
    EXPECT_EQ(cellSignalBufferingHint(18, true), kFairHint);

    // Indexed by level, from 0 to 5.
    const QString colours[] = {u"#FF5A4F"_s, u"#FF5A4F"_s, u"#FFA940"_s, u"#FFD666"_s, u"#FFFFFF"_s, u"#FFFFFF"_s};
    for (int level = 0; level <= 5; ++level) EXPECT_EQ(cellSignalLevelColour(level), colours[level]) << level;

    // Labels and hints are shown translated.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(cellSignalShortLabel(99), u"No signal"_s);
    EXPECT_EQ(cellSignalBufferingHint(25, true),
              u"The connection is slow; the picture may stutter or not open"_s);
    // The dBm text is the same in every language.
    EXPECT_EQ(cellSignalValueText(31), u"-51dBm"_s);
    L10n::setLanguage(AppLanguage::zhHant);
    EXPECT_EQ(cellSignalShortLabel(14), u"訊號弱"_s);
}

// ---- CellSignalIcon ------------------------------------------------------------------

TEST_F(SmallPartsTest, SignalBarsLightUpToTheLevelAndAreRedrawnOnlyWhenTheyChange) {
    // The box: 21.75 by 15; five bars, gap 0.07 W, the last one full height.
    const qreal W = 21.75, H = 15, gap = 0.07 * W, bar = (W - 4 * gap) / 5;
    // Middle of bar `i`, at a height counted from the bottom. The gap is 1.52 and a bar 3.13 wide,
    // so bars start every 4.65 pixels: bar 0 is read at x = 1 and bar 4 at x = 20.
    auto barCentre = [&](int i, qreal fromBottom) {
        return QPoint(int(i * (gap + bar) + bar / 2), int(H - fromBottom));
    };

    CellSignalIcon icon(3);
    // The hint rounds the box up to whole pixels, 21.75 to 22; the bars themselves are computed
    // from the exact box.
    EXPECT_EQ(icon.sizeHint(), QSize(22, 15));
    EXPECT_EQ(icon.boxSize(), QSizeF(21.75, 15));
    icon.resize(icon.sizeHint());
    // Over black, an unlit bar's brightness is its opacity: 16 % of 255 is about 41, inside the
    // range accepted below.
    const QImage three = drawnOver(icon, Qt::black);
    for (int i = 0; i < 5; ++i) {
        const QColor c = three.pixelColor(barCentre(i, 2));
        if (i < 3) EXPECT_TRUE(near(c, kYellow)) << "bar " << i << " " << describeColor(c);
        // Unlit: white at about 16 % over a dark ground.
        else
            EXPECT_TRUE(c.red() > 20 && c.red() < 70 && c.red() == c.blue()) << "bar " << i << " " << describeColor(c);
    }
    // The fifth bar stands full height, the first does not reach half of it.
    EXPECT_TRUE(three.pixelColor(barCentre(4, H - 1)).red() > 20);
    // Eight pixels up is above the first bar, so the black ground shows.
    EXPECT_LT(three.pixelColor(barCentre(0, 8)).red(), 20);
    // renderCount() counts how often the picture was built, not how often it was drawn; the two
    // draws below must reuse it.
    EXPECT_EQ(icon.renderCount(), 1);

    // Shown again without a change: the same picture, not painted afresh.
    drawnOver(icon, Qt::black);
    icon.setLevel(3);
    drawnOver(icon, Qt::black);
    EXPECT_EQ(icon.renderCount(), 1);

    // A given colour lights the bars instead of the level's own.
    icon.setLevel(3, kOrange);
    EXPECT_EQ(icon.litColour(), kOrange);
    const QImage orange = drawnOver(icon, Qt::black);
    EXPECT_TRUE(near(orange.pixelColor(barCentre(0, 2)), kOrange)) << describeColor(orange.pixelColor(barCentre(0, 2)));
    // The level is still 3, but a new colour makes the kept picture out of date as well.
    EXPECT_EQ(icon.renderCount(), 2);

    // Level 0: nothing lit, a red cross in the top left corner.
    icon.setLevel(0);
    const QImage zero = drawnOver(icon, Qt::black);
    EXPECT_EQ(icon.renderCount(), 3);
    // The cross takes a square of 0.36 × 15 = 5.4 pixels, so its centre is read at pixel (2, 2).
    // The tolerance is wider because thin slanted strokes are mostly edge.
    const qreal d = 0.36 * H;
    EXPECT_TRUE(near(zero.pixelColor(QPoint(int(d / 2), int(d / 2))), kRed, 30))
        << describeColor(zero.pixelColor(QPoint(int(d / 2), int(d / 2))));
    EXPECT_LT(zero.pixelColor(barCentre(0, 2)).red(), 70);

    // Out-of-range levels are clamped.
    icon.setLevel(9);
    EXPECT_EQ(icon.level(), 5);
    icon.setLevel(-2);
    EXPECT_EQ(icon.level(), 0);
}

// ---- CellSignalBadge ------------------------------------------------------------------

TEST_F(SmallPartsTest, SignalBadgeColoursTextsAndOpacities) {
    // One badge and what it must show. A poor link takes over from level 3 upwards: it replaces
    // the level's text and turns bars and text orange. At level 2 the weak signal already explains
    // the trouble, so its own label stays.
    struct Case {
        const char *why;
        std::optional<int> csq;
        bool linkPoor;
        bool showValue;
        std::optional<QString> text;
        QColor colour;
        QColor bars;  // lit colour of the bars
        // Goes with the colour, not with the text: the white badge that shows −51dBm is as faint
        // as the one with bars alone.
        qreal opacity;
        bool transferPoor;
    };
    const Case cases[] = {
        {"no signal: no dBm value even when asked", 99, false, true, u"无信号"_s, kRed, kRed, 0.82, false},
        {"poor signal", 5, false, false, u"信号差"_s, kRed, kRed, 0.82, false},
        {"level 2 with a poor link is not transfer-poor", 15, true, false, u"信号弱"_s, kOrange, kOrange, 0.82,
         false},
        {"fair signal and a poor link", 18, true, false, u"传输不畅"_s, kOrange, kOrange, 0.82, true},
        {"level 4 with a poor link", 21, true, false, u"传输不畅"_s, kOrange, kOrange, 0.82, true},
        {"level 4 with a poor link shows the value in orange", 21, true, true, u"-71dBm"_s, kOrange, kOrange, 0.82,
         true},
        {"good signal: bars only, fainter", 21, false, false, std::nullopt, Qt::white, Qt::white, 0.62, false},
        {"excellent signal with its value", 31, false, true, u"-51dBm"_s, Qt::white, Qt::white, 0.62, false},
        {"fair signal", 19, false, false, u"信号一般"_s, kYellow, kYellow, 0.82, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        CellSignalBadge badge(c.csq, c.linkPoor, nullptr, c.showValue);
        // isVisible() is false for the children of a window not yet shown.
        badge.show();
        EXPECT_EQ(badge.text(), c.text);
        EXPECT_EQ(badge.colour(), c.colour);
        EXPECT_EQ(badge.icon()->litColour(), c.bars);
        EXPECT_DOUBLE_EQ(badge.contentOpacity(), c.opacity);
        EXPECT_EQ(badge.transferPoor(), c.transferPoor);
        EXPECT_TRUE(badge.icon()->isVisible());
        // The text widget exists exactly when there is a text. The assertion comes first because
        // the block below dereferences it.
        ASSERT_EQ(badge.textWidget() != nullptr, c.text.has_value());
        // The icon widget is larger than its bars by the shadow's reach on all four sides. Taking
        // that off gives the bars' own box, which is what other parts are aligned with.
        const QRect bars = badge.icon()->geometry().marginsRemoved(
            QMargins(CellSignalIcon::kShadowReach, CellSignalIcon::kShadowReach, CellSignalIcon::kShadowReach,
                     CellSignalIcon::kShadowReach));
        EXPECT_EQ(bars.size(), QSize(22, 15));
        EXPECT_TRUE(badge.rect().contains(badge.icon()->geometry())) << "the bars' shadows have room";
        if (c.text) {
            // Under the bars, right-aligned with them.
            const QRect text = badge.textWidget()->geometry();
            EXPECT_TRUE(badge.rect().contains(text)) << "the text's shadows have room";
            EXPECT_GT(text.center().y(), bars.bottom());
            EXPECT_EQ(badge.contentRect().right(), bars.right());
            // A text narrower than the bars must not shrink the content.
            EXPECT_GE(badge.contentRect().width(), bars.width());
        }
    }
}

// Covers the missing signal value in both layouts, then the one-row layout and the P2P badge on
// its own.
TEST_F(SmallPartsTest, SignalBadgeLayoutsWithoutALevelAndInOneRow) {
    {
        SCOPED_TRACE("null CSQ, normal layout: nothing, even with a P2P badge");
        CellSignalBadge badge(std::nullopt, true, new P2pBadge(u"P"_s, 16), true, false);
        badge.show();
        // A size of zero, so an empty badge takes no room in the row it stands in.
        EXPECT_EQ(badge.sizeHint(), QSize(0, 0));
        EXPECT_FALSE(badge.icon()->isVisible());
        EXPECT_EQ(badge.textWidget(), nullptr);
        EXPECT_FALSE(badge.p2pBadge()->isVisible());
    }
    {
        SCOPED_TRACE("null CSQ, compact layout with a P2P badge: the P2P badge alone");
        CellSignalBadge badge(std::nullopt, false, new P2pBadge(u"P"_s, 16), false, true);
        badge.show();
        // Without bars there are no shadows to make room for, so the whole badge is just the 16 ×
        // 16 of the P2P badge.
        EXPECT_EQ(badge.sizeHint(), QSize(16, 16));
        EXPECT_FALSE(badge.icon()->isVisible());
        EXPECT_EQ(badge.textWidget(), nullptr);
        ASSERT_TRUE(badge.p2pBadge()->isVisible());
        EXPECT_EQ(badge.p2pBadge()->geometry(), QRect(0, 0, 16, 16));
    }
    {
        SCOPED_TRACE("null CSQ, compact layout without a P2P badge: nothing");
        CellSignalBadge badge(std::nullopt, false, nullptr, false, true);
        EXPECT_EQ(badge.sizeHint(), QSize(0, 0));
    }
    {
        SCOPED_TRACE("compact: text, 6 px, P2P badge, 4 px, bars, in one row");
        CellSignalBadge badge(14, false, new P2pBadge(u"W"_s, 16), true, true);
        badge.show();
        // 2 × 14 − 113 = −85.
        EXPECT_EQ(badge.text(), u"-85dBm"_s);
        // The one-row layout uses 0.85, where the same level in the normal layout has 0.82.
        EXPECT_DOUBLE_EQ(badge.contentOpacity(), 0.85);
        ASSERT_NE(badge.textWidget(), nullptr);
        const QRect p2p = badge.p2pBadge()->geometry();
        const int r = CellSignalIcon::kShadowReach;
        const QRect bars = badge.icon()->geometry().marginsRemoved(QMargins(r, r, r, r));
        // QRect::right() is the last column inside, one less than left plus width; without the + 1
        // the gap would come out as 5.
        EXPECT_EQ(bars.left() - (p2p.right() + 1), 4);
        EXPECT_LT(badge.textWidget()->geometry().center().x(), p2p.left());
        EXPECT_EQ(badge.contentRect().left() + badge.contentRect().width(), bars.right() + 1);
        EXPECT_EQ(p2p.center().y(), bars.center().y());
        EXPECT_TRUE(badge.rect().contains(badge.textWidget()->geometry()));
    }
    {
        SCOPED_TRACE("a P2P badge is square for one letter and 1.7 times as wide for more");
        EXPECT_EQ(P2pBadge(u"P"_s, 20).sizeHint(), QSize(20, 20));
        // 20 × 1.7 = 34.
        EXPECT_EQ(P2pBadge(u"4G"_s, 20).sizeHint(), QSize(34, 20));
    }
    {
        SCOPED_TRACE("a P2P badge keeps its real size, type, radius and colour");
        struct Case {
            const char *letter;
            QSizeF size;
            qreal type;
            QColor fill;
        };
        // At height 16 one letter is set at 0.65 × 16 = 10.4 pixels, two at 0.55 × 16 = 8.8 in a
        // width of 1.7 × 16 = 27.2. "X" stands for an unknown letter: it is square like the others
        // but gets the fill of "4G".
        for (const Case &c : {Case{"4G", {27.2, 16}, 8.8, QColor(0xEF, 0x6C, 0x00)},
                              Case{"P", {16, 16}, 10.4, QColor(0x2E, 0x7D, 0x32)},
                              Case{"W", {16, 16}, 10.4, QColor(0x15, 0x65, 0xC0)},
                              Case{"X", {16, 16}, 10.4, QColor(0xEF, 0x6C, 0x00)}}) {
            SCOPED_TRACE(c.letter);
            const P2pBadge badge(QString::fromLatin1(c.letter), 16);
            EXPECT_NEAR(badge.badgeSize().width(), c.size.width(), 1e-9);
            EXPECT_NEAR(badge.badgeSize().height(), c.size.height(), 1e-9);
            EXPECT_NEAR(badge.fontPixelSize(), c.type, 1e-9);
            EXPECT_EQ(badge.cornerRadius(), 8);
            EXPECT_EQ(badge.fill(), c.fill);
            // Rounded up, 27.2 to 28, so the last part of a pixel is not cut off.
            EXPECT_EQ(badge.sizeHint(), QSize(int(std::ceil(c.size.width())), 16));
            // Drawn: the corner outside the circle stays clear, the middle is
            // the fill.
            QImage image(badge.sizeHint(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            // QWidget::render() is not const, hence the cast.
            const_cast<P2pBadge &>(badge).render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
            // Half way down at the left edge, the fill is not covered by the letter. The mask
            // drops the alpha byte.
            EXPECT_EQ(QColor(image.pixel(1, 8)).rgb() & 0xFFFFFF, c.fill.rgb() & 0xFFFFFF);
        }
    }
}

TEST_F(SmallPartsTest, SignalBadgeTextFollowsTheLanguage) {
    QWidget host;
    auto *badge = new CellSignalBadge(21, true, nullptr, false, false, &host);
    host.show();
    EXPECT_EQ(badge->text(), u"传输不畅"_s);
    const int chineseWidth = badge->sizeHint().width();
    L10n::setLanguage(AppLanguage::en);
    L10n::rebuildAll(&host);
    EXPECT_EQ(badge->text(), u"Slow link"_s);
    EXPECT_NE(badge->sizeHint().width(), chineseWidth);
    // The host has no layout, so the badge has to resize itself when its text changes width.
    EXPECT_EQ(badge->size(), badge->sizeHint());
}

// ---- MarqueeText ----------------------------------------------------------------------

TEST_F(SmallPartsTest, MarqueeTimingOfOneCycle) {
    // `cycle` is the distance of one round in pixels, `t` the milliseconds since the round began,
    // `duration` the pause and the scroll together.
    struct Case {
        qreal cycle;
        qint64 t;
        int duration;
        qreal offset;
    };
    const Case cases[] = {
        {148, 0, 6625, 0},                     // 148 px at 32 px/s: 4625 ms, after the 2 s pause
        {148, 2000, 6625, 0},                  // the end of the pause
        {148, 2001, 6625, 148.0 / 4625},       // just after it
        {148, 4312, 6625, 2312.0 / 4625 * 148},  // mid-scroll
        {148, 6625, 6625, 148},                // the second copy stands where the first began
        {100.5, 5141, 5141, 100.5},            // round(3140.6) + 2000
        {100.5, 3570, 5141, 1570.0 / 3141 * 100.5},
        {0, 1000, 2000, 0},                    // nothing to scroll
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cycle);
        SCOPED_TRACE(c.t);
        // The scroll time is rounded first and the offset is then computed with the rounded value,
        // 3141 and not 3140.6. That is why the last moment gives exactly the full 100.5.
        EXPECT_EQ(MarqueeText::cycleDurationMs(c.cycle), c.duration);
        EXPECT_NEAR(MarqueeText::offsetAt(c.cycle, c.t), c.offset, 1e-9);
    }
    // The offset only grows within a cycle.
    qreal last = 0;
    // 6625 is a multiple of 25, so the very end of the cycle is among the points checked.
    for (qint64 t = 0; t <= 6625; t += 25) {
        const qreal now = MarqueeText::offsetAt(148, t);
        EXPECT_GE(now, last) << t;
        last = now;
    }
}

// Follows one marquee through start, small changes, a real change and stopping. restarts() tells
// whether a change threw the running animation back to its beginning.
TEST_F(SmallPartsTest, MarqueeScrollsOnlyWhenTooWideAndRestartsOnlyOnRealChanges) {
    const QFont font = AppTheme::font(14);
    const QString text = u"设备已断开 1 次,正在重新连接云端,请稍候"_s;
    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(text);

    {
        SCOPED_TRACE("a text that fits never animates");
        MarqueeText marquee(text, font, Qt::black);
        // Twenty pixels to spare; a cycle of 0 then means there is nothing to scroll.
        marquee.resize(int(textWidth) + 20, 20);
        marquee.show();
        pumpEvents(50);
        EXPECT_EQ(marquee.cycle(), 0);
        EXPECT_FALSE(marquee.scrolling());
        EXPECT_EQ(marquee.restarts(), 0);
        EXPECT_EQ(marquee.offset(), 0);
    }

    MarqueeText marquee(text, font, Qt::black);
    // A hundred pixels too narrow, so the text has to scroll.
    marquee.resize(int(std::ceil(textWidth)) - 100, 20);
    EXPECT_EQ(marquee.cycle(), 0) << "nothing is measured before the first layout";
    marquee.show();
    // The cycle is known at the layout; the animation starts after the frame.
    EXPECT_DOUBLE_EQ(marquee.cycle(), textWidth + 48);
    // The cycle is the text's width plus a gap of 48, after which the second copy stands in the
    // first one's place. It is known already, but no event has run since the layout, so nothing
    // has started.
    EXPECT_EQ(marquee.restarts(), 0);
    ASSERT_TRUE(waitUntil([&] { return marquee.scrolling(); }, 2000));
    EXPECT_EQ(marquee.restarts(), 1);
    // Still within the pause: not moved yet.
    EXPECT_LT(marquee.elapsedInCycleMs(), 2000);
    EXPECT_EQ(marquee.offset(), 0);

    // A narrower room changes nothing: the cycle is the text's, not the room's.
    marquee.resize(marquee.width() - 7, 20);
    pumpEvents(30);
    EXPECT_EQ(marquee.restarts(), 1);

    // A style whose text is less than half a pixel wider keeps it running.
    QFont spaced = font;
    // The text has 22 characters, so 1/64 pixel each adds about 0.34 in total: measurable, yet
    // below the half pixel that counts as a change.
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.0 / 64);
    const qreal spacedWidth = QFontMetricsF(spaced).horizontalAdvance(text);
    ASSERT_GT(spacedWidth, textWidth) << "the test needs a measurable change";
    ASSERT_LT(spacedWidth - textWidth, 0.5);
    marquee.setTextStyle(spaced, Qt::black);
    pumpEvents(30);
    EXPECT_EQ(marquee.restarts(), 1);
    // The old cycle is kept, although the text is now slightly wider than it was measured.
    EXPECT_DOUBLE_EQ(marquee.cycle(), textWidth + 48);

    // A real change of the text does.
    marquee.setText(text + u"。"_s);
    pumpEvents(30);
    // A whole extra character is far more than half a pixel, so the cycle is measured anew and
    // starts again.
    EXPECT_EQ(marquee.restarts(), 2);
    // Compared with the marquee's own width, because the spaced style is still in use and
    // `textWidth` was measured without it.
    EXPECT_DOUBLE_EQ(marquee.cycle(), marquee.textWidth() + 48);
    EXPECT_TRUE(marquee.scrolling());

    // Room enough again: stopped and back at the start.
    marquee.resize(int(marquee.textWidth()) + 10, 20);
    // The cycle is cleared by the resize itself; the animation is checked after events have run.
    EXPECT_EQ(marquee.cycle(), 0);
    pumpEvents(30);
    EXPECT_FALSE(marquee.scrolling());
    EXPECT_EQ(marquee.offset(), 0);
    EXPECT_EQ(marquee.elapsedInCycleMs(), 0);

    {
        SCOPED_TRACE("a part that is not shown does not animate until it is");
        MarqueeText hidden(text, font, Qt::black);
        hidden.resize(100, 20);
        // Qt holds back resize events of hidden widgets until they are shown, so one is sent by
        // hand to have the text measured.
        QResizeEvent resize(QSize(100, 20), QSize());
        QApplication::sendEvent(&hidden, &resize);
        pumpEvents(30);
        EXPECT_GT(hidden.cycle(), 0);
        EXPECT_FALSE(hidden.scrolling());
        EXPECT_EQ(hidden.restarts(), 0);
        hidden.show();
        ASSERT_TRUE(waitUntil([&] { return hidden.scrolling(); }, 2000));
        hidden.hide();
        EXPECT_FALSE(hidden.scrolling());
        hidden.show();
        // No waiting this time: showing it again resumes the scroll at once and does not count as
        // a restart.
        EXPECT_TRUE(hidden.scrolling());
        EXPECT_EQ(hidden.restarts(), 1) << "shown again, it goes on where it was";
    }
}

// ---- DotBadge and Blink ----------------------------------------------------------------

TEST_F(SmallPartsTest, DotSitsOverTheUpperRightCornerAndIsNotCutOff) {
    const QColor red(0xF2, 0x3B, 0x30);
    QWidget host;
    AppTheme::fillBackground(&host, Qt::white);
    auto *layout = new QHBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *badge = new DotBadge(squareIcon(24, QColor(0x60, 0x66, 0x70)), true, false, 10, red);
    layout->addWidget(badge);
    // The stretch takes the spare width, so the badge keeps its own size.
    layout->addStretch(1);
    host.resize(120, 60);
    host.show();
    pumpEvents();

    const QRect child = badge->child()->geometry();
    const QRectF dot = badge->dotRect();
    EXPECT_EQ(dot.size(), QSizeF(10, 10));
    EXPECT_DOUBLE_EQ(dot.top(), child.top() - 3.0);
    // The child is 24 wide, so the dot spans 18.5 to 28.5 from its left edge. Left plus width is
    // used because QRect::right() would be one short.
    EXPECT_DOUBLE_EQ(dot.right(), child.left() + child.width() + 4.5);
    // The badge keeps room for it on every side.
    EXPECT_TRUE(QRectF(badge->rect()).contains(dot));
    EXPECT_TRUE(badge->rect().contains(badge->dotWidget()->geometry()));
    EXPECT_TRUE(badge->dotWidget()->isVisible());

    const QImage image = drawnOver(*badge, Qt::black);
    const QPointF centre = dot.center();
    // Outside the child, right of it: the dot's colour; above it: the white
    // rim.
    const QPoint outsideRight(int(child.left() + child.width() + 1.2), int(centre.y()));
    // The point lies 1.2 pixels past the child but inside the dot. A child that clipped the dot to
    // its own area would leave the black ground here.
    EXPECT_TRUE(near(image.pixelColor(outsideRight), red, 40)) << describeColor(image.pixelColor(outsideRight));
    // The dot's top row, three pixels above the child, where the rim is.
    const QPoint above(int(centre.x()), child.top() - 3);
    EXPECT_TRUE(near(image.pixelColor(above), Qt::white, 60)) << describeColor(image.pixelColor(above));
    EXPECT_TRUE(near(image.pixelColor(centre.toPoint()), red, 40));

    // Hidden and shown; blinking wraps the dot in a Blink of 0.15 and 600 ms.
    badge->setDot(false, false, red);
    EXPECT_FALSE(badge->dotWidget()->isVisible());
    badge->setDot(true, true, Qt::blue);
    // Asked for afresh after setDot(), because turning blinking on or off changes which widget
    // holds the dot.
    auto *blink = qobject_cast<Blink *>(badge->dotWidget());
    ASSERT_NE(blink, nullptr);
    EXPECT_TRUE(blink->isVisible());
    EXPECT_DOUBLE_EQ(blink->minOpacity(), 0.15);
    EXPECT_EQ(blink->periodMs(), 600);
    EXPECT_TRUE(blink->running());
    EXPECT_EQ(badge->dotColour(), QColor(Qt::blue));
    // The dot starts at half a pixel, so the smallest whole rectangle around its 10 pixels is 11
    // wide.
    EXPECT_EQ(blink->geometry(), badge->dotRect().toAlignedRect());
    badge->setDot(true, false, red);
    EXPECT_EQ(qobject_cast<Blink *>(badge->dotWidget()), nullptr);
}

// The period is the time for one direction, so a full round takes 1200 ms and 1800 ms is the low
// point of the second round. Half way the opacity is (1 + 0.15) / 2 = 0.575.
TEST_F(SmallPartsTest, BlinkFadesForwardAndBackWithoutEnd) {
    struct Case {
        qint64 t;
        qreal opacity;
    };
    // Ease-in-out is symmetric: halfway in time is halfway in opacity.
    const Case cases[] = {{0, 1.0}, {300, 0.575}, {600, 0.15}, {900, 0.575}, {1200, 1.0}, {1800, 0.15}};
    for (const Case &c : cases) EXPECT_NEAR(Blink::opacityAt(c.t, 0.15, 600), c.opacity, 1e-3) << c.t;
    // Slow at the ends, fast in the middle.
    const qreal atStart = Blink::opacityAt(0, 0.15, 600) - Blink::opacityAt(60, 0.15, 600);
    // Both samples cover 60 ms, one at the start and one around the middle at 300 ms, so their
    // differences compare speed directly.
    const qreal inMiddle = Blink::opacityAt(270, 0.15, 600) - Blink::opacityAt(330, 0.15, 600);
    EXPECT_GT(inMiddle, 3 * atStart);
    EXPECT_NEAR(Blink::opacityAt(600, 0.2, 600), 0.2, 1e-9);

    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *blink = new Blink(new QLabel(u"!"_s), 0.2, 600);
    layout->addWidget(blink);
    EXPECT_FALSE(blink->running()) << "nothing runs before the first display";
    EXPECT_EQ(blink->opacity(), 1.0);
    host.show();
    EXPECT_TRUE(blink->running());
    // Waits on real time, as the fade begins slowly and hardly moves in its first frames.
    ASSERT_TRUE(waitUntil([&] { return blink->opacity() < 0.99; }, 2000));
    EXPECT_GE(blink->opacity(), 0.2);
    host.hide();
    // Hiding the window around it is enough to stop the animation; showing it starts it again.
    EXPECT_FALSE(blink->running());
    host.show();
    EXPECT_TRUE(blink->running());
}

// ---- ThrottleBadge ---------------------------------------------------------------------

TEST_F(SmallPartsTest, ThrottleExplanationWithAndWithoutASpeed) {
    EXPECT_EQ(ThrottleBadge::explain(u"128Kbps"_s),
              u"本月流量已用完,网速已降为 128Kbps,下月 1 日自动恢复。用量可在「服务」页查看。"_s);
    // An empty speed selects a sentence of its own instead of leaving a hole where the figure
    // would stand.
    EXPECT_EQ(ThrottleBadge::explain(QString()),
              u"本月流量已用完,网速已降低,下月 1 日自动恢复。用量可在「服务」页查看。"_s);
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(ThrottleBadge::explain(u"128Kbps"_s),
              u"This month's data is used up, so the speed is limited to 128Kbps until the 1st of next month. "
              "You can see the usage on the Service page."_s);
    L10n::setLanguage(AppLanguage::zhHant);
    EXPECT_TRUE(ThrottleBadge::explain(QString()).contains(u"網速已降低"_s));
}

TEST_F(SmallPartsTest, ThrottleBadgeShowsTheSpeedAndExplainsOnATap) {
    {
        SCOPED_TRACE("no speed: the ring alone");
        // Braces, because with parentheses this line would declare a function.
        ThrottleBadge badge{QString()};
        badge.show();
        auto *ring = badge.findChild<QWidget *>(u"throttle-ring"_s);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->size(), QSize(18, 18));
        // Without a speed the label does not exist at all, so the badge is exactly as large as its
        // ring.
        EXPECT_EQ(badge.speedLabel(), nullptr);
        EXPECT_EQ(badge.sizeHint(), QSize(18, 18));
    }
    ThrottleBadge badge(u"1Mbps"_s);
    badge.show();
    auto *ring = badge.findChild<QWidget *>(u"throttle-ring"_s);
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(badge.speedLabel(), nullptr);
    EXPECT_EQ(badge.speedLabel()->text(), u"1Mbps"_s);
    EXPECT_EQ(badge.speedLabel()->geometry().left() - (ring->geometry().right() + 1), 4);
    EXPECT_EQ(badge.accessibleName(), u"已降速"_s);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&badge);
    ASSERT_NE(accessible, nullptr);
    // The badge is a painted widget, so it has to tell assistive tools itself that it acts as a
    // button.
    EXPECT_EQ(accessible->role(), QAccessible::Button);

    int taps = 0;
    QObject::connect(&badge, &ThrottleBadge::tapped, [&] { ++taps; });
    QTest::mouseClick(&badge, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(taps, 1);
    // QPointer turns null when the dialog is deleted, which the last check relies on.
    QPointer<QDialog> dialog = badge.explainDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), u"已降速"_s);
    auto *text = dialog->findChild<QLabel *>(u"dialogText"_s);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), ThrottleBadge::explain(u"1Mbps"_s));
    // One answer: "知道了".
    QList<QPushButton *> answers;
    // Only buttons that would show with the dialog count as answers; hidden ones are passed over.
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        if (button->isVisibleTo(dialog)) answers << button;
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers.first()->text(), u"知道了"_s);

    for (AppLanguage language : kSmallPartsLanguages) {
        L10n::setLanguage(language);
        L10n::rebuildAll(&badge);
        const auto image = renderScreen(*dialog, u"throttle_explain_dialog"_s, language, dialog->size());
        ASSERT_TRUE(image.has_value());
        // The wrapped text may need no more height than the label has, or its last line would be
        // cut off. English and Chinese wrap differently, so this is checked per language.
        EXPECT_LE(text->heightForWidth(text->width()), text->height());
    }
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(dialog);

    // A second tap while it is open opens no second one.
    QTest::mouseClick(&badge, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(badge.explainDialog(), dialog.data());
    QTest::mouseClick(answers.first(), Qt::LeftButton);
    // Lets a deferred deletion take place before the pointer is looked at.
    pumpEvents(20);
    EXPECT_TRUE(dialog.isNull()) << "closing it removes it";
}

TEST_F(SmallPartsTest, ThrottleExplanationOutlivesTheBadge) {
    // A device card is rebuilt, badge included, whenever its summary changes;
    // an explanation being read must not vanish with it.
    QWidget window;
    window.resize(360, 200);
    auto *row = new QHBoxLayout(&window);
    QPointer<ThrottleBadge> badge = new ThrottleBadge(u"512Kbps"_s, &window);
    row->addWidget(badge);
    window.show();
    QTest::mouseClick(badge, Qt::LeftButton, {}, QPoint(5, 5));
    QPointer<QDialog> dialog = badge->explainDialog();
    ASSERT_NE(dialog, nullptr);
    // The dialog belongs to the window around the badge. As a child of the badge it would be
    // deleted along with it.
    EXPECT_EQ(dialog->parentWidget(), &window);

    delete badge.data();
    pumpEvents(20);
    ASSERT_FALSE(dialog.isNull()) << "the explanation stays while it is read";
    EXPECT_TRUE(dialog->isVisible());
    auto *text = dialog->findChild<QLabel *>(u"dialogText"_s);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), ThrottleBadge::explain(u"512Kbps"_s));
    auto *ok = dialog->findChild<QPushButton *>(u"okButton"_s);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), u"知道了"_s);
    // The button must work although the badge that opened the dialog is gone.
    QTest::mouseClick(ok, Qt::LeftButton);
    pumpEvents(20);
    EXPECT_TRUE(dialog.isNull()) << "\"知道了\" closes and removes it";
}

// ---- The sample sheet --------------------------------------------------------------------

namespace {

// Every part on one panel, over the given background.
QWidget *samplePanel(QColor background, QColor ink) {
    // Has no parent; the layout of the sheet takes it over.
    auto *panel = new QWidget;
    AppTheme::fillBackground(panel, background);
    auto *grid = new QGridLayout(panel);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    // The next free row. Each block uses it and moves it on, so blocks can be added or reordered
    // without renumbering.
    int row = 0;

    auto *bars = new QHBoxLayout;
    bars->setSpacing(12);
    // One value for each level from 0 to 5, in that order.
    for (int csq : {99, 5, 15, 18, 21, 28}) bars->addWidget(new CellSignalBadge(csq, false), 0, Qt::AlignTop);
    // The same level 4 with a poor link, first as a label and then as its value in orange,
    // followed by the best value in white.
    bars->addWidget(new CellSignalBadge(21, true), 0, Qt::AlignTop);
    bars->addWidget(new CellSignalBadge(21, true, nullptr, true), 0, Qt::AlignTop);
    bars->addWidget(new CellSignalBadge(31, false, nullptr, true), 0, Qt::AlignTop);
    bars->addStretch(1);
    grid->addLayout(bars, row++, 0);

    auto *compact = new QHBoxLayout;
    compact->setSpacing(12);
    compact->addWidget(new CellSignalBadge(15, false, new P2pBadge(u"P"_s, 16), false, true));
    compact->addWidget(new CellSignalBadge(21, true, new P2pBadge(u"W"_s, 16), false, true));
    compact->addWidget(new CellSignalBadge(26, false, new P2pBadge(u"4G"_s, 16), true, true));
    // No signal value at all: the P2P badge stands alone.
    compact->addWidget(new CellSignalBadge(std::nullopt, false, new P2pBadge(u"P"_s, 16), false, true));
    compact->addStretch(1);
    grid->addLayout(compact, row++, 0);

    auto *dots = new QHBoxLayout;
    dots->setSpacing(16);
    // The dot steady, blinking, absent, and in a given size and colour.
    dots->addWidget(new DotBadge(squareIcon(24, QColor(0x8A, 0x93, 0x9E)), true, false));
    dots->addWidget(new DotBadge(squareIcon(24, QColor(0x8A, 0x93, 0x9E)), true, true));
    dots->addWidget(new DotBadge(squareIcon(24, QColor(0x8A, 0x93, 0x9E)), false, false));
    dots->addWidget(new DotBadge(squareIcon(24, QColor(0x8A, 0x93, 0x9E)), true, false, 10, QColor(0x2E, 0xB8, 0x5C)));
    auto *alert = new QLabel(u"!"_s);
    alert->setFont(AppTheme::font(18, QFont::Bold));
    alert->setStyleSheet(u"color: #F23B30;"_s);
    dots->addWidget(new Blink(alert, 0.2, 600));
    dots->addSpacing(16);
    dots->addWidget(new NewPill(u"新"_s));
    auto *entry = new TranslatedLabel(u"新设备密码"_s);
    entry->setFont(AppTheme::font(AppTheme::kTextBody));
    entry->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(ink)));
    dots->addWidget(entry);
    dots->addStretch(1);
    grid->addLayout(dots, row++, 0);

    auto *throttles = new QHBoxLayout;
    throttles->setSpacing(16);
    throttles->addWidget(new ThrottleBadge(QString()));
    throttles->addWidget(new ThrottleBadge(u"128Kbps"_s));
    throttles->addWidget(new ThrottleBadge(u"1Mbps"_s));
    throttles->addStretch(1);
    grid->addLayout(throttles, row++, 0);

    const QFont font = AppTheme::font(AppTheme::kTextSmall);
    // The label is optional and read without a check: 17 is level 3, which has one. A value of
    // level 4 or 5 would have none.
    auto *fits = new MarqueeText(*cellSignalShortLabel(17), font, ink);
    grid->addWidget(fits, row++, 0);
    auto *scrolls = new MarqueeText(ThrottleBadge::explain(u"128Kbps"_s), font, ink);
    // Far narrower than the sentence, so this marquee scrolls while the one above stands still.
    scrolls->setFixedWidth(300);
    grid->addWidget(scrolls, row++, 0);
    // A marquee shows the text it is given: its owner gives it again in the
    // new language.
    QObject::connect(&L10n::notifier(), &L10nNotifier::languageChanged, panel, [fits, scrolls] {
        // The panel is the connection's context and also holds both marquees, so the connection
        // ends together with the widgets it uses.
        fits->setText(*cellSignalShortLabel(17));
        scrolls->setText(ThrottleBadge::explain(u"128Kbps"_s));
    });
    // `row` now names the empty row after the last part; it takes the spare height and keeps the
    // parts together at the top.
    grid->setRowStretch(row, 1);
    return panel;
}

}  // namespace

// Shows both panels in one picture per language, dark above light, since several parts are drawn
// over video as well as over a page.
TEST_F(SmallPartsTest, SampleSheetInEveryLanguage) {
    QWidget sheet;
    auto *layout = new QVBoxLayout(&sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(samplePanel(QColor(0x16, 0x1A, 0x1F), Qt::white));
    layout->addWidget(samplePanel(AppTheme::background(), AppTheme::textPrimary()));
    for (AppLanguage language : kSmallPartsLanguages) {
        const auto image = renderScreen(sheet, u"small_parts"_s, language, QSize(900, 620));
        ASSERT_TRUE(image.has_value());
        // No part grows past what its row gives it.
        for (auto *badge : sheet.findChildren<CellSignalBadge *>()) {
            if (!badge->isVisible()) continue;
            // A badge narrower than its hint would cut its text or shadows, most likely in the
            // language with the longest words.
            EXPECT_GE(badge->width(), badge->sizeHint().width()) << badge->text().value_or(QString()).toStdString();
        }
        for (auto *pill : sheet.findChildren<NewPill *>()) {
            // A QRawFont does not fall back to other fonts, so this tells whether the pill's own
            // font has the character.
            const QRawFont raw = QRawFont::fromFont(pill->font());
            for (QChar c : pill->text()) EXPECT_TRUE(raw.supportsCharacter(c));
        }
    }
}
