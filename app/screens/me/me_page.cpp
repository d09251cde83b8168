/*
 * Builds the section that shows who is signed in, two cards of tappable cells and a version line.
 * The cells know nothing of their targets: they emit activated(), and the constructor of MePage
 * connects each one to a page it pushes or a task it starts. What is shown comes from the shared
 * HomePageState and from two notifiers, for unread feedback and for the latest update. rebuild()
 * copies these into the widgets; it runs at the end of construction, when a notifier fires, on a
 * language change and on a resize. Callbacks that may run after the page or the state has gone
 * hold QPointers and check them first.
 */
#include "screens/me/me_page.h"

#include "cloud/feedback_api.h"
#include "core/app_build.h"
#include "core/error_guard.h"
#include "home/app_update.h"
#include "home/home_page_state.h"
#include "home/me_rules.h"
#include "models/app_settings_store.h"
#include "screens/me/about_page.h"
#include "screens/me/account_dialogs.h"
#include "screens/me/account_pages.h"
#include "screens/me/feedback_page.h"
#include "screens/me/log_view_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/blink.h"
#include "screens/widgets/dot_badge.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/plain_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kAlertRed(0xF2, 0x3B, 0x30);
const QColor kIconGrey(0x3F, 0x45, 0x4F);

// The cell icons, drawn: no icon font or image is shipped for them.
class MeIcon : public QWidget {
public:
    MeIcon(MeGridItem::Icon icon, QColor colour) : _icon(icon), _colour(colour) {
        setFixedSize(28, 28);
        // Presses fall through the drawing to the cell below, which handles the release and draws
        // the focus background.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The shapes below are drawn on a grid of 24 by 24 units. At the fixed size of 28 pixels
        // the factor is 28 / 24, about 1.17, so the pen of 1.7 units comes out about 2 pixels
        // wide.
        p.scale(width() / 24.0, height() / 24.0);
        p.setPen(QPen(_colour, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        switch (_icon) {
        case MeGridItem::Icon::shield: {
            QPainterPath shield;
            shield.moveTo(12, 2.5);
            shield.lineTo(19.5, 5.5);
            shield.cubicTo(19.5, 13, 16.5, 18.5, 12, 21.5);
            shield.cubicTo(7.5, 18.5, 4.5, 13, 4.5, 5.5);
            shield.closeSubpath();
            p.drawPath(shield);
            p.drawPolyline(QPolygonF{QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)});
            break;
        }
        case MeGridItem::Icon::admin:
            p.drawEllipse(QRectF(8, 3.5, 8, 8));
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // Half a turn from 0 gives the upper half of the ellipse, the shoulders, running from
            // y = 20 up to y = 13 and back.
            p.drawArc(QRectF(4, 13, 16, 14), 0, 180 * 16);
            break;
        case MeGridItem::Icon::language:
            p.drawEllipse(QRectF(3, 3, 18, 18));
            p.drawEllipse(QRectF(8, 3, 8, 18));
            p.drawLine(QPointF(3, 12), QPointF(21, 12));
            break;
        case MeGridItem::Icon::info:
            p.drawEllipse(QRectF(3, 3, 18, 18));
            p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
            // The dot is a filled shape, so the outline pen is dropped and the brush set. Strokes
            // that need the pen have to come before this.
            p.setPen(Qt::NoPen);
            p.setBrush(_colour);
            p.drawEllipse(QPointF(12, 7.8), 1.2, 1.2);
            break;
        case MeGridItem::Icon::warning:
            p.drawPolygon(QPolygonF{QPointF(12, 3), QPointF(21.5, 20), QPointF(2.5, 20)});
            p.drawLine(QPointF(12, 9), QPointF(12, 14));
            p.setPen(Qt::NoPen);
            p.setBrush(_colour);
            p.drawEllipse(QPointF(12, 17), 1.1, 1.1);
            break;
        case MeGridItem::Icon::feedback:
            p.drawRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
            p.drawPolyline(QPolygonF{QPointF(8, 17), QPointF(6.5, 21), QPointF(11.5, 17)});
            p.setPen(Qt::NoPen);
            p.setBrush(_colour);
            for (qreal x : {8.0, 12.0, 16.0}) p.drawEllipse(QPointF(x, 10.5), 1.2, 1.2);
            break;
        case MeGridItem::Icon::update:
            // The arc starts at 30 degrees and runs for 300, which leaves a gap of 60 degrees on
            // the right for the arrow head drawn next.
            p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 300 * 16);
            p.drawPolyline(QPolygonF{QPointF(16, 3.5), QPointF(19.5, 6), QPointF(16.5, 9)});
            p.drawLine(QPointF(12, 8), QPointF(12, 14));
            p.drawPolyline(QPolygonF{QPointF(9.5, 11.5), QPointF(12, 14), QPointF(14.5, 11.5)});
            break;
        }
    }

private:
    MeGridItem::Icon _icon;
    QColor _colour;
};

// The colour is set by style sheet and the font directly, so a caller that replaces the style
// sheet has to repeat the colour.
QLabel *makeLabel(QWidget *parent, int pixels, QFont::Weight weight, const QColor &colour, const QString &name) {
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    // The page shows the account's names and the devices' versions as they
    // come from the cloud.
    l->setTextFormat(Qt::PlainText);
    l->setFont(AppTheme::font(pixels, weight));
    l->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    return l;
}

// The header as a whole reacts to a tap.
class TapArea : public QWidget {
public:
    // The callback is called without a check, so it must not be empty.
    TapArea(std::function<void()> onTap, QWidget *parent) : QWidget(parent), _onTap(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The release counts only inside the area: pressing, dragging off and letting go cancels
        // the tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _onTap();
    }
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            _onTap();
            return;
        }
        // Other keys go to the base class, so that Tab and the like still work.
        QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::textSecondary(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The arrow is 6 pixels wide and ends 12 pixels from the right edge. The header's row
        // keeps a right margin of 32, so the names end 14 pixels before the arrow begins.
        const qreal x = width() - 18;
        const qreal y = height() / 2.0;
        p.drawLine(QPointF(x, y - 6), QPointF(x + 6, y));
        p.drawLine(QPointF(x + 6, y), QPointF(x, y + 6));
    }

private:
    std::function<void()> _onTap;
};

// The page's column over a warm band at the top, the section's decoration.
class BandedColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::background());
        // The gradient ends in the page background at the same height as the filled rectangle,
        // 180, so no edge shows there. Change both numbers together.
        QLinearGradient band(0, 0, 0, 180);
        band.setColorAt(0, QColor(0xFF, 0xE6, 0xD2));
        band.setColorAt(1, AppTheme::background());
        p.fillRect(QRect(0, 0, width(), 180), band);
    }
};

// A free function with the pointer as a parameter: a coroutine keeps its parameters in its own
// frame, whereas the captures of a lambda coroutine would go with the lambda. When the state has
// gone, the task ends without doing anything.
QCoro::Task<> logoutFrom(QPointer<HomePageState> state) {
    if (state) co_await state->_logoutFromSubpage();
}

}  // namespace

// ---- MeGridItem ----------------------------------------------------------------

MeGridItem::MeGridItem(Icon icon, QString labelSource, QWidget *parent)
    : QWidget(parent), _icon(icon), _labelSource(std::move(labelSource)) {
    setObjectName(u"meGridItem"_s);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(72);
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(2, AppTheme::kSpaceS, 2, AppTheme::kSpaceS);
    _column->setSpacing(6);
    _label = makeLabel(this, AppTheme::kTextSmall, QFont::Normal, AppTheme::textPrimary(), u"meGridLabel"_s);
    _label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    _label->setWordWrap(true);
    _label->setText(::tr(_labelSource));
    // Needs _column, which it inserts into. It puts the icon at index 0, so the label stays below
    // it, now and after each later rebuild.
    rebuildIcon();
    _column->addWidget(_label);
}

void MeGridItem::setFlags(bool alert, bool dot) {
    // MePage::rebuild() calls this on every resize. Without this return an icon that is already
    // blinking would be made anew each time.
    if (alert == _alert && dot == _dot) return;
    const bool alertChanged = alert != _alert;
    _alert = alert;
    _dot = dot;
    // Only a change of alert needs a new icon, for its colour and its blinking wrapper. A change
    // from (true, false) to (true, true) sets the dot on the existing badge and leaves the
    // blinking alone.
    if (alertChanged) {
        rebuildIcon();
    } else {
        _badge->setDot(_dot, false, kAlertRed);
        _badge->update();
    }
}

void MeGridItem::rebuildIcon() {
    if (_badge) {
        _column->removeWidget(_badge);
        // Deletion waits for the event loop, so the old badge is hidden now; otherwise it would be
        // seen over the new one until then.
        _badge->hide();
        _badge->deleteLater();
    }
    // Cleared before the choice below, because blink() must give null without an alert and the old
    // wrapper is on its way out with its badge.
    _blinkHost = nullptr;
    QWidget *icon = new MeIcon(_icon, _alert ? kAlertRed : kIconGrey);
    if (_alert) {
        // The wrapper takes the place of the icon inside the badge, so the icon blinks while the
        // dot stays steady.
        _blinkHost = new Blink(icon, 0.2, 600);
        _blinkHost->setAttribute(Qt::WA_TransparentForMouseEvents);
        icon = _blinkHost;
    }
    _badge = new DotBadge(icon, _dot, false, 10, kAlertRed, this);
    _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    _column->insertWidget(0, _badge, 0, Qt::AlignHCenter);
}

void MeGridItem::changeEvent(QEvent *event) {
    // The label keeps its source text, not the translation, so any later language can be looked up
    // from it.
    if (event->type() == QEvent::LanguageChange) _label->setText(::tr(_labelSource));
    QWidget::changeEvent(event);
}

void MeGridItem::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit activated();
}

void MeGridItem::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        emit activated();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MeGridItem::paintEvent(QPaintEvent *) {
    // The cell paints nothing of its own except a rounded background while it has the keyboard
    // focus; icon and label are child widgets painted on top.
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF5, 0xF6, 0xF8));
    p.drawRoundedRect(rect(), 10, 10);
}

// ---- MePage --------------------------------------------------------------------

bool MePage::showsPermissionsEntry() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || defined(Q_OS_LINUX)
    return false;
#else
    return true;
#endif
}

// The state is kept by reference and read on each rebuild, so it has to outlive the page.
MePage::MePage(HomePageState &state, QWidget *parent) : QWidget(parent), _state(state) {
    setObjectName(u"MePage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *host = new BandedColumn;
    scroll->setWidget(host);
    auto *hostRow = new QHBoxLayout(host);
    hostRow->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceL);
    auto *column = new QWidget(host);
    // On a wide window the content stops growing at 560 pixels, while the band of the host behind
    // it still fills the whole width.
    column->setMaximumWidth(560);
    hostRow->addWidget(column);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(AppTheme::kSpaceM);

    // The header: the avatar, the display name and, when it differs, the
    // user name; a tap opens the security centre.
    _header = new TapArea([this] { _openSecurityCenter(); }, column);
    _header->setObjectName(u"meHeader"_s);
    auto *headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(AppTheme::kSpaceXs, AppTheme::kSpaceS, 32, AppTheme::kSpaceS);
    headerRow->setSpacing(AppTheme::kSpaceM);
    auto *avatar = new QLabel(_header);
    avatar->setFixedSize(56, 56);
    {
        // A pixmap of 112 pixels at ratio 2 is painted in 56 logical units, so the drawing stays
        // sharp on dense screens. The upper half of the pie forms the shoulders under the round
        // head.
        QPixmap face(112, 112);
        face.setDevicePixelRatio(2);
        face.fill(Qt::transparent);
        QPainter p(&face);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF, 0xFF, 0xFF));
        p.drawEllipse(QRectF(0, 0, 56, 56));
        p.setBrush(QColor(0xF0, 0x9A, 0x6A));
        p.drawEllipse(QRectF(20, 12, 16, 16));
        p.drawPie(QRectF(11, 32, 34, 30), 0, 180 * 16);
        // Painting must end before the pixmap is handed to the label, since the painter is still
        // active on it until then.
        p.end();
        avatar->setPixmap(face);
    }
    headerRow->addWidget(avatar);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    _name = makeLabel(_header, AppTheme::kTextLarge, QFont::DemiBold, AppTheme::textPrimary(), u"meName"_s);
    // With the width hint ignored, a long name cannot widen the column; rebuild() cuts it to the
    // width the layout gives.
    _name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(_name);
    _username = makeLabel(_header, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"meUsername"_s);
    names->addWidget(_username);
    headerRow->addLayout(names, 1);
    col->addWidget(_header);

    _security = new MeGridItem(MeGridItem::Icon::shield, trMark(u"安全中心"_s));
    _security->setObjectName(u"meSecurityItem"_s);
    QList<MeGridItem *> general{_security};
    if (showsPermissionsEntry()) {
        _permissions = new MeGridItem(MeGridItem::Icon::admin, trMark(u"系统权限"_s));
        _permissions->setObjectName(u"mePermissionsItem"_s);
        general << _permissions;
    }
    _languageItem = new MeGridItem(MeGridItem::Icon::language, trMark(u"多语言"_s));
    _languageItem->setObjectName(u"meLanguageItem"_s);
    general << _languageItem;
    col->addWidget(makeCard(trMark(u"常规服务"_s), general, &_generalCells, &_generalTitle));

    _about = new MeGridItem(MeGridItem::Icon::info, trMark(u"关于"_s));
    _about->setObjectName(u"meAboutItem"_s);
    _report = new MeGridItem(MeGridItem::Icon::warning, trMark(u"故障报告"_s));
    _report->setObjectName(u"meReportItem"_s);
    _feedback = new MeGridItem(MeGridItem::Icon::feedback, trMark(u"客服与反馈"_s));
    _feedback->setObjectName(u"meFeedbackItem"_s);
    _update = new MeGridItem(MeGridItem::Icon::update, trMark(u"检查更新"_s));
    _update->setObjectName(u"meUpdateItem"_s);
    col->addWidget(makeCard(trMark(u"系统服务"_s), {_about, _report, _feedback, _update}, nullptr, &_systemTitle));

    _footer = makeLabel(column, AppTheme::kTextSmall, QFont::Normal, AppTheme::textMuted(), u"meFooter"_s);
    _footer->setAlignment(Qt::AlignCenter);
    col->addSpacing(AppTheme::kSpaceS);
    col->addWidget(_footer);
    col->addStretch(1);

    connect(_security, &MeGridItem::activated, this, [this] { _openSecurityCenter(); });
    // The cell exists only when showsPermissionsEntry() is true; elsewhere the pointer stays null
    // and there is nothing to connect.
    if (_permissions)
        connect(_permissions, &MeGridItem::activated, this, [this] { Navigator::pushFrom(this, new PermissionsPage); });
    connect(_languageItem, &MeGridItem::activated, this, [this] {
        // The language page keeps this callback and may call it later, so the callback checks that
        // the section is still there.
        const QPointer<MePage> self(this);
        Navigator::pushFrom(this, new LanguagePage(_state._language, [self](AppLanguage language) {
                                if (self) startDetached(self->_setLanguage(language));
                            }));
    });
    connect(_about, &MeGridItem::activated, this, [this] {
        Navigator::pushFrom(this, new AboutPage(AppEntry::appVersionLabel.value_or(QString())));
    });
    connect(_report, &MeGridItem::activated, this, [this] { Navigator::pushFrom(this, new LogViewPage); });
    connect(_feedback, &MeGridItem::activated, this, [this] { Navigator::pushFrom(this, new FeedbackPage); });
    connect(_update, &MeGridItem::activated, this, [this] {
        // Without an update context a tap on this cell does nothing.
        if (std::shared_ptr<AppUpdateContext> context = _state.dialogs().updateContext)
            startDetached(AppUpdate::manualCheck(std::move(context)));
    });
    // Passing this as the context ends the connection with the page; both notifiers are shared and
    // not owned by it.
    connect(&FeedbackApi::unreadNotifier(), &EpochNotifier::changed, this, [this] { rebuild(); });
    connect(&AppUpdate::latest(), &AppUpdateLatest::changed, this, [this] { rebuild(); });
    // Comes last because rebuild() writes to the labels, titles and cells made above without
    // checking them for null.
    rebuild();
}

// Takes up to four cells made without a parent and makes them children of the card. The title goes
// back through titleOut, which must not be null; cells may be null when the caller does not need
// the list.
QWidget *MePage::makeCard(const QString &titleSource, const QList<MeGridItem *> &items, QList<MeGridItem *> *cells,
                          QLabel **titleOut) {
    auto *card = new QWidget;
    card->setObjectName(u"meCard"_s);
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(u"#meCard { background: white; border-radius: 14px; }"_s);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceS);
    column->setSpacing(AppTheme::kSpaceS);
    QLabel *title = makeLabel(card, AppTheme::kTextBody, QFont::DemiBold, AppTheme::textPrimary(), u"meCardTitle"_s);
    title->setProperty("source", titleSource);
    title->setText(::tr(titleSource));
    *titleOut = title;
    column->addWidget(title);
    auto *row = new QHBoxLayout;
    row->setSpacing(0);
    // Four cells in every card, so that items have the same width in both.
    for (int i = 0; i < 4; ++i) {
        // With two items the last two places get empty widgets, and the cells list becomes item,
        // item, null, null.
        QWidget *cell = i < items.size() ? static_cast<QWidget *>(items[i]) : new QWidget(card);
        cell->setParent(card);
        // Ignored widths and equal stretch split the row into exact quarters, however long a label
        // is.
        cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(cell, 1);
        if (cells) cells->append(i < items.size() ? items[i] : nullptr);
    }
    column->addLayout(row);
    return card;
}

void MePage::rebuild() {
    const QString display = _state._displayName();
    const QString user = _state._username();
    // At construction the label has no final width yet, hence the minimum of 60. The rebuild on
    // each resize cuts the name again for the real width, and the tooltip has it whole.
    _name->setText(QFontMetrics(_name->font()).elidedText(display, Qt::ElideRight, std::max(60, _name->width())));
    _name->setToolTip(plainToolTip(display));
    _username->setText(user);
    // Hidden when it would only repeat the line above. The comparison is case-sensitive, so "Home"
    // and "home" appear as two lines.
    _username->setVisible(!user.isEmpty() && user != display);
    // The titles keep their source text in a property; translated here.
    const QString generalSource = _generalTitle->property("source").toString();
    const QString systemSource = _systemTitle->property("source").toString();
    _generalTitle->setText(::tr(generalSource));
    _systemTitle->setText(::tr(systemSource));
    // The two signals look different on purpose: unread feedback turns its icon red and blinking,
    // an available update puts a dot on an icon that stays grey.
    _feedback->setFlags(FeedbackApi::unread() > 0, false);
    const std::optional<AppUpdateInfo> &latest = AppUpdate::latest().value();
    _update->setFlags(false, latest && latest->available);
    const QString footer = MeRules::_appVersionFooter(AppEntry::appVersionLabel, _state._devices);
    _footer->setText(footer);
    _footer->setVisible(!footer.isEmpty());
}

QCoro::Task<> MePage::_setLanguage(AppLanguage language) { return setLanguageTask(QPointer<MePage>(this), language); }

// Static, with the page as a guarded pointer, so the task never depends on this being alive. The
// choice is saved even when the page has gone.
QCoro::Task<> MePage::setLanguageTask(QPointer<MePage> self, AppLanguage language) {
    // Saved before anything changes language: a start right after finds it.
    AppSettingsStore::saveLanguage(language);
    if (!self) co_return;
    self->_state._language = language;
    // A listener may do anything here, even remove the page, so nothing after this line uses self.
    emit self->_state.changed();
    L10n::setLanguage(language);
}

// The page gets functions instead of values, so it reads the current names each time it asks and
// shows a rename. Once the state has gone they give empty strings.
SecurityCenterPage *MePage::_openSecurityCenter() {
    const QPointer<HomePageState> state(&_state);
    const QPointer<QWidget> host(this);
    auto *page = new SecurityCenterPage(
        [state] { return state ? state->_displayName() : QString(); },
        [state] { return state ? state->_username() : QString(); },
        [host, state] { return AccountDialogs::_showChangeDisplayNameDialog(host, state); },
        [host, state] { return AccountDialogs::_showChangePhoneDialog(host, state); },
        [host, state] { return AccountDialogs::_showChangePasswordDialog(host, state); },
        [host, state] { return AccountDialogs::_showDeleteAccountDialog(host, state); },
        [state] { return logoutFrom(state); });
    Navigator::pushFrom(this, page);
    return page;
}

void MePage::changeEvent(QEvent *event) {
    // The cells translate their own labels; this refreshes the card titles and the footer, which
    // belong to the page.
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

void MePage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    rebuild();
}
