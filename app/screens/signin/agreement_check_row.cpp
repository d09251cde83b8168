/*
 * Shows a round tick box beside a text with two links, and turns a click on the box or the plain
 * text into a request for the opposite value. Neither part flips itself: report hands the wanted
 * value to the owner's callback, and the tick moves only when the owner answers with setChecked.
 * An owner that does nothing therefore leaves the row as it was. Links take a separate path
 * through _open and never reach report.
 */
#include "screens/signin/agreement_check_row.h"

#include "core/l10n.h"
#include "screens/me/legal_documents.h"
#include "screens/signin/agreement_page_text.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::Literals::StringLiterals;

// The names match the href values that retranslate writes into the text. Any other name does
// nothing.
void openAgreementDocument(QWidget *from, const QString &link) {
    if (link == u"terms"_s) Navigator::pushFrom(from, new ServiceAgreementPage);
    else if (link == u"privacy"_s) Navigator::pushFrom(from, new PrivacyPolicyPage);
}

// The button is not made checkable here, so the tick lives in _ticked and not in the checked state
// of QAbstractButton.
CircleCheckBox::CircleCheckBox(QWidget *parent) : QAbstractButton(parent) {
    setObjectName(u"agreementCheckBox"_s);
    setFixedSize(32, 32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// Emits nothing, so an owner may call it while it is still handling the click that asked for the
// change.
void CircleCheckBox::setTicked(bool ticked) {
    if (_ticked == ticked) return;
    _ticked = ticked;
    update();
}

void CircleCheckBox::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(width() / 2.0, height() / 2.0);
    if (hasFocus()) {
        // A soft halo in the accent: the keyboard is here.
        QColor halo = AppTheme::accent();
        halo.setAlpha(46);
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(c, 15, 15);
    }
    // The open ring is stroked 1.5 wide around radius 9.5, so its outer edge is at 10.25. The
    // ticked disc has no pen and adds the same 0.75 to its radius, which keeps the box from
    // changing size when it is ticked.
    const qreal r = 9.5;
    if (_ticked) {
        p.setPen(Qt::NoPen);
        p.setBrush(isDown() ? AppTheme::accentPressed() : AppTheme::accent());
        p.drawEllipse(c, r + 0.75, r + 0.75);
        QPainterPath tick;
        tick.moveTo(c + QPointF(-4.6, 0.2));
        tick.lineTo(c + QPointF(-1.2, 3.6));
        tick.lineTo(c + QPointF(4.8, -3.2));
        p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        p.setPen(QPen(isDown() ? AppTheme::textSecondary() : AppTheme::textMuted(), 1.5));
        p.setBrush(AppTheme::surface());
        p.drawEllipse(c, r, r);
    }
}

namespace {

// The row's text: a click on a link opens the document; anywhere else it
// asks for the tick to flip.
class RowText : public QLabel {
public:
    RowText(std::function<void()> onPlainClick, QWidget *parent) : QLabel(parent), _onPlainClick(std::move(onPlainClick)) {
        // Connected in the constructor, ahead of the row's own slot. Qt calls slots in the order
        // of connection, so the flag is set before a document is opened.
        connect(this, &QLabel::linkActivated, this, [this] { _linkActivated = true; });
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // Cleared for each release and set again, if at all, during the base class call below.
        // Reading it afterwards tells whether this very click hit a link.
        _linkActivated = false;
        const bool left = event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
        // The base class call can run the slot that opens a document. If the label is destroyed
        // during it, no member may be read afterwards.
        QPointer<RowText> self(this);
        QLabel::mouseReleaseEvent(event);  // emits linkActivated for a link
        if (!self) return;
        if (left && !_linkActivated && _onPlainClick) _onPlainClick();
    }

private:
    std::function<void()> _onPlainClick;
    bool _linkActivated = false;
};

}  // namespace

AgreementCheckRow::AgreementCheckRow(bool checked, std::function<void(bool)> onChanged, QWidget *parent)
    : QWidget(parent), _checked(checked), _onChanged(std::move(onChanged)) {
    setObjectName(u"AgreementCheckRow"_s);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(AppTheme::kSpaceXs);

    _box = new CircleCheckBox(this);
    _box->setTicked(_checked);
    // QAbstractButton emits clicked for the space bar too, so mouse and keyboard ask in the same
    // way.
    connect(_box, &QAbstractButton::clicked, this, [this] { report(!_checked); });

    _text = new RowText([this] { report(!_checked); }, this);
    _text->setObjectName(u"agreementText"_s);
    _text->setWordWrap(true);
    _text->setTextFormat(Qt::RichText);
    _text->setFont(AppTheme::font(AppTheme::kTextSmall));
    _text->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    _text->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _text->setCursor(Qt::PointingHandCursor);
    _text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(_text, &QLabel::linkActivated, this, [this](const QString &link) { _open(link); });

    layout->addWidget(_box, 0, Qt::AlignVCenter);
    layout->addWidget(_text, 1);
    retranslate();
}

// Does not call _onChanged, so the owner can use it from inside that callback without starting a
// loop.
void AgreementCheckRow::setChecked(bool checked) {
    _checked = checked;
    _box->setTicked(checked);
    _box->setAccessibleDescription(checked ? ::tr(u"已勾选"_s) : ::tr(u"未勾选"_s));
}

void AgreementCheckRow::report(bool value) {
    if (_onChanged) _onChanged(value);
}

void AgreementCheckRow::_open(const QString &link) { openAgreementDocument(this, link); }

// Also run by the constructor, which is how the first texts get set. The spoken state is
// translated text as well, so it is made again from _checked.
void AgreementCheckRow::retranslate() {
    _text->setText(::tr(u"我已阅读并同意"_s) + agreementLinkHtml(u"terms"_s, ::tr(u"《用户协议》"_s)) + ::tr(u"和"_s) +
                   agreementLinkHtml(u"privacy"_s, ::tr(u"《隐私政策》"_s)));
    _box->setAccessibleName(::tr(u"我已阅读并同意用户协议和隐私政策"_s));
    _box->setAccessibleDescription(_checked ? ::tr(u"已勾选"_s) : ::tr(u"未勾选"_s));
}

void AgreementCheckRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}
