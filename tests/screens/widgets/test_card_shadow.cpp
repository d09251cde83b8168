/*
 * Checks the painted shadow of a card pixel by pixel, by grabbing widgets into images and
 * comparing colours. The same small page is built twice, once with CardShadow and once with Qt's
 * drop shadow effect, and the two must look nearly alike. Further tests move and hide the card and
 * look for traces left behind, and put a card on a parent that paints its whole area itself. The
 * sampled points follow from the card geometry, so changing one means changing the other.
 */
#include "screens/widgets/app_theme.h"
#include "screens/widgets/card_shadow.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kPage(0xF4, 0xF5, 0xF7);
const QColor kShade(0x1F, 0x23, 0x29, 36);

// A page with one white card on it, as the sign-in screens lay them out.
struct Page {
    QWidget page;
    // Owned by the page as its child, so there is nothing to delete.
    QFrame *card;
    explicit Page(bool qtEffect) {
        page.resize(320, 300);
        AppTheme::fillBackground(&page, kPage);
        card = new QFrame(&page);
        card->setObjectName(u"card"_s);
        // The selector names the object, so the style reaches this frame and not child widgets.
        card->setStyleSheet(u"QFrame#card { background: white; border-radius: %1px; }"_s.arg(AppTheme::kCardRadius));
        // The card covers y 60 to 179, so the first row below it is 180. The tests write this as
        // 60 + 120.
        card->setGeometry(80, 60, 160, 120);
        if (qtEffect) {
            auto *effect = new QGraphicsDropShadowEffect(card);
            effect->setBlurRadius(28);
            effect->setOffset(0, 6);
            effect->setColor(kShade);
            card->setGraphicsEffect(effect);
        } else {
            // Same blur, offset and colour as in the other branch; the comparison means nothing
            // unless both stay equal.
            CardShadow::attach(card, {AppTheme::kCardRadius, 28, 6, kShade});
        }
    }
    QImage drawn() { return page.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// The largest difference of the three channels. The page colour against white gives 11, 10 and 8,
// so the result is 11.
int difference(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// A page whose own painting covers everything, as a dialog's scrim does.
class Scrim : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor(0x14, 0x17, 0x1C)); }
};

}  // namespace

TEST(CardShadowTest, LooksLikeQtsDropShadowEffect) {
    Page ours(false);
    Page qt(true);
    const QImage a = ours.drawn();
    const QImage b = qt.drawn();
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    QPoint at;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const int d = difference(a.pixelColor(x, y), b.pixelColor(x, y));
            // Strictly greater, so the first of several equally bad pixels is the one reported.
            if (d > worst) worst = d, at = QPoint(x, y);
        }
    }
    EXPECT_LE(worst, 4) << "at " << at.x() << "," << at.y();
    // And there is a shadow: below the card, darker than the page, fading out.
    const QColor near = a.pixelColor(160, 60 + 120 + 4);
    // 30 pixels below the card against 4 for the near point. It only has to be closer to the page
    // colour, not equal to it, as the shadow may still reach there.
    const QColor far = a.pixelColor(160, 60 + 120 + 30);
    EXPECT_GT(difference(near, kPage), 4);
    EXPECT_LT(difference(far, kPage), difference(near, kPage));
    EXPECT_EQ(a.pixelColor(5, 5), kPage);
    EXPECT_EQ(a.pixelColor(160, 120), QColor(Qt::white));
}

TEST(CardShadowTest, FollowsTheCardAndGoesWhenItHides) {
    Page page(false);
    page.page.show();
    const QPoint below(160, 60 + 120 + 4);
    ASSERT_GT(difference(page.drawn().pixelColor(below), kPage), 4);

    page.card->move(80, 150);
    QImage moved = page.drawn();
    // This point is 4 pixels above the card's old top edge and 94 above the new one, so a leftover
    // shadow would show here.
    EXPECT_EQ(moved.pixelColor(160, 56), kPage) << "nothing is left where the card was";
    EXPECT_GT(difference(moved.pixelColor(160, 150 + 120 + 4), kPage), 4);

    page.card->hide();
    const QImage hidden = page.drawn();
    EXPECT_EQ(hidden.pixelColor(160, 150 + 120 + 4), kPage);
}

TEST(CardShadowTest, LiesOnWhatTheParentPaintsItself) {
    Scrim scrim;
    scrim.resize(300, 300);
    auto *card = new QFrame(&scrim);
    card->setGeometry(70, 70, 160, 120);
    card->setAutoFillBackground(true);
    // Black at alpha 60 over a red value of 20 gives about 15 at full strength, so the check asks
    // only for darker, not for an amount.
    CardShadow::attach(card, {AppTheme::kCardRadius, 32, 8, QColor(0, 0, 0, 60)});
    const QImage drawn = scrim.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor plain = drawn.pixelColor(5, 5);
    EXPECT_EQ(plain, QColor(0x14, 0x17, 0x1C));
    const QColor under = drawn.pixelColor(150, 70 + 120 + 4);
    EXPECT_LT(under.red(), plain.red()) << "the shadow darkens the scrim below the card";
}
