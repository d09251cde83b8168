/*
 * Builds the pieces of a settings screen from Qt widgets and runs its yes/no questions. A page
 * calls settingsColumn first, puts captions and cards into the layout it returns, and adds rows to
 * a card's own layout. A row shows what its setters were given and reports its use through
 * activated(), so the owner decides what happens. Questions run as coroutines: askQuestion waits
 * for the dialog's result code and then releases the dialog.
 */
#include "screens/devices/settings_widgets.h"

#include "core/l10n.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// The returned layout's parentWidget() is the column, so a page can take the parent for its blocks
// from it. Width beyond 560 is split evenly: in a space of 800 the column starts 120 in.
QVBoxLayout *settingsColumn(QWidget *page, const QString &titleSource) {
    QScrollArea *scroll = AppTopBar::framePage(page, titleSource, true, AppTheme::background());
    auto *canvas = new QWidget;
    AppTheme::fillBackground(canvas, AppTheme::background());
    auto *centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceXl);
    auto *column = new QWidget(canvas);
    column->setMaximumWidth(560);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(AppTheme::kSpaceS);
    centre->addWidget(column, 1);
    scroll->setWidget(canvas);
    return col;
}

QFrame *settingsCard(const QString &objectName, QWidget *parent) {
    auto *card = new QFrame(parent);
    card->setObjectName(objectName);
    // The selector names this one object because QLabel is a QFrame too: a bare QFrame rule would
    // give the labels inside a white rounded background as well. The name must therefore be usable
    // as a style sheet id.
    card->setStyleSheet(u"QFrame#%1 { background: white; border-radius: 12px; }"_s.arg(objectName));
    auto *layout = new QVBoxLayout(card);
    // Far enough from the rounded corners that the rows' square ones hide.
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(0);
    return card;
}

QLabel *settingsCaption(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(AppTheme::kTextSmall));
    label->setStyleSheet(u"color: %1; padding-left: %2px; padding-right: %2px;"_s
                             .arg(AppTheme::css(AppTheme::textSecondary()))
                             .arg(AppTheme::kSpaceL));
    return label;
}

SettingsSwitch::SettingsSwitch(QWidget *parent) : QAbstractButton(parent) {
    // A checkable button flips itself on a click or Space, and clicked(bool) carries the new
    // state; setChecked from code emits toggled but not clicked.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void SettingsSwitch::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At the hinted 46 by 28 the track runs from x 1 to 45 and is 22 high, so its ends have radius
    // 11. The knob is 18 across: its left edge is at 3 when off and at 25 when on.
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    QColor on = AppTheme::accent();
    if (!isEnabled()) on = AppTheme::accentDisabled();
    p.setPen(hasFocus() ? QPen(AppTheme::accentPressed(), 2) : Qt::NoPen);
    p.setBrush(isChecked() ? on : AppTheme::divider().darker(108));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

namespace {

// The grey ">" at the end of a row that leads somewhere.
class ChevronMark : public QWidget {
public:
    explicit ChevronMark(QWidget *parent) : QWidget(parent) { setFixedSize(12, 20); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::textMuted(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const qreal x = width() / 2.0, y = height() / 2.0;
        QPainterPath chevron;
        // In the fixed 12 by 20 box the line runs from (3, 4) to its tip at (9, 10) and back to
        // (3, 16).
        chevron.moveTo(x - 3, y - 6);
        chevron.lineTo(x + 3, y);
        chevron.lineTo(x - 3, y + 6);
        p.drawPath(chevron);
    }
};

}  // namespace

SettingsRow::SettingsRow(const QString &objectName, QWidget *parent) : QWidget(parent) {
    setObjectName(objectName);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    row->setSpacing(AppTheme::kSpaceM);
    _leading = new QLabel(this);
    _leading->setObjectName(u"leadingIcon"_s);
    _leading->hide();
    row->addWidget(_leading, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A row names the device, its owner, its Wi-Fi: text from outside, shown
    // as it is.
    _title = new QLabel(this);
    _title->setObjectName(u"title"_s);
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setFont(AppTheme::font(AppTheme::kTextBody + 1));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    _subtitle = new QLabel(this);
    _subtitle->setObjectName(u"subtitle"_s);
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    _subtitle->setFont(AppTheme::font(AppTheme::kTextSmall));
    _subtitle->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    _subtitle->hide();
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    _value = new QLabel(this);
    _value->setObjectName(u"value"_s);
    _value->setTextFormat(Qt::PlainText);
    _value->setFont(AppTheme::font(AppTheme::kTextBody));
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setValueColour(AppTheme::textSecondary());
    _value->hide();
    row->addWidget(_value);
    // A layout of its own holds the place between the value and the chevron, so widgets added
    // later still land before the chevron.
    _trailing = new QHBoxLayout;
    _trailing->setSpacing(AppTheme::kSpaceS);
    row->addLayout(_trailing);
    _chevron = new ChevronMark(this);
    _chevron->hide();
    row->addWidget(_chevron);
}

// Empty parts are hidden and take no space. Calling it with a title alone also clears a subtitle
// and value set before.
void SettingsRow::setTexts(const QString &title, const QString &subtitle, const QString &value) {
    _title->setText(title);
    _subtitle->setText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
    _value->setText(value);
    _value->setVisible(!value.isEmpty());
}

void SettingsRow::setValueColour(const QColor &colour) {
    _value->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
}

void SettingsRow::setTitleColour(const QColor &colour) {
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
}

// Focus follows clickability, so Tab skips a row that does nothing. The chevron is independent and
// has to be set through setChevron.
void SettingsRow::setClickable(bool clickable) {
    _clickable = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
}

void SettingsRow::setChevron(bool shown) { _chevron->setVisible(shown); }

void SettingsRow::addTrailing(QWidget *widget) { _trailing->addWidget(widget); }

void SettingsRow::setLeadingIcon(const QIcon &icon) {
    _leading->setPixmap(icon.pixmap(QSize(22, 22), devicePixelRatioF()));
    _leading->setVisible(!icon.isNull());
}

void SettingsRow::mouseReleaseEvent(QMouseEvent *event) {
    QWidget::mouseReleaseEvent(event);
    // Qt keeps sending the mouse to the widget that was pressed, so a release can fall outside;
    // the position test lets the user drag off the row to cancel.
    if (_clickable && isEnabled() && rect().contains(event->position().toPoint())) emit activated();
}

void SettingsRow::keyPressEvent(QKeyEvent *event) {
    if (_clickable && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                       event->key() == Qt::Key_Space)) {
        // Returns without the base class, which would ignore the key and let it travel on to the
        // parent.
        emit activated();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsRow::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    if (!hasFocus()) return;
    QPainter p(this);
    QColor tint = AppTheme::accent();
    tint.setAlpha(24);
    p.fillRect(rect(), tint);
}

SettingsQuestionDialog::SettingsQuestionDialog(const QString &objectName, QString titleSource, QString textSource,
                                               QVariantList args, QString plainSource, QString defaultSource,
                                               QWidget *parent)
    : AnswerDialog(objectName, 420, parent),
      _titleSource(std::move(titleSource)),
      _textSource(std::move(textSource)),
      _plainSource(std::move(plainSource)),
      _defaultSource(std::move(defaultSource)),
      _args(std::move(args)) {
    _plain->setObjectName(u"no"_s);
    _default->setObjectName(u"yes"_s);
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    // Called here because a virtual call in the base constructor would not reach this override. It
    // must follow the member initialisers, since it reads the stored source texts.
    retranslate();
}

void SettingsQuestionDialog::retranslate() {
    // The leading :: matters: inside a QObject class a bare tr would find the static QObject::tr.
    setTexts(::tr(_titleSource), _args.isEmpty() ? ::tr(_textSource) : trf(_textSource, _args), ::tr(_plainSource),
             ::tr(_defaultSource));
}

// The QPointer lives in the coroutine's frame and turns null if the dialog is destroyed during the
// wait, hence the test before deleteLater. Any code other than Accepted counts as no.
QCoro::Task<bool> askQuestion(QPointer<SettingsQuestionDialog> dialog) {
    auto closed = waitForDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await closed;
    if (dialog) dialog->deleteLater();
    co_return code == QDialog::Accepted;
}

// Deletion waits for the event loop, so it can be requested while the dialog's own signal is still
// being handled. Null is accepted.
void disposeAfterDialog(QObject *dialog) {
    if (dialog) dialog->deleteLater();
}
