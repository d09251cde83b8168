/*
 * Holds a rich-text QLabel subclass to the behaviour of QLabel and to bounds measured from the
 * font. The first test dresses a plain label and the subclass alike and compares their heights
 * over several widths, so no pixel number is written down. The other two look at the subclass
 * alone: its hints after the text, font or maximum width change, and its minimum width against
 * measured words. The order of the setters matters there, because heights are asked for before
 * each change and a stale answer would show.
 */
#include "screens/widgets/app_theme.h"
#include "screens/widgets/wrapped_rich_label.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>

using namespace Qt::Literals::StringLiterals;

namespace {

// Running text with links, a table of numbered points and long Latin words,
// as the agreement screen shows.
QString pageOfText() {
    const QString para = u"<p style=\"margin:0; line-height:150%;\">"_s;
    QString html = u"<div>"_s + para + u"欢迎使用!在使用前,请您仔细阅读并充分理解<a href=\"terms\">《用户协议》</a>和"_s +
                   u"<a href=\"privacy\">《隐私政策》</a>。Internationalisation matters.</p>"_s +
                   u"<table cellspacing=\"0\" cellpadding=\"0\" style=\"margin-top:6px;\">"_s;
    for (int n = 1; n <= 4; ++n) {
        html += u"<tr><td style=\"padding:2px 6px 4px 0;\">"_s + para + QString::number(n) +
                u".</p></td><td style=\"padding:2px 0 4px 0;\">"_s + para +
                u"为向您提供服务,我们会按照法律法规的要求收集和使用必要的信息,并保护您的隐私安全。"_s + u"</p></td></tr>"_s;
    }
    return html + u"</table></div>"_s;
}

void dressAlike(QLabel &label, const QString &text) {
    label.setWordWrap(true);
    label.setTextFormat(Qt::RichText);
    label.setFont(AppTheme::font(14));
    label.setText(text);
}

}  // namespace

TEST(WrappedRichLabelTest, HeightForEveryWidthIsQLabelsOwn) {
    struct Case {
        QString name;
        QString text;
        QMargins contents;
        int margin;
        int indent;
    };
    // An indent of -1 is QLabel's own default, which leaves the label to work it out. The second
    // case sets four different contents margins, so a mixed-up side changes the height.
    const Case cases[] = {
        {u"page"_s, pageOfText(), {}, 0, -1},
        {u"page with margins"_s, pageOfText(), {3, 5, 7, 2}, 4, 10},
        {u"short"_s, u"<b>同意</b> and continue"_s, {}, 0, -1},
        {u"empty"_s, QString(), {}, 0, -1},
    };
    for (const Case &c : cases) {
        QLabel plain;
        WrappedRichLabel ours;
        // The cast gives both pointers one type, which the braced list needs.
        for (QLabel *label : {&plain, static_cast<QLabel *>(&ours)}) {
            dressAlike(*label, c.text);
            label->setContentsMargins(c.contents);
            label->setMargin(c.margin);
            label->setIndent(c.indent);
        }
        for (int width : {60, 120, 200, 356, 364, 560, 1200}) {
            EXPECT_EQ(ours.heightForWidth(width), plain.heightForWidth(width)) << c.name.toStdString() << " at " << width;
        }
        // Asked again, in another order: the kept answers are the same.
        for (int width : {1200, 364, 60}) {
            EXPECT_EQ(ours.heightForWidth(width), plain.heightForWidth(width)) << c.name.toStdString() << " again at " << width;
        }
    }
}

TEST(WrappedRichLabelTest, HintsFollowTheTextTheFontAndTheMaximumWidth) {
    WrappedRichLabel label;
    dressAlike(label, pageOfText());
    // The text must be long enough to fill 80 letters, or the hint would come out narrower than
    // this.
    const int letters80 = QFontMetrics(label.font()).horizontalAdvance(u'x') * 80;
    EXPECT_EQ(label.sizeHint().width(), letters80);
    EXPECT_EQ(label.sizeHint().height(), label.heightForWidth(letters80));

    label.setMaximumWidth(300);
    // The maximum takes the place of the 80 letters, and the height must belong to the new width
    // of 300.
    EXPECT_EQ(label.sizeHint(), QSize(300, label.heightForWidth(300)));

    const int before = label.heightForWidth(300);
    // The height at 300 has just been asked for, so an answer kept from the old text would fail
    // here.
    label.setText(pageOfText() + pageOfText());
    EXPECT_GT(label.heightForWidth(300), before) << "a longer text is taller";

    // Measured after the text change, so that the font is the only difference in the next
    // comparison.
    const int smallFont = label.heightForWidth(300);
    label.setFont(AppTheme::font(20));
    EXPECT_GT(label.heightForWidth(300), smallFont) << "a larger font is taller";
}

TEST(WrappedRichLabelTest, MinimumWidthHoldsTheWidestWordAndNoMore) {
    WrappedRichLabel label;
    dressAlike(label, u"a <i>supercalifragilistic</i> word among short ones, 和一些中文"_s);
    const QFontMetrics metrics(label.font());
    const int word = metrics.horizontalAdvance(u"supercalifragilistic"_s);
    EXPECT_GE(label.minimumSizeHint().width(), word);
    // The upper bound adds a space and a second word: a hint that failed to break at the space
    // would reach it.
    EXPECT_LT(label.minimumSizeHint().width(), metrics.horizontalAdvance(u"supercalifragilistic word"_s));
    EXPECT_LE(label.minimumSizeHint().height(), label.sizeHint().height());

    // Text of characters that may each start a line can be as narrow as one.
    dressAlike(label, u"欢迎使用在使用前请您仔细阅读并充分理解"_s);
    // The metrics still fit, because dressAlike sets the same font again.
    EXPECT_LE(label.minimumSizeHint().width(), metrics.horizontalAdvance(u"欢迎"_s));
}
