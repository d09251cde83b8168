/*
 * Builds the home screen from HomePageState: four stacked sections over a bottom bar, with notices
 * floating above them. Taps go to the state, its changed signal leads to rebuild(), and rebuild()
 * pushes the state back into the widgets. Two flags keep that loop stable: _syncingTabs stops the
 * shell's own tab changes from being taken for the user's, and _rebuilding turns a nested rebuild
 * into another pass. Notices belong to the navigator when there is one, so they stay above pushed
 * pages, and their position is worked out again when the stack, the bottom bar or the size
 * changes.
 */
#include "screens/home/home_shell.h"

#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/devices/device_settings_page.h"
#include "screens/devices/devices_section.h"
#include "screens/home/app_update_dialogs.h"
#include "screens/home/home_bottom_nav.h"
#include "screens/home/home_dialogs.h"
#include "screens/me/account_pages.h"
#include "screens/me/feedback_page.h"
#include "screens/me/me_page.h"
#include "screens/me/service_page.h"
#include "screens/player/live_monitor_page.h"
#include "screens/recordings/cloud_storage_page.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/blink.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/side_scroll_strip.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kOrange(0xF0, 0x7A, 0x3A);
constexpr int kTabHeight = 44;
constexpr int kLandscapeTabHeight = 32;
constexpr int kBlinkDot = 8;

// The label of a tab that has new Sentry clips: orange, with an orange dot
// at its upper right corner.
class BlinkTabLabel : public QWidget {
public:
    BlinkTabLabel(QString text, QFont font) : _text(std::move(text)) {
        setFont(font);
        // The label lies on top of a tab, so clicks have to fall through to the tab bar.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        const QFontMetrics fm(font);
        // The dot's height above and below, so the text stays level with the
        // other tabs' labels.
        setFixedSize(fm.horizontalAdvance(_text) + kBlinkDot + 2, fm.height() + kBlinkDot);
    }
    const QString &text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFontMetrics fm(font());
        p.setPen(kOrange);
        p.drawText(QRect(0, kBlinkDot / 2, width() - kBlinkDot - 2, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   _text);
        p.setPen(Qt::NoPen);
        p.setBrush(kOrange);
        p.drawEllipse(QRectF(width() - kBlinkDot, 0, kBlinkDot, kBlinkDot));
    }

private:
    QString _text;
};

// `height` is the whole tab's, the line under the selected one included.
QString tabBarStyle(int height) {
    // A style sheet's height leaves out the border, so a 44 px tab is written as 42 px plus the 2
    // px line. Unselected tabs carry a transparent line of the same width, so selecting one does
    // not shift its text.
    return u"QTabBar { background: white; border: none; }"
           u"QTabBar::tab { height: %1px; padding: 0px 16px; margin: 0px; border: none;"
           u" border-bottom: 2px solid transparent; background: white; color: #4B5563; }"
           u"QTabBar::tab:selected { color: #2F6BFF; border-bottom: 2px solid #2F6BFF; }"
           u"QTabBar QToolButton { background: white; border: none; }"
           // The scroll arrows of a narrow window sit together at the end;
           // no torn-edge mark over the first visible tab.
           u"QTabBar::scroller { width: 48px; }"
           u"QTabBar::tear { image: none; width: 0px; border: none; }"_s.arg(height - 2);
}

QWidget *placeholderPage(const QString &text) {
    auto *page = new QWidget;
    page->setObjectName(u"videoPlaceholder"_s);
    AppTheme::fillBackground(page, AppTheme::background());
    auto *column = new QVBoxLayout(page);
    auto *label = new QLabel(text, page);
    label->setObjectName(u"videoPlaceholderText"_s);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(AppTheme::kTextBody));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    column->addWidget(label);
    return page;
}

// Fills the place of a tab that is not selected, so that syncVideo builds a recordings or cloud
// page only for the selected one.
QWidget *emptyPage() {
    auto *page = new QWidget;
    page->setObjectName(u"videoEmpty"_s);
    AppTheme::fillBackground(page, AppTheme::background());
    return page;
}

}  // namespace

// ---- the new-reply dialog -------------------------------------------------

NewReplyDialog::NewReplyDialog(QString replyText, int width, QWidget *parent)
    : AnswerDialog(u"newReplyDialog"_s, width, parent), _reply(std::move(replyText)),
      _textWidth(width - 2 * AppTheme::kSpaceXl - 4) {
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    // The dialog closes before the signal goes out, so the feedback page is pushed once the modal
    // dialog is out of the way. Qt defers delete-on-close, so the object is still alive when it
    // emits.
    connect(_default, &QPushButton::clicked, this, [this] {
        accept();
        emit viewRequested();
    });
    retranslate();
}

// Lays the reply out by hand to learn where its lines break, then passes on the text itself or a
// shortened copy. With a limit of 6 and a reply of nine lines, the first five are kept as they are
// and everything from the sixth on is squeezed into one elided line.
void NewReplyDialog::retranslate() {
    // The reply as the dialog's text lays it out, six lines at most.
    const QFont font = AppTheme::font(AppTheme::kTextBody);
    QString text = _reply.trimmed();
    // Has to come before the layout, so that each break is one character and the offsets in
    // `lines` fit `text`.
    text.replace(u"\r\n"_s, u"\n"_s);
    QString laid = text;
    // QTextLayout breaks a line at a line separator, not at a newline. The swap is one character
    // for one, so a position in `laid` is the same position in `text`.
    laid.replace(QChar(u'\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<std::pair<int, int>> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A line has no final length until its width is set, and the next createLine() starts
        // where this one ends.
        line.setLineWidth(_textWidth);
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    if (lines.size() <= kMaxLines) {
        _shown = text;
    } else {
        QStringList kept;
        for (int i = 0; i < kMaxLines - 1; ++i) {
            // A line's length includes the break or spaces that end it. They are cut off because
            // join() adds a break of its own, and keeping both would leave an empty row.
            QString piece = text.mid(lines[i].first, lines[i].second);
            while (piece.endsWith(u'\n') || piece.endsWith(u' ')) piece.chop(1);
            kept << piece;
        }
        // simplified() turns the remaining breaks into spaces, so the last row cannot grow into
        // several.
        QString rest = text.mid(lines[kMaxLines - 1].first).simplified();
        // The remainder is longer than a line, so eliding it always ends in "…".
        const QFontMetrics fm(font);
        QString last = fm.elidedText(rest + u"…"_s, Qt::ElideRight, _textWidth);
        if (!last.endsWith(u"…"_s)) last += u"…"_s;
        kept << last;
        _shown = kept.join(u'\n');
    }
    setTexts(::tr(u"您的反馈有新回复"_s), _shown, ::tr(u"知道了"_s), ::tr(u"查看"_s));
}

// ---- notices --------------------------------------------------------------

FloatingNotice::FloatingNotice(QWidget *host, qreal radius) : QWidget(host), _host(host), _radius(radius) {
    // The filter lets the notice follow its host's size and stay on top of children added later,
    // without the host knowing about it.
    host->installEventFilter(this);
}

// The inset is stored even when nothing is placed now, because the next place() reads it.
void FloatingNotice::setBottomInset(int inset) {
    _bottomInset = inset;
    if (up()) place();
}

// Centres the notice, at most 560 px wide, so on an 800 px host it starts at x = 120. The height
// depends on the width because the text wraps, and it is asked of layout(), so a subclass has to
// install its layout before this runs.
void FloatingNotice::place() {
    const int width = std::min(560, _host->width() - 2 * AppTheme::kSpaceL);
    const int height = layout()->totalHeightForWidth(width);
    setGeometry((_host->width() - width) / 2, _host->height() - _bottomInset - height - AppTheme::kSpaceM, width,
                height);
}

// Only watches: the result is the base class's, so the host still handles the event itself.
bool FloatingNotice::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _host && event->type() == QEvent::Resize && up()) place();
    if (watched == _host && event->type() == QEvent::ChildAdded && up()) raise();
    return QWidget::eventFilter(watched, event);
}

void FloatingNotice::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x32, 0x36, 0x3D, 240));
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
}

HomeSnackBar::HomeSnackBar(QWidget *host)
    : FloatingNotice(host, 10), _label(new QLabel(this)), _timer(new ClockTimer(this)) {
    setObjectName(u"homeSnackBar"_s);
    // The bar has nothing to click, so presses go to the page beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    // Notices carry device names and the cloud's messages as they come.
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    _label->setAlignment(Qt::AlignCenter);
    _label->setFont(AppTheme::font(14));
    _label->setStyleSheet(u"color: white;"_s);
    row->addWidget(_label);
    _timer->setSingleShot(true);
    // The bar is hidden rather than deleted, because the shell uses the same one for its next
    // notice.
    connect(_timer, &ClockTimer::timeout, this, [this] { hide(); });
    // A child that is not hidden explicitly would appear together with its host, before there is a
    // notice to show.
    hide();
}

// The text is set before place(), which derives the height from it. A duration of zero or less
// falls back to the default.
void HomeSnackBar::showNotice(const QString &text, qint64 durationMs) {
    _label->setText(text);
    setAccessibleName(text);
    show();
    place();
    raise();
    _timer->start(durationMs > 0 ? durationMs : kDefaultMs);
}

// The label keeps its last text after the bar is hidden, so visibility decides whether there is a
// notice to report.
QString HomeSnackBar::text() const { return isVisible() ? _label->text() : QString(); }

void HomeSnackBar::outliveScreen() {
    // The bars it kept clear of went with the screen.
    setBottomInset(0);
    // Added to the timeout that hides the bar: with the shell gone, nothing would reuse or delete
    // it.
    connect(_timer, &ClockTimer::timeout, this, &QObject::deleteLater);
}

namespace {

// Signal bars, the first one lit: the link is weak.
class WeakSignalIcon : public QWidget {
public:
    WeakSignalIcon() { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 4; ++i) {
            // The bars are 5, 9, 13 and 17 px high, all standing on y = 20. They start at x = 2,
            // 7, 12 and 17, so the last one ends at 20.5, inside the 22 px widget.
            const qreal h = 5 + i * 4;
            p.setBrush(i == 0 ? kOrange : QColor(255, 255, 255, 90));
            p.drawRoundedRect(QRectF(2 + i * 5, 20 - h, 3.5, h), 1, 1);
        }
    }
};

QIcon closeIcon() {
    // 32 pixels at a ratio of 2 make a 16 by 16 icon, so the cross below is drawn in 16 px
    // coordinates.
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 220), 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
    // Painting has to end before the pixmap is handed to the icon.
    p.end();
    return QIcon(pixmap);
}

}  // namespace

HomeWeakSignalNotice::HomeWeakSignalNotice(QWidget *host, quint64 handle, const QString &text, qint64 durationMs)
    : FloatingNotice(host, 12), _handle(handle), _label(new QLabel(text, this)), _close(new QToolButton(this)),
      _timer(new ClockTimer(this)) {
    setObjectName(u"weakSignalNotice"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS);
    row->setSpacing(AppTheme::kSpaceS);
    row->addWidget(new WeakSignalIcon, 0, Qt::AlignVCenter);
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    _label->setFont(AppTheme::font(14));
    _label->setStyleSheet(u"color: white;"_s);
    row->addWidget(_label, 1);
    _close->setObjectName(u"weakSignalClose"_s);
    _close->setIcon(closeIcon());
    _close->setIconSize(QSize(16, 16));
    _close->setAutoRaise(true);
    _close->setCursor(Qt::PointingHandCursor);
    _close->setStyleSheet(u"QToolButton { border: none; padding: 6px; }"_s);
    _close->setAccessibleName(::tr(u"关闭"_s));
    row->addWidget(_close, 0, Qt::AlignVCenter);
    connect(_close, &QToolButton::clicked, this, [this] { dismiss(); });
    _timer->setSingleShot(true);
    connect(_timer, &ClockTimer::timeout, this, [this] { dismiss(); });
    // Unlike the snack bar, this notice serves a single showing: the constructor starts its time
    // and shows it, and dismiss() ends it for good.
    _timer->start(durationMs > 0 ? durationMs : HomeSnackBar::kDefaultMs);
    show();
    place();
    raise();
}

QString HomeWeakSignalNotice::text() const { return _label->text(); }

// The close button, the timer and the shell all end here, and _closed makes sure the handle is
// reported only once. The notice is hidden before the signal because the shell's placeNotices()
// then looks at isHidden() to move the snack bar down. Deletion is deferred, since the call may
// come from the notice's own button or timer.
void HomeWeakSignalNotice::dismiss() {
    if (_closed) return;
    _closed = true;
    _timer->stop();
    hide();
    emit closed(_handle);
    deleteLater();
}


// ---- the shell ------------------------------------------------------------

HomeShell::HomeShell(HomePage page, HomeCollaborators collaborators, QWidget *parent, bool startUp)
    : QWidget(parent), _state(new HomePageState(std::move(page), std::move(collaborators), this)) {
    setObjectName(u"HomeShell"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    HomePageState *s = _state;
    HomeDialogs dialogs = widgetHomeDialogs(this, *s);
    {
        // The update context keeps these callbacks, so they hold a guarded pointer and do nothing
        // once the shell has gone.
        const QPointer<HomeShell> self(this);
        dialogs.updateContext = std::make_shared<WidgetUpdateContext>(
            this, [self](const QString &text, qint64 ms) { if (self) self->showNotice({text, ms}); },
            [self] { if (self) self->hideNotice(); });
    }
    s->setDialogs(std::move(dialogs));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _sections = new QStackedWidget(this);
    _sections->setObjectName(u"homeSections"_s);
    column->addWidget(_sections, 1);

    // Video: the tab bar over the stack of tab pages.
    _videoSection = new QWidget;
    _videoSection->setObjectName(u"videoSection"_s);
    auto *videoColumn = new QVBoxLayout(_videoSection);
    videoColumn->setContentsMargins(0, 0, 0, 0);
    videoColumn->setSpacing(0);
    _topBar = new QWidget(_videoSection);
    _topBar->setObjectName(u"videoTopBar"_s);
    AppTheme::fillBackground(_topBar, AppTheme::surface());
    auto *barRow = new QHBoxLayout(_topBar);
    barRow->setContentsMargins(AppTheme::kSpaceS, 0, AppTheme::kSpaceS, 0);
    _tabBar = new QTabBar(_topBar);
    _tabBar->setObjectName(u"videoTabs"_s);
    _tabBar->setExpanding(false);
    _tabBar->setUsesScrollButtons(true);
    _tabBar->setDrawBase(false);
    _tabBar->setElideMode(Qt::ElideNone);
    _tabBar->setFont(AppTheme::font(AppTheme::kTextBody));
    _tabBar->setStyleSheet(tabBarStyle(kTabHeight));
    barRow->addWidget(_tabBar, 1);
    videoColumn->addWidget(_topBar);
    _video = new QStackedWidget(_videoSection);
    _video->setObjectName(u"videoStack"_s);
    videoColumn->addWidget(_video, 1);
    _live = new LiveMonitorPage(s->_language, {}, std::nullopt, nullptr, VehicleModel::tesla, false, true, false,
                                false);
    _video->addWidget(_live);
    // _videoKeys runs parallel to the pages in _video: entry i says what page i shows. syncVideo
    // relies on this and has to change both together.
    _videoKeys = {u"live"_s};
    _sections->addWidget(_videoSection);

    // The order in which sections are added is their number: rebuild() uses _section directly as
    // the stack's index, with video as 0 and the last page as 3.
    _devicesSection = new DevicesSection(*s);
    _sections->addWidget(_devicesSection);
    _service = new ServicePage({}, std::nullopt, nullptr, nullptr);
    _sections->addWidget(_service);
    _me = new MePage(*s);
    _sections->addWidget(_me);

    _nav = new HomeBottomNav({}, 0, [s](int index) { s->_onSectionTap(index); }, AppTheme::background(), this);
    column->addWidget(_nav);

    // Fires for the tab that is already selected as well, which currentChanged does not. The index
    // is -1 when the click hits no tab.
    connect(_tabBar, &QTabBar::tabBarClicked, this, [this](int index) {
        if (!_syncingTabs && index >= 0) _state->_onTabTap(index);
    });
    connect(_tabBar, &QTabBar::currentChanged, this, [this](int index) {
        // A change the shell did not make itself: keys, the wheel, or a tap
        // the controller has not answered yet (then it is the same index and
        // the controller ignores it).
        if (!_syncingTabs && index >= 0) _state->_onTabControllerChanged(index, false);
    });

    connect(s, &HomePageState::changed, this, [this] { rebuild(); });
    connect(&SentryAlerts::statesNotifier(), &EpochNotifier::changed, this, [this] { rebuild(); });
    connect(&FeedbackApi::unreadNotifier(), &EpochNotifier::changed, this, [this] { rebuildNav(); });
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this](AppLanguage language) {
        // The shell's own labels follow the controller's language; a change
        // made anywhere in the application reaches it here.
        _state->_language = language;
        rebuild();
    });
    connect(s, &HomePageState::noticeRequested, this, [this](const HomeNotice &n) { showNotice(n); });
    // The handle is compared so that a late dismissal of an earlier notice does not close the one
    // that replaced it.
    connect(s, &HomePageState::noticeDismissed, this, [this](quint64 handle) {
        if (_weak && _weak->handle() == handle) _weak->dismiss();
    });
    connect(s, &HomePageState::weakSignalNoticeRequested, this,
            [this](quint64 handle, const HomeNotice &n) { showWeakSignalNotice(handle, n); });
    connect(s, &HomePageState::feedbackReplyRequested, this,
            [this](const FeedbackTicket &t, const FeedbackReply &r) { showNewReply(t, r); });
    connect(s, &HomePageState::popToFirstRequested, this, [this] {
        if (Navigator *nav = Navigator::of(this)) nav->popToRoot();
    });
    connect(s, &HomePageState::deviceSettingsRequested, this, [this](const QString &cardId) {
        Navigator::pushFrom(this, makeDeviceSettingsPage(*_state, cardId));
    });

    if (startUp) {
        // The home screen brings itself up to date on its own when the
        // application returns to the foreground.
        _lifecycleListener = connect(&AppLifecycle::source(), &AppLifecycleSource::changed, this,
                                     [this](AppLifecycleState st) { _state->didChangeAppLifecycleState(st); });
        // Runs before the first rebuild(), which then already shows what initState() has set.
        s->initState();
    }
    rebuild();
    if (startUp) {
        // Start-up runs once the first frame is out, as it would after a paint.
        QPointer<HomeShell> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) self->_state->onFirstFrame();
            },
            Qt::QueuedConnection);
    }
}

HomeShell::~HomeShell() {
    // Qt would drop these connections only in the base destructor, after this body. Cutting them
    // first keeps a lifecycle or stack change from calling into a shell that is half taken down.
    QObject::disconnect(_lifecycleListener);
    QObject::disconnect(_stackListener);
    if (_replyDialog) delete _replyDialog.data();
    // Notices shown on the navigator go with the screen they speak for, but
    // for one that tells why the screen went.
    if (_snack && _snack->host() != this) {
        if (_snackOutlivesScreen && _snack->isVisible()) _snack->outliveScreen();
        else delete _snack.data();
    }
    // Deleted directly instead of dismissed, so closed() is not emitted and the state gets no call
    // about it during teardown.
    if (_weak && _weak->host() != this) delete _weak.data();
    _state->dispose();
}

// Looks through the whole navigator, or the window when there is none, and returns the first
// match's button, or null when no such page is open.
QPushButton *HomeShell::logoutButton() const {
    // Sign-out lives in the security centre: its button while one is open
    // over this screen.
    const QWidget *scope = Navigator::of(this);
    if (!scope) scope = window();
    for (SecurityCenterPage *page : scope->findChildren<SecurityCenterPage *>()) {
        return page->logoutButton();
    }
    return nullptr;
}

void HomeShell::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

void HomeShell::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placeNotices();
    // Equal sides count as portrait, as in rebuild(). The rebuild is needed only when the
    // orientation flips, because the tab bar's height and the state's tab list depend on it.
    const bool landscape = event->size().width() > event->size().height();
    if (_landscape != landscape) rebuild();
}

// Brings all the widgets in line with the state. It is the slot for several signals and can be
// reached again from its own calls; such a call only sets _rebuildAgain.
void HomeShell::rebuild() {
    // A change announced while the shell builds is built right after.
    static constexpr int kMaxPasses = 3;
    if (_rebuilding) {
        _rebuildAgain = true;
        return;
    }
    _rebuilding = true;
    // A change during the first pass leads to a second. If the third pass brings yet another, the
    // loop stops and a queued call carries on, so a state that keeps changing cannot block the
    // event loop.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        _rebuildAgain = false;
        HomePageState &s = *_state;
        const QSize size = this->size();
        const bool landscape = size.width() > size.height();
        _landscape = landscape;
        // Comes first in the pass, because the tabs, the blinking tab and the pages below are all
        // taken from what it prepares.
        const QList<ShellTab> tabs = s._prepareShellBuild(landscape, size);

        // The controller's rule, read after the build's tab list is known.
        _blinkTabId = s._sentryBlinkTabId().value_or(QString());
        syncTabBar(tabs, landscape);
        syncVideo(tabs);

        _sections->setCurrentIndex(std::clamp(s._section, 0, _sections->count() - 1));
        _devicesSection->rebuild();
        _service->configure(
            s._devices, s._currentDevice(), [st = &s](const QString &cardId) { st->_selectDevice(cardId); },
            [st = &s] { startDetached(st->_addDevice()); });
        _me->rebuild();
        rebuildNav();
        if (!_rebuildAgain) break;
    }
    _rebuilding = false;
    // A change that kept coming in while the passes ran out is still to be
    // shown: one more rebuild once the event that brought it is handled.
    if (_rebuildAgain) {
        _rebuildAgain = false;
        QMetaObject::invokeMethod(this, &HomeShell::rebuild, Qt::QueuedConnection);
    }
}

// Also runs on its own when the unread count changes, which touches nothing but the bar. The clamp
// to 0..3 matches the four sections.
void HomeShell::rebuildNav() {
    const int section = std::clamp(_state->_section, 0, 3);
    _nav->setItems(_state->_navItems(), section);
    placeNotices();
}

// Returns the parent for notices and, as a side effect, moves the stack listener over when the
// shell finds itself in another navigator. placeNotices() reads the _noticeNav stored here, so
// this has to run before a notice is created.
QWidget *HomeShell::noticeHost() {
    Navigator *nav = Navigator::of(this);
    if (nav != _noticeNav) {
        QObject::disconnect(_stackListener);
        _noticeNav = nav;
        // A page pushed or popped covers or bares the bottom bar.
        if (nav) {
            _stackListener = connect(nav, &Navigator::stackChanged, this, [this] {
                // A page just pushed comes up over everything the navigator
                // holds: the notices go back on top of it.
                if (_weak && !_weak->isHidden()) _weak->raise();
                if (_snack && !_snack->isHidden()) _snack->raise();
                placeNotices();
            });
        }
    }
    return nav ? static_cast<QWidget *>(nav) : this;
}

// Stacks the notices from the bottom up: bottom bar, weak-signal notice, snack bar. Each notice
// adds its own margin in place(), so only what lies beneath it is counted here.
void HomeShell::placeNotices() {
    // The bottom bar counts only while this screen is the one on top; the
    // room it takes is measured in the notices' host.
    QWidget *host = _noticeNav ? static_cast<QWidget *>(_noticeNav.data()) : this;
    bool onTop = true;
    if (_noticeNav) {
        QWidget *top = _noticeNav->top();
        // The shell may be the top page itself or sit somewhere inside it.
        onTop = top && (top == this || top->isAncestorOf(this));
    }
    // With a host 800 px high and the bar's top at y = 720, the inset is 80. isVisibleTo asks only
    // whether the bar is hidden within the shell; whether the shell is covered is what onTop
    // answers.
    const int navInset = onTop && _nav->isVisibleTo(this)
                             ? std::max(0, host->height() - _nav->mapTo(host, QPoint(0, 0)).y())
                             : 0;
    // Continuing with 80: a weak-signal notice 50 px high lifts the snack bar to 130 plus the gap.
    // Once that notice is hidden, the snack bar drops back to 80.
    int snackInset = navInset;
    if (_weak && !_weak->isHidden()) {
        _weak->setBottomInset(navInset);
        snackInset += _weak->height() + AppTheme::kSpaceS;
    }
    if (_snack) _snack->setBottomInset(snackInset);
}

// Changes the existing tabs in place instead of clearing the bar. The flag covers the whole body
// because adding, removing and selecting tabs can all emit currentChanged, which would otherwise
// reach the state as a user's choice.
void HomeShell::syncTabBar(const QList<ShellTab> &tabs, bool landscape) {
    _syncingTabs = true;
    const int height = landscape ? kLandscapeTabHeight : kTabHeight;
    const QString style = tabBarStyle(height);
    // Setting a style sheet makes Qt restyle the widget even if the text is the same, so it is
    // compared first.
    if (_tabBar->styleSheet() != style) _tabBar->setStyleSheet(style);
    // Taken before tabs are added or removed, as the log line below depends on it.
    const bool sameCount = _tabBar->count() == tabs.size();
    while (_tabBar->count() > tabs.size()) _tabBar->removeTab(_tabBar->count() - 1);
    while (_tabBar->count() < tabs.size()) _tabBar->addTab(QString());
    for (int i = 0; i < tabs.size(); ++i) {
        const ShellTab &tab = tabs[i];
        // A blinking tab has an empty text and carries its label as a widget in the left button
        // slot, so a widget there means the tab was blinking after the last sync.
        QWidget *button = _tabBar->tabButton(i, QTabBar::LeftSide);
        if (tab.id == _blinkTabId) {
            auto *blink = qobject_cast<Blink *>(button);
            const auto *label = blink ? static_cast<BlinkTabLabel *>(blink->child()) : nullptr;
            // The label is replaced only when its text differs, so an ordinary rebuild does not
            // restart the blinking.
            if (!label || label->text() != tab.label) {
                if (button) {
                    // Clearing the slot only hides the old widget and leaves it with the bar, so
                    // it has to be deleted separately.
                    _tabBar->setTabButton(i, QTabBar::LeftSide, nullptr);
                    button->deleteLater();
                }
                auto *fresh = new Blink(new BlinkTabLabel(tab.label, _tabBar->font()), 0.15, 600);
                fresh->setObjectName(u"blinkingTabLabel"_s);
                // The wrapper needs this as much as the label inside it, or it would take the
                // clicks meant for the tab.
                fresh->setAttribute(Qt::WA_TransparentForMouseEvents);
                fresh->setFixedSize(fresh->child()->size());
                _tabBar->setTabButton(i, QTabBar::LeftSide, fresh);
            }
            _tabBar->setTabText(i, QString());
        } else {
            if (button) {
                _tabBar->setTabButton(i, QTabBar::LeftSide, nullptr);
                button->deleteLater();
            }
            _tabBar->setTabText(i, tab.label);
        }
        _tabBar->setTabData(i, tab.id);
        // Set for each tab, because a blinking one has no text for a screen reader to read.
        _tabBar->setAccessibleTabName(i, tab.label);
    }
    // The bar follows the state's tab; a bar that kept its tabs but shows
    // another one says so, since a bar that moves without a tap is otherwise
    // hard to tell from one the user moved.
    const int count = _tabBar->count();
    // An index from the state may lie beyond a list that has just become shorter; -1 stands for a
    // bar without tabs.
    const int index = count > 0 ? std::clamp(_state->_tabIndex, 0, count - 1) : -1;
    if (index >= 0 && _tabBar->currentIndex() != index) {
        if (sameCount) appPrint(u"[TAB] sync controller %1 -> %2"_s.arg(_tabBar->currentIndex()).arg(index));
        _tabBar->setCurrentIndex(index);
    }
    _topBar->setFixedHeight(height);
    _syncingTabs = false;
}

// Describes each tab's page as a key, compares the keys with those of the pages in place and
// replaces only the pages that differ. Moving from tab 1 to tab 2 turns the first key into "empty"
// and the second into a real one, so both pages are exchanged, and coming back builds a new page.
void HomeShell::syncVideo(const QList<ShellTab> &tabs) {
    HomePageState &s = *_state;
    const std::optional<DeviceItem> card = s._currentDevice();
    const QString uid = card ? card->uid : QString();
    // At least one, so the live page at index 0 stays even when there are no tabs. The loops below
    // start at 1 and never replace it.
    const int count = std::max<int>(1, int(tabs.size()));
    const int selected = std::clamp(s._tabIndex, 0, count - 1);

    QStringList keys{u"live"_s};
    for (int i = 1; i < count; ++i) {
        const ShellTab &tab = tabs[i];
        if (uid.isEmpty()) {
            keys << u"text:"_s + s._videoPlaceholderText();
        } else if (i == selected) {
            // For a device "A1", a USB tab with category 2 gets "A1|usb|2" and a cloud tab
            // "cloud|A1". The device number is part of the key, so choosing another device
            // replaces the page although the tab stays the same.
            keys << (tab.cloud ? u"cloud|"_s + uid
                               : uid + u"|"_s + (tab.source == DeviceStorageSource::usb ? u"usb"_s : u"tf"_s) + u"|"_s +
                                     QString::number(tab.category.value_or(0)));
        } else {
            keys << u"empty"_s;
        }
    }
    // A page that goes may be the one whose own event brought this rebuild:
    // it is released once that event has been handled.
    const auto release = [this](QWidget *old) {
        // removeWidget takes the page out of the stack but does not delete it. A recordings page
        // is then only told to leave(); the hiding and deferred deletion below are for the other
        // kinds.
        _video->removeWidget(old);
        if (auto *recordings = qobject_cast<MediaFilelistPage *>(old)) {
            recordings->leave();
            return;
        }
        old->hide();
        old->deleteLater();
    };
    // Surplus pages go first, from the end, so the indices of the remaining pages and keys still
    // agree.
    while (_videoKeys.size() > count) {
        release(_video->widget(_video->count() - 1));
        _videoKeys.removeLast();
    }
    for (int i = 1; i < count; ++i) {
        if (i < _videoKeys.size() && _videoKeys[i] == keys[i]) continue;
        QWidget *page = nullptr;
        const QString &key = keys[i];
        if (key == u"empty"_s) {
            page = emptyPage();
        } else if (key.startsWith(u"text:"_s)) {
            page = placeholderPage(key.mid(5));
        } else if (tabs[i].cloud) {
            // The card is present here: a tab gets this far only with a device number, and that
            // comes from the card.
            page = new CloudStoragePage({*card});
        } else {
            page = new MediaFilelistPage(uid, tabs[i].source.value_or(DeviceStorageSource::tf), tabs[i].category,
                                         true);
        }
        page->setProperty("videoKey", key);
        if (i < _videoKeys.size()) {
            // The old page is removed before the new one goes in at the same index, so the later
            // pages keep their places and their keys.
            release(_video->widget(i));
            _video->insertWidget(i, page);
            _videoKeys[i] = key;
        } else {
            _video->addWidget(page);
            _videoKeys << key;
        }
    }
    // Selected after all the exchanges, because removing and inserting pages can move the stack's
    // current index.
    _video->setCurrentIndex(selected);

    const bool onLive = s._onLive();
    // The live page is configured on every rebuild rather than replaced, and _onLive() tells it
    // whether it is the one on show.
    _live->configure(
        s._language, s._devices, s._currentDeviceId, [st = &s](const QString &cardId) { st->_selectDevice(cardId); },
        s._uiVehicle(card), !s._devices.isEmpty() || s._awaitingBoundDevices(), !onLive, onLive, false,
        s._videoPlaceholderText());
}

void HomeShell::showNotice(const HomeNotice &notice) {
    QWidget *host = noticeHost();
    // A notice is tied to its host from construction, through its parent and event filter, so a
    // changed host needs a new bar.
    if (_snack && _snack->host() != host) delete _snack.data();
    if (!_snack) _snack = new HomeSnackBar(host);
    // Sets the inset before the bar appears, so that it comes up in its final position.
    placeNotices();
    _snack->showNotice(notice.text, notice.durationMs.value_or(HomeSnackBar::kDefaultMs));
    // Kept for the destructor, which decides by the latest notice whether the bar may stay on
    // after the screen.
    _snackOutlivesScreen = notice.outlivesScreen;
}

void HomeShell::hideNotice() {
    if (_snack) _snack->hide();
}

void HomeShell::showWeakSignalNotice(quint64 handle, const HomeNotice &notice) {
    // The old notice is closed first, so the state hears of its handle before the new notice takes
    // its place in _weak.
    if (_weak) _weak->dismiss();
    _weak = new HomeWeakSignalNotice(noticeHost(), handle, notice.text,
                                     notice.durationMs.value_or(HomeSnackBar::kDefaultMs));
    QPointer<HomePageState> state(_state);
    connect(_weak, &HomeWeakSignalNotice::closed, this, [this, state](quint64 h) {
        // The closed notice is already hidden, so this lets the snack bar move down into the freed
        // space.
        placeNotices();
        if (state) state->_onWeakSignalNoticeClosed(h);
    });
    placeNotices();
}

void HomeShell::showNewReply(const FeedbackTicket &, const FeedbackReply &reply) {
    if (_replyDialog) {
        // After reject() the dialog is only marked for deletion. Deleting it at once removes it
        // before its successor opens and clears the guarded pointer.
        _replyDialog->reject();
        delete _replyDialog.data();
    }
    const int width = std::clamp(this->width() - 2 * AppTheme::kSpaceL, 280, 420);
    auto *dialog = new NewReplyDialog(reply.text, width, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &NewReplyDialog::viewRequested, this, [this] { Navigator::pushFrom(this, new FeedbackPage); });
    _replyDialog = dialog;
    // open() returns at once, unlike exec(), so the answer arrives later through viewRequested and
    // the dialog deletes itself on closing.
    dialog->open();
}
