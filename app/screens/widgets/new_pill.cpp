#include "screens/widgets/new_pill.h"

#include "core/l10n.h"
#include "screens/widgets/app_theme.h"

#include <QEvent>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

NewPill::NewPill(QString text, QWidget *parent) : QLabel(parent), _source(std::move(text)) {
    setObjectName(u"newPill"_s);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
    retranslate();
}

void NewPill::retranslate() {
    const int fontPixels = 11;
    setFont(AppTheme::font(fontPixels, QFont::Bold));
    // The pill's margin is outside its red box: the space after it.
    setStyleSheet(u"QLabel#newPill { color: white; background: #F23B30; border-radius: 4px;"
                  " padding: 0px 5px; margin: 0px %1px 0px 0px; }"_s.arg(kSpaceAfter));
    setText(::tr(_source));
    // One line 1.25 times the font size high, and 1 pixel above and below.
    const int line = int(std::lround(fontPixels * 1.25));
    setFixedHeight(line + 2);
    const int textWidth = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    setFixedWidth(textWidth + 2 * 5 + kSpaceAfter);
}

void NewPill::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QLabel::changeEvent(event);
}
