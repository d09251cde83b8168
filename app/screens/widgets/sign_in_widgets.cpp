/*
 * Builds the pieces of a sign-in screen: drawn icons, a text input with caption and note, a short
 * message line and a modal card laid over a host widget. Texts are kept as FieldText and read
 * again on a language change. The message line and the dialog sit directly on a host and follow
 * its size through event filters. They also look each other up among the host's direct children:
 * the line keeps clear of an open dialog's card, while the dialog raises a visible line above
 * itself and leaves room for it below the card.
 */
#include "screens/widgets/sign_in_widgets.h"

#include "core/app_clock.h"
#include "core/l10n.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/card_shadow.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// ---- icons ------------------------------------------------------------------------

namespace {

// Strokes the icon in design units and leaves scaling to the painter, so the caller must set its
// scale first. The pen width of 1.8 is in those units too and grows with the icon.
void drawIcon(QPainter &p, SignInIcon kind, const QColor &colour) {
    // Drawn on a 24 by 24 design square.
    QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case SignInIcon::personAdd: {
        p.drawEllipse(QPointF(9.5, 8), 3.6, 3.6);
        QPainterPath body;
        body.moveTo(2.5, 20);
        body.cubicTo(2.8, 15.2, 6, 13.6, 9.5, 13.6);
        body.cubicTo(13, 13.6, 16.2, 15.2, 16.5, 20);
        p.drawPath(body);
        p.drawLine(QPointF(19.5, 7), QPointF(19.5, 13));
        p.drawLine(QPointF(16.5, 10), QPointF(22.5, 10));
        break;
    }
    case SignInIcon::hotspot: {
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 12), 1.8, 1.8);
        p.setBrush(Qt::NoBrush);
        const QRectF inner(6.5, 6.5, 11, 11);
        const QRectF outer(2.5, 2.5, 19, 19);
        // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The first
        // arc runs from 135 to 225 degrees, the left side, and the second from -45 to 45, the
        // right side.
        for (const QRectF &r : {inner, outer}) {
            p.drawArc(r, 135 * 16, 90 * 16);
            p.drawArc(r, -45 * 16, 90 * 16);
        }
        break;
    }
    case SignInIcon::qrScan: {
        // The frame's corners lie at a and b, and each arm is l long: the top left one runs from
        // (3, 8.5) through (3, 3) to (8.5, 3).
        const qreal a = 3, b = 21, l = 5.5;
        p.drawPolyline(QPolygonF({QPointF(a, a + l), QPointF(a, a), QPointF(a + l, a)}));
        p.drawPolyline(QPolygonF({QPointF(b - l, a), QPointF(b, a), QPointF(b, a + l)}));
        p.drawPolyline(QPolygonF({QPointF(a, b - l), QPointF(a, b), QPointF(a + l, b)}));
        p.drawPolyline(QPolygonF({QPointF(b - l, b), QPointF(b, b), QPointF(b, b - l)}));
        p.drawRect(QRectF(8, 8, 3, 3));
        p.drawRect(QRectF(13, 8, 3, 3));
        p.drawRect(QRectF(8, 13, 3, 3));
        p.drawLine(QPointF(14.5, 13.5), QPointF(14.5, 16));
        break;
    }
    case SignInIcon::family: {
        p.drawEllipse(QPointF(8, 7.5), 3, 3);
        p.drawEllipse(QPointF(16.5, 9), 2.5, 2.5);
        QPainterPath big;
        big.moveTo(2.5, 20);
        big.cubicTo(2.7, 15.5, 5, 13.3, 8, 13.3);
        big.cubicTo(11, 13.3, 13.3, 15.5, 13.5, 20);
        p.drawPath(big);
        QPainterPath small;
        small.moveTo(14.6, 14.2);
        small.cubicTo(15.2, 14, 15.8, 13.9, 16.5, 13.9);
        small.cubicTo(19.2, 13.9, 21.3, 15.8, 21.5, 20);
        p.drawPath(small);
        break;
    }
    }
}

}  // namespace

// Draws the icon at one and two device pixels per logical pixel, so QIcon has a sharp pixmap for
// both kinds of screen. Each ratio also gets a faded copy for disabled buttons.
QIcon signInIcon(SignInIcon kind, const QColor &colour, int side) {
    QIcon icon;
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(side, side) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // With the device pixel ratio set, the painter works in logical pixels, so one scale
        // serves both ratios. A side of 22 gives about 0.917 per design unit, and the 44 pixel
        // pixmap doubles that by itself.
        p.scale(side / 24.0, side / 24.0);
        drawIcon(p, kind, colour);
        // The painter has to be finished before its pixmap is copied into the icon and used as the
        // source of the faded one.
        p.end();
        icon.addPixmap(pixmap, QIcon::Normal);
        QPixmap faded(pixmap.size());
        faded.setDevicePixelRatio(ratio);
        faded.fill(Qt::transparent);
        QPainter f(&faded);
        f.setOpacity(0.4);
        f.drawPixmap(0, 0, pixmap);
        f.end();
        icon.addPixmap(faded, QIcon::Disabled);
    }
    return icon;
}

void styleDialogTitle(QLabel *title) {
    title->setWordWrap(true);
    title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    QPalette p = title->palette();
    p.setColor(QPalette::WindowText, AppTheme::textPrimary());
    title->setPalette(p);
}

// Sets the colour through the palette's WindowText role, which QLabel draws its text with, and
// leaves the label's other palette roles as they were.
void styleNoteText(QLabel *label, const QColor &colour, int pixelSize) {
    label->setWordWrap(true);
    label->setFont(AppTheme::font(pixelSize));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

// ---- LabeledTextField -------------------------------------------------------------

LabeledTextField::LabeledTextField(FieldText label, FieldBorder border, QWidget *parent)
    : QWidget(parent),
      _label(std::move(label)),
      _border(border),
      _caption(new QLabel(this)),
      _edit(new QLineEdit(this)),
      _note(new FieldNoteLabel(this)) {
    _caption->setBuddy(_edit);
    styleFieldCaption(_caption);
    _edit->setMinimumWidth(160);
    // The layout moves and sizes the input after this constructor; the filter lets the trailing
    // button follow it.
    _edit->installEventFilter(this);
    _note->setMaxLines(3);
    stackFieldParts(this, _caption, _edit, _note);
    refresh();
    retranslate();
}

QString LabeledTextField::text() const { return _edit->text(); }

QString LabeledTextField::captionText() const { return _caption->text(); }

void LabeledTextField::setLabel(FieldText label) {
    _label = std::move(label);
    retranslate();
}

// Keeps the FieldText rather than its string, so that retranslate can read it in the new language.
// Passing nullopt clears the placeholder.
void LabeledTextField::setPlaceholder(std::optional<FieldText> placeholder) {
    _placeholder = std::move(placeholder);
    retranslate();
}

void LabeledTextField::setHelpText(std::optional<FieldText> help) {
    _help = nonEmptyNote(std::move(help));
    refresh();
}

// refresh takes the mere presence of _error as the error state, which colours the border, caption
// and note; nullopt returns the field to its normal look.
void LabeledTextField::setErrorText(std::optional<FieldText> error) {
    _error = nonEmptyNote(std::move(error));
    refresh();
}

QString LabeledTextField::noteText() const {
    return fieldNoteText(_error, _help);
}

// The field becomes the button's parent and so deletes it in the end. The button must not be null.
void LabeledTextField::setTrailingButton(QToolButton *button) {
    _trailing = button;
    // A child of the field, not of the input, so that an input disabled by
    // setInputEnabled leaves the button usable.
    button->setParent(this);
    // setParent hides a widget, so it has to be shown again. It overlaps the input and is raised
    // to stay above it.
    button->show();
    button->raise();
    refresh();
}

void LabeledTextField::setInputEnabled(bool enabled) {
    _caption->setEnabled(enabled);
    _edit->setEnabled(enabled);
    _note->setEnabled(enabled);
}

void LabeledTextField::setReadOnly(bool readOnly) {
    _edit->setReadOnly(readOnly);
    // A fixed value reads as text, not as an input waiting for typing.
    _edit->setFocusPolicy(readOnly ? Qt::NoFocus : Qt::StrongFocus);
    refresh();
}

// Brings the look in line with the current error, read-only state and trailing button. The setters
// that change one of these end here, directly or through retranslate.
void LabeledTextField::refresh() {
    // Room kept free at the input's right end, so that typed text does not run under the button: a
    // button 30 wide takes 36.
    const int trailing = _trailing ? _trailing->sizeHint().width() + 6 : 0;
    applyFieldLook(_edit, _border, _error.has_value(), trailing);
    // The colour rule is appended after applyFieldLook because, of two equally specific style
    // sheet rules, the later one wins.
    if (_edit->isReadOnly())
        _edit->setStyleSheet(_edit->styleSheet() +
                             u"QLineEdit { color: %1; }"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    _note->setColour(_error ? AppTheme::danger() : AppTheme::textSecondary());
    _note->setText(noteText());
    QPalette p = _caption->palette();
    p.setColor(QPalette::WindowText, _error ? AppTheme::danger() : AppTheme::textSecondary());
    _caption->setPalette(p);
    placeTrailing();
}

void LabeledTextField::placeTrailing() {
    if (!_trailing) return;
    const QSize s = _trailing->sizeHint();
    _trailing->resize(s);
    const QRect input = _edit->geometry();
    // QRect::right() is the last pixel inside, hence the + 1. For an input at x 0 that is 300 wide
    // and a button 30 wide, x is 299 + 1 - 30 - 6 = 264, which leaves 6 pixels free at the right.
    _trailing->move(input.right() + 1 - s.width() - 6, input.top() + (input.height() - s.height()) / 2);
}

// Reads the texts again and sets the fonts anew. It ends in refresh because the note's text is set
// there. An empty caption is hidden, so it takes no row in the layout.
void LabeledTextField::retranslate() {
    _caption->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::Medium));
    _edit->setFont(AppTheme::font(AppTheme::kTextBody));
    _note->setFont(AppTheme::font(AppTheme::kTextSmall));
    const QString caption = _label.text();
    _caption->setText(caption);
    _caption->setVisible(!caption.isEmpty());
    _edit->setAccessibleName(caption);
    _edit->setPlaceholderText(_placeholder ? _placeholder->text() : QString());
    refresh();
}

void LabeledTextField::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

bool LabeledTextField::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _edit && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) placeTrailing();
    return QWidget::eventFilter(watched, event);
}

// ---- SignInSnackBar ---------------------------------------------------------------

SignInSnackBar::SignInSnackBar(QWidget *host) : QLabel(host), _host(host), _timer(new ClockTimer(this)) {
    setObjectName(u"snackBar"_s);
    // It shows the cloud's messages as they come.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    // The line lies over other widgets; presses on it go through to what is beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    _timer->setSingleShot(true);
    // Dropping the message as well as hiding keeps a later language change from working on a line
    // that has run out.
    connect(_timer, &ClockTimer::timeout, this, [this] {
        _message.reset();
        hide();
    });
    host->installEventFilter(this);
    hide();
}

// Watches the card and its parent, after letting go of the previous pair so that their moves no
// longer place the line. Null ends the watching.
void SignInSnackBar::keepClearOf(QWidget *card) {
    if (_clearOf) {
        _clearOf->removeEventFilter(this);
        if (_clearOf->parentWidget()) _clearOf->parentWidget()->removeEventFilter(this);
    }
    _clearOf = card;
    if (!card) return;
    // The card moves with its layout, and with the page it sits in when that
    // scrolls.
    card->installEventFilter(this);
    if (card->parentWidget()) card->parentWidget()->installEventFilter(this);
    if (isVisible()) place();
}

// Text line plus the top and bottom margins set in the constructor. The dialog's refit uses it to
// leave room for a message of one line; a wrapped one is higher.
int SignInSnackBar::oneLineHeight() {
    return QFontMetrics(AppTheme::font(14)).lineSpacing() + 2 * AppTheme::kSpaceM;
}

// A message that comes while another is showing replaces it. The FieldText is kept so that
// changeEvent can read it again.
void SignInSnackBar::showMessage(FieldText text) {
    _message = std::move(text);
    setFont(AppTheme::font(14));
    setText(_message->text());
    setAccessibleName(this->text());
    show();
    place();
    raise();
    _timer->start(kShowMs);
}

// Puts the line centred near the host's bottom edge, as high as its wrapped text needs at that
// width, then moves it only if it would cover the card.
void SignInSnackBar::place() {
    if (!_host) return;
    const int width = std::min(560, _host->width() - 2 * AppTheme::kSpaceL);
    const int height = heightForWidth(width);
    QRect line((_host->width() - width) / 2, _host->height() - height - AppTheme::kSpaceXl, width, height);
    const std::optional<QRect> card = cardInHost();
    if (card && line.intersects(*card)) {
        // Centred in the room below the card; a window too small for it
        // keeps the line at its place.
        const int below = _host->height() - (card->bottom() + 1);
        if (below >= height + 2 * AppTheme::kSpaceXs) line.moveTop(card->bottom() + 1 + (below - height) / 2);
    }
    setGeometry(line);
}

// An open dialog's card takes precedence over the one given to keepClearOf, as it lies on top. The
// ancestor check must come before mapTo, which needs the host to be a parent of the card.
std::optional<QRect> SignInSnackBar::cardInHost() const {
    QWidget *card = _clearOf;
    for (auto *dialog : _host->findChildren<SignInOverlayDialog *>(Qt::FindDirectChildrenOnly))
        if (dialog->isVisible() && !dialog->isClosed()) card = dialog->card();
    if (!card || !card->isVisible() || !_host->isAncestorOf(card)) return std::nullopt;
    return QRect(card->mapTo(_host, QPoint(0, 0)), card->size());
}

void SignInSnackBar::paintEvent(QPaintEvent *event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x32, 0x36, 0x3D, 240));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    // QLabel opens its own painter on this widget to draw the text over the background, and two
    // cannot be active at once.
    p.end();
    QLabel::paintEvent(event);
}

void SignInSnackBar::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange && _message) {
        setFont(AppTheme::font(14));
        setText(_message->text());
        // The new text may wrap to a different number of lines, so the height is worked out again.
        place();
    }
    QLabel::changeEvent(event);
}

bool SignInSnackBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _host && event->type() == QEvent::Resize && isVisible()) place();
    if (_clearOf && (watched == _clearOf || watched == _clearOf->parentWidget()) &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible())
        place();
    // Dialogs opened later are raised above the screen; the line stays on top.
    if (watched == _host && event->type() == QEvent::ChildAdded && isVisible()) raise();
    return QLabel::eventFilter(watched, event);
}

// ---- SignInOverlayDialog ----------------------------------------------------------

SignInOverlayDialog::SignInOverlayDialog(QWidget *host) : QWidget(host), _host(host) {
    setObjectName(u"signInDialog"_s);
    // The scrim is translucent: without this Qt would fill the widget's background before
    // paintEvent and the screen would not show through.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    _card = new QFrame(this);
    _card->setObjectName(u"dialogCard"_s);
    _card->setStyleSheet(u"QFrame#dialogCard { background: white; border-radius: %1px; }"_s.arg(AppTheme::kCardRadius));
    CardShadow::attach(_card, {AppTheme::kCardRadius, 32, 8, QColor(0, 0, 0, 60)});

    _scroll = new QScrollArea(_card);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(_scroll, AppTheme::surface());
    AppTheme::fillBackground(_scroll->viewport(), AppTheme::surface());
    _content = new QWidget;
    _content->setObjectName(u"dialogContent"_s);
    AppTheme::fillBackground(_content, AppTheme::surface());
    _body = new QVBoxLayout(_content);
    _body->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL + 4);
    _body->setSpacing(AppTheme::kSpaceM);
    _scroll->setWidget(_content);
    auto *cardLayout = new QVBoxLayout(_card);
    // Inside the rounded corners, so the square scroll area never pokes out.
    cardLayout->setContentsMargins(2, AppTheme::kCardRadius / 2 + 2, 2, AppTheme::kCardRadius / 2 + 2);
    cardLayout->addWidget(_scroll);

    // The dialog is in no layout of the host, so it follows the host's size through this filter.
    host->installEventFilter(this);
    hide();
}

void SignInOverlayDialog::open() {
    setGeometry(_host->rect());
    show();
    raise();
    // A line shown just before the dialog opened stays readable below it.
    for (SignInSnackBar *snack : _host->findChildren<SignInSnackBar *>(Qt::FindDirectChildrenOnly))
        if (snack->isVisible()) snack->raise();
    refit();
    // The first input takes the keyboard.
    for (QWidget *w : _content->findChildren<QWidget *>()) {
        // A read-only LabeledTextField has the policy NoFocus and is passed over here, so the
        // focus goes to the first input that can be typed in.
        if (w->isVisibleTo(_content) && w->focusPolicy() & Qt::TabFocus && w->isEnabled() &&
            qobject_cast<QLineEdit *>(w)) {
            w->setFocus(Qt::PopupFocusReason);
            break;
        }
    }
}

void SignInOverlayDialog::closeDialog() {
    // The flag is set before hide and the signal, so a second call, even one from a listener of
    // closed(), does nothing and the signal goes out once. A closed dialog is deleted and cannot
    // be opened again.
    if (_closed) return;
    _closed = true;
    hide();
    // A listener may hand on a sign-in, and the screen (with this dialog)
    // may be gone when it returns.
    const QPointer<SignInOverlayDialog> self(this);
    emit closed();
    // Its inputs go once the event loop has drawn the frame without it.
    if (self) deleteLater();
}

// Measures the content at the card's final width, then sizes and places the card. The width must
// come first, since wrapped labels get higher as they get narrower.
void SignInOverlayDialog::refit() {
    if (!_host) return;
    setGeometry(_host->rect());
    const int width = std::min(kCardWidth, std::max(280, _host->width() - 2 * AppTheme::kSpaceL));
    // The 4 is the card layout's side margins, 2 on each side. The fixed width holds only while
    // measuring and is lifted below, so the scroll area can size the content again.
    _content->setFixedWidth(width - 4);
    // Layouts cache their size hints; nested ones have to be dropped as well, or the sum would use
    // heights from an earlier width or text.
    for (QLayout *l : _content->findChildren<QLayout *>()) l->invalidate();
    _body->invalidate();
    // The added term is the card layout's top and bottom margins and must match those set in the
    // constructor, or the content would be cut or scroll without need.
    const int wanted = (_body->hasHeightForWidth() ? _body->totalHeightForWidth(width - 4)
                                                   : _body->totalSizeHint().height()) +
                       2 * (AppTheme::kCardRadius / 2 + 2);
    const int height = std::min(wanted, std::max(160, _host->height() - 2 * AppTheme::kSpaceXl));
    _content->setMinimumWidth(0);
    _content->setMaximumWidth(QWIDGETSIZE_MAX);
    // A bar is allowed only when the window's height has capped the card; otherwise it could take
    // width from the content and change its wrapping.
    _scroll->setVerticalScrollBarPolicy(wanted > height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Centred, but a tall card moves up as far as the window allows to leave
    // the screen's snack line room below it.
    const int snackRoom = SignInSnackBar::oneLineHeight() + AppTheme::kSpaceS;
    // Suppose kSpaceXl is 20 and snackRoom 50, in a host 600 high. A card 500 high would be
    // centred at 50, but the room below asks for 600 - 20 - 50 - 500 = 30, so it goes to 30. A
    // card 300 high stays centred at 150, as its limit is 230. The outer max stops the move at
    // kSpaceXl, or at the centre if that is higher up.
    const int top = std::max(std::min(AppTheme::kSpaceXl, (_host->height() - height) / 2),
                             std::min((_host->height() - height) / 2,
                                      _host->height() - AppTheme::kSpaceXl - snackRoom - height));
    _card->setGeometry((_host->width() - width) / 2, top, width, height);
}

void SignInOverlayDialog::changeEvent(QEvent *event) {
    // The inputs re-translate after the dialog itself: measure once they have.
    if (event->type() == QEvent::LanguageChange && !_closed)
        QMetaObject::invokeMethod(this, &SignInOverlayDialog::refit, Qt::QueuedConnection);
    QWidget::changeEvent(event);
}

void SignInOverlayDialog::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x14, 0x17, 0x1C, 110));
}

// A press outside the card closes the dialog only if _dismissOnScrim is set. It is accepted either
// way, so it does not go on to the host.
void SignInOverlayDialog::mousePressEvent(QMouseEvent *event) {
    if (!_card->geometry().contains(event->position().toPoint()) && _dismissOnScrim) closeDialog();
    event->accept();
}

// Gets the keys that the focused child leaves unhandled. Without a _canEscape check, Escape
// closes; without a _defaultAction, Enter is swallowed like the other keys.
void SignInOverlayDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        if (!_canEscape || _canEscape()) closeDialog();
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && _defaultAction) {
        _defaultAction();
        event->accept();
        return;
    }
    // Nothing typed here reaches the screen below.
    event->accept();
}

bool SignInOverlayDialog::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _host && event->type() == QEvent::Resize && !_closed) refit();
    return QWidget::eventFilter(watched, event);
}

// Keeps Tab inside the dialog: it gathers the content's usable widgets in focus order and goes
// round among them. It returns true even when there are none, so the focus does not move to the
// screen below.
bool SignInOverlayDialog::focusNextPrevChild(bool next) {
    QList<QWidget *> chain;
    for (QWidget *w = _content->nextInFocusChain(); w && w != _content; w = w->nextInFocusChain()) {
        if (!_content->isAncestorOf(w)) continue;
        if (w->isVisibleTo(_content) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain << w;
    }
    if (chain.isEmpty()) return true;
    QWidget *current = QApplication::focusWidget();
    qsizetype i = chain.indexOf(current);
    // Start values for a focus outside the chain. With three widgets, Tab gives (-1 + 1) % 3 = 0,
    // the first, and Backtab (0 + 2) % 3 = 2, the last. Adding size - 1 steps back without a
    // negative remainder.
    if (i < 0) i = next ? -1 : 0;
    i = (i + (next ? 1 : chain.size() - 1)) % chain.size();
    chain[i]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// Hands out a reference to one shared opener, created on the first call, so what one caller
// assigns is what the others get.
QrScannerOpener &qrScannerOpener() {
    static QrScannerOpener opener;
    return opener;
}

// The button comes without a parent: the caller owns it until it is given one, as
// setTrailingButton does.
QToolButton *qrScanButton() {
    auto *scan = new QToolButton;
    scan->setObjectName(u"scanButton"_s);
    scan->setAutoRaise(true);
    scan->setCursor(Qt::PointingHandCursor);
    scan->setIconSize(QSize(22, 22));
    scan->setIcon(signInIcon(SignInIcon::qrScan, AppTheme::textBody(), 22));
    // Pressing the button leaves the keyboard focus in the input, and Tab passes it by.
    scan->setFocusPolicy(Qt::NoFocus);
    return scan;
}
