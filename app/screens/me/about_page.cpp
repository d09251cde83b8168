/*
 * Builds the about screen and two of the pages it leads to: the list of licence notices and the
 * text of one notice. The rows on these screens are AboutDocRow widgets, which turn a click or a
 * key press into one activated signal, and the page that owns the row answers by pushing a newly
 * built page through the Navigator. The licence list copies each entry into its row's handler, and
 * that copy travels on to the text page. The pages set their tab order by hand, so the keyboard
 * starts on the content and reaches the back button last.
 */
#include "screens/me/about_page.h"

#include "core/l10n.h"
#include "core/licence_registry.h"
#include "screens/me/legal_documents.h"
#include "screens/widgets/app_logo_box.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Keeps the untranslated source string and shows its translation, so changeEvent can translate it
// again. The right margin of 40 pixels leaves room for the chevron, which paintEvent draws by hand
// and the layout knows nothing about.
AboutDocRow::AboutDocRow(QString titleSource, QWidget *parent) : QWidget(parent), _titleSource(std::move(titleSource)) {
    setObjectName(u"aboutDocRow"_s);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(54);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceL, 0, 40, 0);
    _title = new QLabel(this);
    _title->setFont(AppTheme::font(16));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    layout->addWidget(_title, 1);
    _title->setText(::tr(_titleSource));
    setAccessibleName(_title->text());
}

// Clears _translated so that changeEvent leaves the name alone. Title and detail may both wrap, so
// the 54 pixels are only a lower bound for the height.
AboutDocRow::AboutDocRow(QString name, const QString &detail, QWidget *parent)
    : QWidget(parent), _titleSource(std::move(name)), _translated(false) {
    setObjectName(u"aboutDocRow"_s);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(54);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceL, 10, 40, 10);
    layout->setSpacing(2);
    _title = new QLabel(_titleSource, this);
    _title->setWordWrap(true);
    _title->setFont(AppTheme::font(16));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    layout->addWidget(_title);
    if (!detail.isEmpty()) {
        _detail = new QLabel(detail, this);
        _detail->setWordWrap(true);
        _detail->setFont(AppTheme::font(AppTheme::kTextSmall));
        _detail->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
        layout->addWidget(_detail);
    }
    setAccessibleName(_title->text());
}

void AboutDocRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange && _translated) {
        _title->setText(::tr(_titleSource));
        setAccessibleName(_title->text());
    }
    QWidget::changeEvent(event);
}

void AboutDocRow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        emit activated();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AboutDocRow::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        update();
    }
    QWidget::mousePressEvent(event);
}

// A click counts only when the left press began on this row and the release falls inside it, so
// dragging off the row cancels it. Releasing any button ends the pressed state, and it ends before
// the signal goes out, since the handler opens another page and the row must not stay tinted
// behind it.
void AboutDocRow::mouseReleaseEvent(QMouseEvent *event) {
    const bool fire = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    update();
    if (fire) emit activated();
}

void AboutDocRow::focusInEvent(QFocusEvent *event) {
    update();
    QWidget::focusInEvent(event);
}

void AboutDocRow::focusOutEvent(QFocusEvent *event) {
    update();
    QWidget::focusOutEvent(event);
}

void AboutDocRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Focus tints the row as a press does, with an accent bar at its start.
    p.fillRect(rect(), _pressed ? AppTheme::divider() : hasFocus() ? AppTheme::background() : AppTheme::surface());
    if (hasFocus()) p.fillRect(QRect(0, 10, 3, height() - 20), AppTheme::accent());
    // Chevron pointing right.
    const qreal x = width() - 24, y = height() / 2.0;
    // x lies 24 pixels from the right edge: in a row 400 wide the chevron spans 373 to 379, inside
    // the layout's right margin, which starts at 360, so the title cannot run into it.
    QPainterPath chevron;
    chevron.moveTo(x - 3, y - 6);
    chevron.lineTo(x + 3, y);
    chevron.lineTo(x - 3, y + 6);
    p.setPen(QPen(AppTheme::textMuted(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(chevron);
}

namespace {

// The thin divider between two rows, indented like the rows' text.
QWidget *indentedDivider(QWidget *parent) {
    auto *strip = new QWidget(parent);
    strip->setFixedHeight(1);
    AppTheme::fillBackground(strip, AppTheme::surface());
    auto *layout = new QHBoxLayout(strip);
    layout->setContentsMargins(AppTheme::kSpaceL, 0, 0, 0);
    auto *line = new QWidget(strip);
    AppTheme::fillBackground(line, AppTheme::divider());
    layout->addWidget(line);
    return strip;
}

QLabel *smallGreyLine(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(12));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textMuted())));
    return label;
}

}  // namespace

AboutPage::AboutPage(QString version, QWidget *parent) : QWidget(parent), _version(std::move(version)) {
    setObjectName(u"AboutPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, u"关于"_s, true, AppTheme::background());

    // Has no parent yet; QScrollArea::setWidget takes ownership once the column is filled.
    auto *canvas = new QWidget;
    AppTheme::fillBackground(canvas, AppTheme::background());
    auto *centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(AppTheme::kSpaceL, 40, AppTheme::kSpaceL, AppTheme::kSpaceXl);
    auto *column = new QWidget(canvas);
    column->setObjectName(u"aboutColumn"_s);
    column->setMaximumWidth(560);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    // The column has the only stretch factor, so it takes the width first, up to its maximum of
    // 560. Beyond that the two empty stretches share the rest evenly and keep it centred: with 760
    // pixels inside the margins, each side gets 100.
    centre->addStretch(0);
    centre->addWidget(column, 1);
    centre->addStretch(0);

    col->addWidget(new AppLogoBox(88, column), 0, Qt::AlignHCenter);
    col->addSpacing(AppTheme::kSpaceL);
    auto *name = new QLabel(u"Veyra"_s, column);
    name->setObjectName(u"productName"_s);
    name->setAlignment(Qt::AlignCenter);
    name->setFont(AppTheme::font(AppTheme::kTextLarge, QFont::DemiBold));
    name->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    col->addWidget(name);
    if (!_version.isEmpty()) {
        col->addSpacing(AppTheme::kSpaceXs);
        _versionLabel = new TranslatedLabel(u"当前版本 {0}"_s, {_version}, column);
        _versionLabel->setObjectName(u"versionLabel"_s);
        _versionLabel->setAlignment(Qt::AlignCenter);
        _versionLabel->setFont(AppTheme::font(14));
        _versionLabel->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
        _versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        col->addWidget(_versionLabel);
    }
    col->addSpacing(36);

    // The rows sit on one white card with rounded corners.
    auto *group = new QFrame(column);
    group->setObjectName(u"aboutRows"_s);
    // The selector names the object so that the rule stops at this frame. A bare QFrame rule would
    // also match the labels in the rows, because QLabel derives from QFrame.
    group->setStyleSheet(u"QFrame#aboutRows { background: white; border-radius: 12px; }"_s);
    auto *rows = new QVBoxLayout(group);
    rows->setContentsMargins(0, 6, 0, 6);
    rows->setSpacing(0);
    _terms = new AboutDocRow(u"用户协议"_s, group);
    _privacy = new AboutDocRow(u"隐私政策"_s, group);
    _licences = new AboutDocRow(u"开源许可"_s, group);
    rows->addWidget(_terms);
    rows->addWidget(indentedDivider(group));
    rows->addWidget(_privacy);
    rows->addWidget(indentedDivider(group));
    rows->addWidget(_licences);
    col->addWidget(group);
    col->addStretch(1);
    connect(_terms, &AboutDocRow::activated, this, [this] { Navigator::pushFrom(this, new ServiceAgreementPage); });
    connect(_privacy, &AboutDocRow::activated, this, [this] { Navigator::pushFrom(this, new PrivacyPolicyPage); });
    connect(_licences, &AboutDocRow::activated, this, [this] { Navigator::pushFrom(this, new LicencesPage); });
    scroll->setWidget(canvas);

    // The maker and the registration number stay below the scrolling part,
    // as they are in every language.
    auto *footer = new QWidget(this);
    auto *foot = new QVBoxLayout(footer);
    foot->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceS, AppTheme::kSpaceL, AppTheme::kSpaceL);
    foot->setSpacing(2);
    auto *maker = smallGreyLine(LegalInfo::makerName(), footer);
    maker->setObjectName(u"makerName"_s);
    auto *registration = smallGreyLine(LegalInfo::registrationNumber(), footer);
    registration->setObjectName(u"registrationNumber"_s);
    foot->addWidget(maker);
    foot->addWidget(registration);
    // The footer goes into the page's own layout, the one framePage installed. The cast is not
    // checked at run time, so that layout has to be a QVBoxLayout.
    static_cast<QVBoxLayout *>(this->layout())->addWidget(footer);

    // The keyboard starts on the first row, not on the back button.
    setTabOrder(_terms, _privacy);
    setTabOrder(_privacy, _licences);
    // Each call places its second widget right after its first, so the calls must run in visiting
    // order: terms, privacy, licences, back button. The bar is looked up because framePage returns
    // only the scroll area.
    setTabOrder(_licences, findChild<AppTopBar *>()->backButton());
    setFocusProxy(_terms);
}

QList<LicenceEntry> LicencesPage::notices() { return LicenceRegistry::libraries() + LicenceRegistry::entries(); }

LicencesPage::LicencesPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"LicencesPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, u"开源许可"_s, false, AppTheme::background());
    auto *canvas = new QWidget;
    AppTheme::fillBackground(canvas, AppTheme::background());
    auto *centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceXl);
    auto *column = new QWidget(canvas);
    column->setMaximumWidth(AppTheme::kReadableWidth);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    centre->addWidget(column, 1);

    // One white card of rows, as on the about screen. Names and licences are
    // shown as written: they are not translated.
    auto *group = new QFrame(column);
    group->setObjectName(u"licenceRows"_s);
    group->setStyleSheet(u"QFrame#licenceRows { background: white; border-radius: 12px; }"_s);
    auto *rows = new QVBoxLayout(group);
    rows->setContentsMargins(0, 6, 0, 6);
    rows->setSpacing(0);
    // Holds the row made last, so each new row can be chained behind it. Three entries give three
    // rows, two dividers and the tab order row 1, row 2, row 3, back button; with no entries the
    // chain and the focus proxy are left unset.
    QWidget *previous = nullptr;
    for (const LicenceEntry &entry : notices()) {
        if (!_rows.isEmpty()) rows->addWidget(indentedDivider(group));
        auto *row = new AboutDocRow(entry.packages.join(u", "_s), entry.licence, group);
        row->setObjectName(u"licenceRow"_s);
        // The entry is captured by copy: the list returned by notices() is a temporary that is
        // gone after the loop, while the row may be activated much later.
        connect(row, &AboutDocRow::activated, this, [this, entry] { Navigator::pushFrom(this, new LicenceTextPage(entry)); });
        rows->addWidget(row);
        if (previous) setTabOrder(previous, row);
        previous = row;
        _rows.append(row);
    }
    col->addWidget(group);
    col->addStretch(1);
    scroll->setWidget(canvas);
    if (previous) setTabOrder(previous, findChild<AppTopBar *>()->backButton());
    if (!_rows.isEmpty()) setFocusProxy(_rows.first());
}

namespace {

// Keeps the text to a readable width in the middle of a wide window; the
// scroll bar stays at the window's edge.
class LicenceTextView : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    // Works from the width of the whole view, not of the viewport, so the margins do not feed back
    // into their own calculation. A view 200 pixels wider than kReadableWidth gets 100 on each
    // side, or kSpaceL if that is larger; in a narrower view the difference is negative and
    // kSpaceL applies.
    void resizeEvent(QResizeEvent *event) override {
        const int side = std::max(AppTheme::kSpaceL, (width() - AppTheme::kReadableWidth) / 2);
        const QMargins margins(side, AppTheme::kSpaceM, side, AppTheme::kSpaceM);
        // Changing the margins resizes the viewport, which brings another resize event here. The
        // comparison ends that loop: the second pass finds the same margins and leaves them.
        if (viewportMargins() != margins) setViewportMargins(margins);
        QPlainTextEdit::resizeEvent(event);
    }
};

}  // namespace

LicenceTextPage::LicenceTextPage(LicenceEntry entry, QWidget *parent) : QWidget(parent), _entry(std::move(entry)) {
    setObjectName(u"LicenceTextPage"_s);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _bar = new AppTopBar(_entry.packages.join(u", "_s), false, this);
    // A long list of names is elided rather than widening the window.
    _bar->titleLabel()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(_bar);

    // Licence texts are laid out in fixed-width columns (centred titles,
    // indented fields): a fixed-width font keeps them as written.
    _view = new LicenceTextView(this);
    _view->setObjectName(u"licenceText"_s);
    _view->setFrameShape(QFrame::NoFrame);
    _view->setReadOnly(true);
    // Must follow setReadOnly, which resets these flags to mouse selection alone and would drop
    // selection by keyboard.
    _view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(AppTheme::kTextSmall);
    _view->setFont(mono);
    _view->setStyleSheet(u"QPlainTextEdit { color: %1; background: %2; }"_s.arg(
        AppTheme::css(AppTheme::textBody()), AppTheme::css(AppTheme::surface())));
    AppTheme::fillBackground(_view, AppTheme::surface());
    _view->setPlainText(_entry.text);
    layout->addWidget(_view, 1);
    // A first fit with whatever width the label has before layout; the resize event that comes
    // with showing the page fits it again.
    fitTitle();
    setTabOrder(_view, _bar->backButton());
    setFocusProxy(_view);
}

// Elides from the full list of names each time, not from the text on show, so a title that was cut
// grows back when the window widens. The text is set only when it differs, which spares the bar a
// needless relayout, and the tooltip carries the full list only while the title is cut.
void LicenceTextPage::fitTitle() {
    QLabel *title = _bar->titleLabel();
    const QString full = _entry.packages.join(u", "_s);
    const int room = std::max(0, title->width());
    const QString shown = title->fontMetrics().elidedText(full, Qt::ElideRight, room);
    if (title->text() != shown) title->setText(shown);
    title->setToolTip(shown == full ? QString() : full);
}

// Several resizes in a row queue several fits; each one measures the width at the time it runs, so
// the extra ones change nothing. With the page as context, a call still queued when the page is
// destroyed is dropped.
void LicenceTextPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The bar's layout gives the title its width first.
    QMetaObject::invokeMethod(this, [this] { fitTitle(); }, Qt::QueuedConnection);
}

// Qt passes a language change to the child widgets only after this handler returns, so a fit done
// directly here would be overwritten by the bar's full title. The queued call runs after the bar
// has set it.
void LicenceTextPage::changeEvent(QEvent *event) {
    // The bar sets its title again on a language change.
    if (event->type() == QEvent::LanguageChange)
        QMetaObject::invokeMethod(this, [this] { fitTitle(); }, Qt::QueuedConnection);
    QWidget::changeEvent(event);
}
