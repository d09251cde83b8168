#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QVariantList>
#include <QString>
#include <QStringList>

class QDialog;
class QPushButton;
class QWidget;

// The look every screen shares: colours, fonts, spacing and the two button
// styles. Screens take their values from here rather than spelling their own,
// so the application keeps one face.
class AppTheme final {
public:
    AppTheme() = delete;

    // Colours.
    static QColor accent();         // orange: primary buttons, links, ticks
    static QColor accentPressed();  // the accent while pressed
    static QColor accentDisabled();
    static QColor textPrimary();    // near black: titles, body text
    static QColor textBody();       // dark grey: running text of documents
    static QColor textSecondary();  // grey: values, hints, small print
    static QColor textMuted();      // light grey: disabled text, chevrons
    static QColor background();     // pale page background behind cards
    static QColor surface();        // white: cards, bars, rows
    static QColor divider();        // thin lines between rows
    static QColor danger();         // red: errors, destructive actions

    // Spacing in logical pixels.
    static constexpr int kSpaceXs = 4;
    static constexpr int kSpaceS = 8;
    static constexpr int kSpaceM = 12;
    static constexpr int kSpaceL = 16;
    static constexpr int kSpaceXl = 24;
    static constexpr int kCardRadius = 16;
    static constexpr int kButtonHeight = 46;
    static constexpr int kTopBarHeight = 52;
    // Body text wider than this is hard to read: documents and cards keep
    // their text column within it.
    static constexpr int kReadableWidth = 720;

    // Text sizes in logical pixels.
    static constexpr int kTextSmall = 13;
    static constexpr int kTextBody = 15;
    static constexpr int kTextTitle = 17;
    static constexpr int kTextLarge = 22;

    // Font families in order of preference. A CJK-capable family comes first
    // (Traditional glyph forms while the interface is in Traditional Chinese)
    // so no Chinese text falls back to boxes; Latin text looks right in it too.
    static QStringList fontFamilies();
    // A font of those families at `pixelSize`, with the given weight.
    static QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

    // "#rrggbb" / "rgba(...)" for style sheets.
    static QString css(const QColor &colour);

    // Orange button with stadium ends, `height` high (the layout decides its
    // width; the agreement screen gives it the whole card).
    static void stylePrimaryButton(QPushButton *button, int height = kButtonHeight);
    // Flat grey text button.
    static void styleTextButton(QPushButton *button);

    // `icon` drawn in one colour at `size` (and twice that for dense
    // screens): the style's own icons are dark, which a dark screen hides.
    static QIcon tintedIcon(const QIcon &icon, const QColor &colour, int size);
    // Fills the widget's background with `colour` (pages, bars, cards).
    static void fillBackground(QWidget *widget, const QColor &colour);
    // Sets the colour a label's text is drawn in.
    static void setTextColour(QLabel *label, const QColor &colour);
    // Fixes a dialog to `width` and to the height its wrapped texts need at
    // that width, measured afresh (texts may have changed in this same pass,
    // before the layouts' caches heard of it).
    static void fitDialogHeight(QDialog *dialog, int width);
};

// A label that shows a Simplified Chinese source text (through tr, or trf
// when it has arguments) in the current language, and again after every
// language change.
class TranslatedLabel : public QLabel {
    Q_OBJECT
public:
    TranslatedLabel(QString source, QVariantList args = {}, QWidget *parent = nullptr);
    void setSource(QString source, QVariantList args = {});
    const QString &source() const { return _source; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QString _source;
    QVariantList _args;
};
