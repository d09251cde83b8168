/*
 * Gives the widgets their shared colours, fonts and button styles, and holds a label that
 * translates itself. Colours come from ThemeValues, and fonts also depend on the current language,
 * so a widget that got its font here needs it set again after a language change. TranslatedLabel
 * keeps its source text and arguments and builds the shown text from them anew.
 */
#include "screens/widgets/app_theme.h"

#include <QDialog>
#include <QLayout>

#include "core/l10n.h"
#include "screens/widgets/theme_values.h"

#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

QColor AppTheme::accent() { return QColor(ThemeValues::kAccent); }
QColor AppTheme::accentPressed() { return QColor(ThemeValues::kAccentPressed); }
QColor AppTheme::accentDisabled() { return QColor(ThemeValues::kAccentDisabled); }
QColor AppTheme::textPrimary() { return QColor(ThemeValues::kTextPrimary); }
QColor AppTheme::textBody() { return QColor(ThemeValues::kTextBody); }
QColor AppTheme::textSecondary() { return QColor(ThemeValues::kTextSecondary); }
QColor AppTheme::textMuted() { return QColor(ThemeValues::kTextMuted); }
QColor AppTheme::background() { return QColor(ThemeValues::kBackground); }
QColor AppTheme::surface() { return QColor(ThemeValues::kSurface); }
QColor AppTheme::divider() { return QColor(ThemeValues::kDivider); }
QColor AppTheme::danger() { return QColor(ThemeValues::kDanger); }

QStringList AppTheme::fontFamilies() { return ThemeValues::fontFamilies(L10n::current()); }

QFont AppTheme::font(int pixelSize, QFont::Weight weight) { return ThemeValues::font(pixelSize, weight, L10n::current()); }

QIcon AppTheme::tintedIcon(const QIcon &icon, const QColor &colour, int size) {
    QIcon out;
    for (const int scale : {1, 2}) {
        // An icon may have nothing to give; that scale is then left out, and the result can be an
        // icon without pixmaps.
        QPixmap pixmap = icon.pixmap(QSize(size, size) * scale);
        if (pixmap.isNull()) continue;
        // With a ratio of 1 the painter's coordinates are the pixmap's own pixels, so its rect is
        // exactly the area to fill.
        pixmap.setDevicePixelRatio(1);
        QPainter painter(&pixmap);
        // SourceIn keeps the alpha already in the pixmap and replaces its colour, so the icon's
        // shape and soft edges survive.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
        painter.end();
        // Marks the larger pixmap as the high-density one: for size 24 the 48-pixel version still
        // counts as 24 wide.
        pixmap.setDevicePixelRatio(scale);
        out.addPixmap(pixmap);
    }
    return out;
}

QString AppTheme::css(const QColor &colour) {
    // Opaque red becomes "#ff0000"; with alpha 128 it becomes "rgba(255,0,0,128)".
    if (colour.alpha() == 255) return colour.name(QColor::HexRgb);
    return u"rgba(%1,%2,%3,%4)"_s.arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(colour.alpha());
}

void AppTheme::stylePrimaryButton(QPushButton *button, int height) {
    button->setFixedHeight(height);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(font(16, QFont::DemiBold));
    // Half the height makes the ends full half-circles: 40 gives a radius of 20.
    const int radius = height / 2;
    // The border is always there, in the colour of the fill, so focus only recolours it and the
    // text does not shift. The focus rule stands last because the later of two equally specific
    // rules wins.
    button->setStyleSheet(u"QPushButton { background: %1; color: white; border: 2px solid %1; border-radius: %2px;"
                          " padding: 0 %3px; }"
                          "QPushButton:hover { background: %4; border-color: %4; }"
                          "QPushButton:pressed { background: %4; border-color: %4; }"
                          "QPushButton:disabled { background: %5; border-color: %5; }"
                          "QPushButton:focus { border-color: %6; }"_s
                              .arg(css(accent()))
                              .arg(radius)
                              .arg(kSpaceXl)
                              .arg(css(accentPressed()))
                              .arg(css(accentDisabled()))
                              .arg(css(accentPressed())));
}

void AppTheme::styleTextButton(QPushButton *button) {
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(font(kTextBody));
    button->setMinimumHeight(36);
    button->setStyleSheet(u"QPushButton { background: transparent; color: %1; border: 1px solid transparent;"
                          " border-radius: 8px; padding: 4px 16px; }"
                          "QPushButton:hover { color: %2; }"
                          "QPushButton:pressed { background: %3; }"
                          "QPushButton:focus { background: %4; color: %2; }"_s
                              .arg(css(textSecondary()))
                              .arg(css(textPrimary()))
                              .arg(css(divider()))
                              .arg(css(background())));
}

void AppTheme::fillBackground(QWidget *widget, const QColor &colour) {
    // Without this a plain child widget does not paint the Window colour of its palette.
    widget->setAutoFillBackground(true);
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, colour);
    widget->setPalette(p);
}

void AppTheme::setTextColour(QLabel *label, const QColor &colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

// Fixes the width, then the height its content needs at that width. The dialog must already have a
// layout.
void AppTheme::fitDialogHeight(QDialog *dialog, int width) {
    dialog->setFixedWidth(width);
    // Size hints are cached in widgets and nested layouts. They are dropped here, or the height
    // could still be that of earlier texts.
    for (QWidget *w : dialog->findChildren<QWidget *>()) w->updateGeometry();
    for (QLayout *l : dialog->findChildren<QLayout *>()) l->invalidate();
    QLayout *layout = dialog->layout();
    layout->invalidate();
    // Wrapped text makes the height depend on the width; a layout without such content uses the
    // plain size hint.
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : dialog->sizeHint().height();
    // Never below the minimum hint: a measured 180 against a minimum of 200 gives 200.
    dialog->setFixedHeight(std::max(height, dialog->minimumSizeHint().height()));
}

TranslatedLabel::TranslatedLabel(QString source, QVariantList args, QWidget *parent)
    : QLabel(parent), _source(std::move(source)), _args(std::move(args)) {
    // The arguments may be names and codes from outside.
    setTextFormat(Qt::PlainText);
    retranslate();
}

// Replaces text and arguments together. A text set with setText() instead would be lost at the
// next language change.
void TranslatedLabel::setSource(QString source, QVariantList args) {
    _source = std::move(source);
    _args = std::move(args);
    retranslate();
}

// Without arguments the translation is shown as it is; trf() is used only when there are values to
// fill in.
void TranslatedLabel::retranslate() { setText(_args.isEmpty() ? ::tr(_source) : trf(_source, _args)); }

void TranslatedLabel::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QLabel::changeEvent(event);
}
