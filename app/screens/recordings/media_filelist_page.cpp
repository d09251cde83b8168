/*
 * Shows the recordings of one device and storage source as a list and runs the actions of its
 * rows. MediaFilelistPageState holds the recordings and does the loading; its changed signal
 * queues a rebuild, which asks FilelistView which body fits and then makes new widgets from the
 * state. Taps start coroutines that open a sheet, play, share, download or delete. The page may be
 * destroyed during any wait, so these go through guarded pointers and test them again before
 * touching it. Playing a group hands over to a pushed player page through a shared
 * PlaybackHandOff.
 */
#include "screens/recordings/media_filelist_page.h"

#include "cloud/sentry_alerts.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "models/tesla_clip_name.h"
#include "screens/devices/device_card.h"
#include "screens/devices/hotspot_pair_dialog.h"
#include "screens/home/home_shell.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/recordings/open_local_file.h"
#include "screens/recordings/recordings_icons.h"
#include "screens/recordings/media_share_sheet.h"
#include "screens/player/media_group_playback_page.h"
#include "screens/recordings/storage_entry_tile.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/new_pill.h"
#include "screens/widgets/pull_refresh_area.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kColumnWidth = 760;
constexpr int kRowGap = 8;

// The cast on a pointer gives null for other exception types instead of throwing, and those fall
// back to what(), read as UTF-8.
QString failureText(const std::exception &e) {
    if (const auto *app = dynamic_cast<const AppException *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

// A white rounded card that reports taps on itself (not on its buttons).
class TapCard : public QFrame {
public:
    TapCard(QColor background, std::function<void()> onTap, QWidget *parent = nullptr)
        : QFrame(parent), _background(background), _onTap(std::move(onTap)) {
        // Without a callback the card is passive: no hand cursor, no keyboard focus, and events go
        // on to the base class. The outer card of a group is made this way.
        if (_onTap) {
            setCursor(Qt::PointingHandCursor);
            setFocusPolicy(Qt::StrongFocus);
        }
    }
    void setBackground(QColor colour) {
        _background = colour;
        update();
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // The release must still lie within the card, so pressing and then dragging off it cancels
        // the tap.
        if (event->button() == Qt::LeftButton && _onTap && rect().contains(event->position().toPoint())) {
            // The callback is copied because it may rebuild the list and so destroy this card,
            // together with _onTap, while it runs. For the same reason nothing of the card is
            // touched after the call.
            const auto tap = _onTap;
            tap();
            return;
        }
        QFrame::mouseReleaseEvent(event);
    }
    // Return, Enter and Space act like a tap. Other keys go to the base class, which ignores them,
    // so they travel up to the page and its back handling.
    void keyPressEvent(QKeyEvent *event) override {
        if (_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
            const auto tap = _onTap;
            tap();
            return;
        }
        QFrame::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent *) override {
        // An invalid colour paints nothing and lets the parent show through. Group headers use it
        // to lie on the colour of their card.
        if (!_background.isValid()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        // The half-pixel inset puts the outline on pixel centres: in a card of 100 by 40 it runs
        // from 0.5 to 99.5 across and from 0.5 to 39.5 down.
        card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(card, _background);
        if (hasFocus()) {
            p.setPen(QPen(devicesBlue(), 1.5));
            p.drawPath(card);
        }
    }

private:
    QColor _background;
    std::function<void()> _onTap;
};

// Plain text: the list shows file names, the device's and the cloud's errors.
QLabel *textLabel(const QString &text, int px, const QColor &colour, QWidget *parent, QFont::Weight weight = QFont::Normal) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(AppTheme::font(px, weight));
    AppTheme::setTextColour(label, colour);
    return label;
}

ElidedLabel *elided(const QString &text, int px, const QColor &colour, QWidget *parent,
                    QFont::Weight weight = QFont::Normal) {
    auto *label = new ElidedLabel(parent);
    label->setFont(AppTheme::font(px, weight));
    AppTheme::setTextColour(label, colour);
    label->setFullText(text);
    return label;
}

// The cloud job of a cancelled group download; a failure is only logged.
QCoro::Task<> cancelGroupJob(QString uid, QString jobId) {
    try {
        co_await DeviceStorageApi::cancelMediaJob(uid, jobId);
    } catch (const std::exception &e) {
        appPrint(u"[DOWNLOAD] group cancel job="_s + jobId + u" failed err="_s + failureText(e));
    }
}

// A task that is finished at once, for a callback that must return one but has nothing left to do.
QCoro::Task<> nothing() { co_return; }

// The widget takes ownership of the effect, which covers its children too. A widget holds one
// effect at a time, so calling this again replaces the first instead of fading further.
void dim(QWidget *widget) {
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0.45);
    widget->setGraphicsEffect(effect);
}

QLabel *iconLabel(RecIcon icon, const QColor &colour, int side, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setPixmap(recordingsIcon(icon, colour, side));
    label->setFixedSize(side, side);
    return label;
}

}  // namespace

// ---- lifecycle -------------------------------------------------------------------

MediaFilelistPage::MediaFilelistPage(QString uid, DeviceStorageSource source, std::optional<int> category,
                                     bool extraFlag, QWidget *parent)
    : MediaFilelistPage(std::move(uid), source, category, extraFlag, RecordingsCollaborators::standard(), parent) {}

MediaFilelistPage::MediaFilelistPage(QString uid, DeviceStorageSource source, std::optional<int> category, bool,
                                     RecordingsCollaborators collaborators, QWidget *parent)
    : QWidget(parent), _uid(std::move(uid)), _source(source), _category(category) {
    setObjectName(u"MediaFilelistPage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    // A downloaded file opens through the screen's own routine: the player
    // is a screen pushed over this one.
    {
        const QPointer<MediaFilelistPage> self(this);
        // This replaces whatever opener the caller passed in the collaborators. The lambda only
        // passes on the task of openLocalFile and is not a coroutine itself, so nothing suspended
        // refers to its captures. The inner callback tests self because a notice can come after
        // the page has gone.
        collaborators.openLocalFile = [self](MediaFilelistPageState *, QString file) -> QCoro::Task<> {
            return openLocalFile(QPointer<QWidget>(self.data()), std::move(file), std::nullopt,
                                 [self](const QString &text) {
                                     if (self) self->_notice(text);
                                 });
        };
    }
    // The collaborators are moved from here on and must not be read below this line. The state is
    // a child of the page, but its dispose() is called by the page's destructor.
    _state = new MediaFilelistPageState(
        MediaFilelistPageConfig{.uid = _uid, .source = _source, .attr = _category}, std::move(collaborators), this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _banner = new QWidget(this);
    _banner->setObjectName(u"offlineBanner"_s);
    AppTheme::fillBackground(_banner, QColor(0xFFFFF3E0));
    auto *bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceS);
    bannerRow->setSpacing(AppTheme::kSpaceS);
    bannerRow->addWidget(iconLabel(RecIcon::wifiOff, QColor(0xFFE65100), 18, _banner), 0, Qt::AlignTop);
    _bannerText = new QLabel(_banner);
    _bannerText->setObjectName(u"offlineBannerText"_s);
    _bannerText->setTextFormat(Qt::PlainText);
    _bannerText->setWordWrap(true);
    _bannerText->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(_bannerText, QColor(0xFF8D4B00));
    bannerRow->addWidget(_bannerText, 1);
    _pairButton = new QPushButton(_banner);
    _pairButton->setObjectName(u"pairButton"_s);
    AppTheme::styleTextButton(_pairButton);
    // The coroutine is given a guarded pointer because the pairing dialog can stay open longer
    // than the page lives.
    connect(_pairButton, &QPushButton::clicked, this,
            [this] { startDetached(_pair(QPointer<MediaFilelistPage>(this))); });
    bannerRow->addWidget(_pairButton, 0, Qt::AlignVCenter);
    _banner->hide();
    column->addWidget(_banner);

    // Shared by the pull callback and the first-frame step below, both of which run later and must
    // notice when the state has gone.
    const QPointer<MediaFilelistPageState> state(_state);
    _pull = new PullRefreshArea(
        [state]() -> QCoro::Task<> {
            if (!state) return nothing();
            return state->_refresh();
        },
        this);
    _pull->setObjectName(u"recordingsPull"_s);
    column->addWidget(_pull, 1);
    connect(_pull->scrollArea()->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Positions are kept per list, under the key of the one on show. rebuild() empties the key
        // before it swaps the content and _restoreScroll sets its flag, so movements of the bar
        // that the user did not make do not overwrite a stored place.
        if (!_restoringScroll && !_scrollKeyShown.isEmpty()) _scrollPositions.insert(_scrollKeyShown, value);
    });

    connect(_state, &MediaFilelistPageState::changed, this, [this] { _scheduleRebuild(); });
    connect(_state, &MediaFilelistPageState::noticeRequested, this,
            [this](const MediaFilelistNotice &n) { _notice(n.text, n.durationMs); });
    connect(_state, &MediaFilelistPageState::closeRequested, this, [this] {
        // Pops only when the topmost screen is or contains this page and is not the navigator's
        // root. With a player lying above, the request is ignored; otherwise the pop would close
        // the player instead.
        if (Navigator *nav = Navigator::of(this); nav && nav->top() != nav->root() && nav->top()->isAncestorOf(this))
            Navigator::popFrom(this);
    });
    // Texts are fixed when their widgets are made, so a new language needs a new build.
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this] { _scheduleRebuild(); });

    // The signals are connected before this call, so a change, notice or close request raised in
    // it is not lost. The first build follows directly and does not wait for a queued one, so the
    // page has content before it is first shown.
    _state->initState();
    rebuild();
    // The controller's first-frame step runs once the first frame is out.
    QMetaObject::invokeMethod(
        this,
        [state] {
            // The page may have been closed between the queueing and this call, so both the
            // pointer and mounted() are tested.
            if (state && state->mounted()) {
                state->onFirstFrame();
            }
        },
        Qt::QueuedConnection);
}

MediaFilelistPage::~MediaFilelistPage() {
    // Set before dispose(), whose notices still arrive at _notice while the page is being torn
    // down. From here on _notice no longer makes a snack bar on the page itself. dispose() runs in
    // this body, while the page's members still exist.
    _closing = true;
    if (_snack) delete _snack.data();
    _state->dispose();
}

// Hides the page at once and deletes it from the event loop. The flag tells _notice that only the
// page is leaving and its window stays, so a late message may be shown there; a page destroyed
// without this call drops such messages unless a home shell is among its parents.
void MediaFilelistPage::leave() {
    _leaving = true;
    hide();
    deleteLater();
}

HomeSnackBar *MediaFilelistPage::ownSnackBar() const { return _snack.data(); }

// Tries three places in turn: the nearest home shell among the parents, then the window if the
// page is being destroyed, and otherwise a snack bar owned by the page and reused for later
// notices. A missing duration becomes the snack bar's default.
void MediaFilelistPage::_notice(const QString &text, std::optional<qint64> durationMs) {
    const qint64 ms = durationMs.value_or(HomeSnackBar::kDefaultMs);
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        if (auto *shell = qobject_cast<HomeShell *>(w)) {
            shell->showNotice(HomeNotice{text, ms});
            return;
        }
    }
    if (_closing) {
        // Told on the window the page leaves, for the notice's time.
        // Nobody to tell when the window goes too (hidden by then).
        QWidget *host = window();
        // host equals this when the page is a window of its own; a bar placed on it would vanish
        // with it.
        if (!_leaving || host == this || !host->isVisible()) return;
        auto *snack = new HomeSnackBar(host);
        snack->setObjectName(u"recordingsLeftNotice"_s);
        snack->outliveScreen();
        snack->showNotice(text, ms);
        return;
    }
    // Outside the home screen (the hotspot-paired home, a test) the screen
    // keeps a snack bar of its own.
    if (!_snack) _snack = new HomeSnackBar(this);
    _snack->showNotice(text, ms);
}

// Joins many changes into one rebuild: three changed signals in the same turn of the event loop
// queue a single call. The flag is cleared before rebuild() runs, so a change raised during the
// build queues a further one and is not swallowed.
void MediaFilelistPage::_scheduleRebuild() {
    if (_rebuildQueued) return;
    _rebuildQueued = true;
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<MediaFilelistPage>(this)] {
            if (!self) return;
            self->_rebuildQueued = false;
            self->rebuild();
        },
        Qt::QueuedConnection);
}

void MediaFilelistPage::keyPressEvent(QKeyEvent *event) {
    // Alt must be the only modifier for the left arrow to count as back. When no hour is open
    // handleBack() returns false, and the event goes on to the base class and from there to the
    // parents, which can then close the screen.
    const bool back = event->key() == Qt::Key_Back || event->key() == Qt::Key_Escape ||
                      (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
    if (back && handleBack()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Uses up the back step only while an hour is open and returns to the list of all hours. False
// means the caller should treat it as leaving the page.
bool MediaFilelistPage::handleBack() {
    if (!FilelistView::_isDrilledIntoHour(*_state)) return false;
    _state->_openHour.reset();
    rebuild();
    return true;
}

void MediaFilelistPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The floating pill is in no layout, so it has to be placed again by hand whenever the page
    // changes size.
    _placeFloating();
}

void MediaFilelistPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    _placeFloating();
    _noteNewShown();
}

// Reports the new events on the built rows as seen, but only if the page is visible. A rebuild of
// a hidden page therefore reports nothing, and showEvent calls this again to catch up.
void MediaFilelistPage::_noteNewShown() {
    if (!_newOnRows.isEmpty() && isVisible()) SentryAlerts::noteShown(_uid, _newOnRows, true);
}

// ---- frame -----------------------------------------------------------------------

void MediaFilelistPage::_refreshBanner() {
    const bool offline = _state->_offline();
    _banner->setVisible(offline);
    if (!offline) return;
    const bool needsPairing = LocalDeviceLink::unpaired(_uid);
    _bannerText->setText(
        needsPairing
            ? ::tr(u"本机还没在这台设备上配对：手机连着设备热点时输入设备密码即可（设备联网时打开 App 也会自动登记）"_s)
            : FilelistView::_offlineBannerText(*_state));
    _pairButton->setText(::tr(u"配对"_s));
    _pairButton->setVisible(needsPairing);
}

QCoro::Task<> MediaFilelistPage::_pair(QPointer<MediaFilelistPage> self) {
    if (!self) co_return;
    // Copied before the wait, as the page may be gone when the dialog closes.
    const QString uid = self->_uid;
    const bool paired = co_await showHotspotPairDialog(self.data(), uid);
    if (!paired || !self || !self->_state->mounted()) co_return;
    // Shows the new pairing in the banner at once; the refresh after it can take longer.
    self->rebuild();
    co_await self->_state->_refresh();
}

// Replaces the whole content from the current state. The order matters: the scroll key and the
// list of new rows are emptied first because _buildList fills them again, and what follows works
// on the results. Reporting new rows, restoring the scroll position and placing the pill all need
// the content that has just been set.
void MediaFilelistPage::rebuild() {
    _refreshBanner();
    const FilelistBodyFlags flags = FilelistView::bodyFlagsOf(*_state);
    _body = FilelistView::bodyFor(flags);
    // The pill is a child of the page and not of the list, so replacing the content does not
    // remove it.
    if (_floating) {
        _floating->deleteLater();
        _floating = nullptr;
    }
    _scrollKeyShown.clear();
    _newOnRows.clear();
    _pull->setContent(_buildList(_body));
    _noteNewShown();
    _restoreScroll();
    _placeFloating();
}

// Sets the stored position twice, now and in the next turn of the event loop, because a scroll bar
// clamps to its current range. With 900 stored and a range that still ends at 600, the first call
// gives 600; once the layout has grown the range to 1400, the second reaches 900. The flag keeps
// the 600 from being stored in between.
void MediaFilelistPage::_restoreScroll() {
    QScrollBar *bar = _pull->scrollArea()->verticalScrollBar();
    if (_scrollKeyShown.isEmpty()) return;
    const int value = _scrollPositions.value(_scrollKeyShown, 0);
    // The range is known once the new content has been laid out.
    _restoringScroll = true;
    _pull->scrollArea()->widget()->adjustSize();
    bar->setValue(value);
    QTimer::singleShot(0, this, [self = QPointer<MediaFilelistPage>(this), key = _scrollKeyShown, value] {
        if (!self) return;
        // A rebuild in the meantime may have put another list on show, whose position must not be
        // changed with this value. The flag is lifted in either case.
        if (self->_scrollKeyShown == key) self->_pull->scrollArea()->verticalScrollBar()->setValue(value);
        self->_restoringScroll = false;
    });
}

// The stretches of 1 above and 2 below place the child somewhat above the middle: with 300 pixels
// to spare, 100 go above it and 200 below.
QWidget *MediaFilelistPage::_centred(QWidget *child) {
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    layout->addStretch(1);
    layout->addWidget(child, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    return box;
}

// Returns a widget without a parent, which rebuild() hands to the pull area. Bodies that fill the
// screen return from the switch; the lists share the column built after it. Besides making widgets
// it sets _scrollKeyShown, adds to _newOnRows, may set _floating and may ask for the next page, so
// it relies on rebuild() having reset those members.
QWidget *MediaFilelistPage::_buildList(FilelistBody body) {
    const MediaFilelistPageState &s = *_state;
    switch (body) {
    case FilelistBody::connecting: {
        auto *box = new QWidget;
        box->setObjectName(u"connectingBody"_s);
        auto *col = new QVBoxLayout(box);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(new BusySpinner(32, devicesBlue(), box), 0, Qt::AlignHCenter);
        // With the link to the device up, only the listing is still awaited, so the text speaks of
        // reading files and no longer of connecting.
        auto *text = textLabel(DeviceStorageApi::appLinkUp() ? ::tr(u"正在读取文件…"_s) : ::tr(u"正在连接设备…"_s),
                               AppTheme::kTextBody, AppTheme::textSecondary(), box);
        text->setObjectName(u"connectingText"_s);
        col->addWidget(text, 0, Qt::AlignHCenter);
        return _centred(box);
    }
    case FilelistBody::loadError: {
        auto *box = new QWidget;
        auto *col = new QVBoxLayout(box);
        col->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
        auto *line = textLabel(s._error.value_or(QString()), AppTheme::kTextBody, AppTheme::textPrimary(), box);
        line->setObjectName(u"loadErrorLine"_s);
        line->setWordWrap(true);
        col->addWidget(line);
        col->addStretch(1);
        return box;
    }
    case FilelistBody::outlineFailed:
        return _centred(_outlineFailedPanel());
    case FilelistBody::readingUndetermined:
        // Neither number is known yet, so both are passed as zero.
        return _centred(_fileReadProgress(0, 0));
    case FilelistBody::noVideo: {
        auto *text = textLabel(::tr(u"当前源没有视频文件"_s), AppTheme::kTextBody, AppTheme::textSecondary(), nullptr);
        text->setObjectName(u"noVideoText"_s);
        return _centred(text);
    }
    // The counting body, the flat list and the drill-down all go on to the column below.
    default:
        break;
    }

    // The lists: a column as wide as is comfortable to read.
    auto *outer = new QWidget;
    auto *outerRow = new QHBoxLayout(outer);
    outerRow->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceL);
    auto *columnWidget = new QWidget(outer);
    columnWidget->setObjectName(u"recordingsColumn"_s);
    columnWidget->setMaximumWidth(kColumnWidth);
    outerRow->addWidget(columnWidget, 1);
    auto *column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kRowGap);

    const QList<MediaFilelistItem> items = s._currentItems();
    QList<MediaClipGroup> clip;
    QList<MediaClipGroup> loose;
    QList<MediaClipGroup> groups;
    if (!items.isEmpty()) {
        groups = s._groupsFor(items);
        // Splits the groups without changing their order. Only the drill-down uses the two parts,
        // as it puts clips under their hours and loose files after them; the flat list goes
        // through all groups as they come.
        for (const MediaClipGroup &g : groups) (FilelistView::isClipGroup(g) ? clip : loose).append(g);
        column->addWidget(_headerLine());
    }
    // Shows how many files of the total have been read and asks for the next page. When the state
    // reports a change, the list is built again, and that build asks for the page after it while
    // counting lasts. The zero timer keeps the loading from starting, and from reporting a change,
    // in the middle of this build.
    if (body == FilelistBody::readingCounts) {
        // The rest of the flat listing first.
        QTimer::singleShot(0, this, [state = QPointer<MediaFilelistPageState>(_state)] {
            if (state && state->mounted()) state->_loadNextPage();
        });
        column->addSpacing(AppTheme::kSpaceXl);
        column->addWidget(_fileReadProgress(items.size(), s._currentTotalFiles()), 0, Qt::AlignHCenter);
        column->addStretch(1);
        return outer;
    }
    if (body == FilelistBody::flatList) {
        // Names the list on show, so that rebuild() can put back its scroll position; bodies that
        // leave the key empty have none stored.
        _scrollKeyShown = FilelistView::_scrollKey(s, std::nullopt);
        // A group of several cameras becomes a card that opens, any other a plain tile for its
        // first file. front() needs at least one item in the group.
        for (const MediaClipGroup &g : groups)
            column->addWidget(g.isMultiCamera ? _buildGroupCard(g) : _buildItemTile(g.items.front(), std::nullopt, true));
        column->addStretch(1);
        return outer;
    }
    _buildDrillDown(column, clip, loose);
    return outer;
}

QWidget *MediaFilelistPage::_headerLine() {
    auto *line = elided(FilelistView::headerLine(*_state), AppTheme::kTextSmall, AppTheme::textSecondary(), nullptr);
    line->setObjectName(u"headerLine"_s);
    return line;
}

// Offers two ways on after the outline could not be read: asking for it again, or the slower full
// scan that does without it.
QWidget *MediaFilelistPage::_outlineFailedPanel() {
    auto *panel = new QWidget;
    panel->setObjectName(u"outlineFailedPanel"_s);
    auto *col = new QVBoxLayout(panel);
    col->setSpacing(AppTheme::kSpaceM);
    col->addWidget(iconLabel(RecIcon::cloudOff, AppTheme::textMuted(), 48, panel), 0, Qt::AlignHCenter);
    auto *title = textLabel(::tr(u"目录暂未获取"_s), AppTheme::kTextTitle, AppTheme::textPrimary(), panel, QFont::DemiBold);
    col->addWidget(title, 0, Qt::AlignHCenter);
    // A known weak signal is named as the cause; otherwise the text gives the likely reasons.
    // Either one takes the place of {0}, above the line that suggests a retry.
    const QString reason = DeviceStorageApi::isWeakSignal(_uid) ? DeviceStorageApi::weakSignalMessage()
                                                                 : ::tr(u"设备可能正忙(推流/上传)或信号不稳"_s);
    auto *line = textLabel(trf(u"{0}\n连上后点重试"_s, {reason}), AppTheme::kTextBody, AppTheme::textSecondary(), panel);
    line->setObjectName(u"outlineFailedText"_s);
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    col->addWidget(line);
    auto *retry = new QPushButton(::tr(u"点击重试"_s), panel);
    retry->setObjectName(u"retryOutline"_s);
    AppTheme::stylePrimaryButton(retry, 40);
    retry->setMinimumWidth(180);
    connect(retry, &QPushButton::clicked, this, [this] { _state->_retryOutline(); });
    col->addWidget(retry, 0, Qt::AlignHCenter);
    auto *full = new QPushButton(::tr(u"完整扫描(较慢,会读取整张卡)"_s), panel);
    full->setObjectName(u"fullScan"_s);
    AppTheme::styleTextButton(full);
    connect(full, &QPushButton::clicked, this, [this] { _state->_fullScan(); });
    col->addWidget(full, 0, Qt::AlignHCenter);
    return panel;
}

// Shows reading progress in the middle of the page. FilelistView::readProgress works out the texts
// and the fraction; when it does not know the fraction, as may be the case with a total of zero,
// the ring is given none.
QWidget *MediaFilelistPage::_fileReadProgress(qint64 read, qint64 total) {
    const ReadProgressValues v = FilelistView::readProgress(read, total);
    auto *box = new QWidget;
    box->setObjectName(u"fileReadProgress"_s);
    auto *col = new QVBoxLayout(box);
    col->setSpacing(AppTheme::kSpaceM);
    auto *ringBox = new QWidget(box);
    ringBox->setFixedSize(88, 88);
    auto *ring = new BusySpinner(88, devicesBlue(), ringBox);
    ring->setProgress(v.known ? std::optional<qreal>(v.fraction) : std::nullopt);
    auto *centre = textLabel(v.centre, AppTheme::kTextBody, AppTheme::textPrimary(), ringBox, QFont::DemiBold);
    centre->setObjectName(u"readProgressCentre"_s);
    centre->setAlignment(Qt::AlignCenter);
    // The label has the same 88 by 88 area as the ring and lies over it, so the centred text falls
    // in the ring's middle. Neither is in a layout.
    centre->setGeometry(0, 0, 88, 88);
    col->addWidget(ringBox, 0, Qt::AlignHCenter);
    auto *caption = textLabel(v.caption, AppTheme::kTextSmall, AppTheme::textSecondary(), box);
    caption->setObjectName(u"readProgressCaption"_s);
    col->addWidget(caption, 0, Qt::AlignHCenter);
    return box;
}

// The same progress as a small pill over an hour whose first files are already listed. It belongs
// to the page and not to the scrolled content, so it stays in place while the list moves.
QWidget *MediaFilelistPage::_floatingReadProgress(qint64 read, qint64 total) {
    const ReadProgressValues v = FilelistView::readProgress(read, total);
    auto *pill = new QFrame(this);
    pill->setObjectName(u"floatingReadProgress"_s);
    // Lets clicks through to the rows beneath the pill.
    pill->setAttribute(Qt::WA_TransparentForMouseEvents);
    pill->setStyleSheet(u"#floatingReadProgress { background: rgba(0,0,0,165); border-radius: 14px; }"_s);
    auto *row = new QHBoxLayout(pill);
    row->setContentsMargins(10, 4, 12, 4);
    row->setSpacing(6);
    auto *ring = new BusySpinner(14, Qt::white, pill);
    ring->setProgress(v.known ? std::optional<qreal>(v.fraction) : std::nullopt);
    row->addWidget(ring);
    auto *text = textLabel(v.pill, AppTheme::kTextSmall, Qt::white, pill);
    text->setObjectName(u"floatingReadText"_s);
    row->addWidget(text);
    pill->adjustSize();
    return pill;
}

void MediaFilelistPage::_placeFloating() {
    if (!_floating) return;
    _floating->adjustSize();
    // The corner of the pull area is converted to page coordinates, because a visible banner
    // pushes that area down. With the area 400 wide and starting at y 40, a pill 120 wide lands at
    // x 280 less the margin and y 40 plus the gap.
    const QPoint topRight = _pull->mapTo(this, QPoint(_pull->width(), 0));
    _floating->move(topRight.x() - _floating->width() - AppTheme::kSpaceM, topRight.y() + AppTheme::kSpaceS);
    // A child made after its parent was shown stays hidden until it is shown itself, and raise()
    // keeps it above the new list.
    _floating->show();
    _floating->raise();
}

// ---- hour view ---------------------------------------------------------------------

QWidget *MediaFilelistPage::_backToAllButton() {
    auto *back = new QPushButton(::tr(u"返回"_s));
    back->setObjectName(u"backToAll"_s);
    back->setIcon(recordingsQIcon(RecIcon::back, devicesBlue(), 16));
    back->setCursor(Qt::PointingHandCursor);
    back->setFlat(true);
    back->setFont(AppTheme::font(AppTheme::kTextBody));
    back->setStyleSheet(u"QPushButton { color: %1; border: none; padding: 4px 8px; }"_s.arg(AppTheme::css(devicesBlue())));
    connect(back, &QPushButton::clicked, this, [this] {
        // The same step as handleBack(). The position in the hour stays stored under that hour's
        // own key and is found again when it is reopened.
        _state->_openHour.reset();
        rebuild();
    });
    return back;
}

QWidget *MediaFilelistPage::_crumb(const QString &text) {
    auto *crumb = elided(text, AppTheme::kTextBody, AppTheme::textPrimary(), nullptr, QFont::Bold);
    crumb->setObjectName(u"crumb"_s);
    return crumb;
}

// Building this row is what requests the next page; it does not wait to be scrolled into view. It
// must therefore be added only while there is more to load, and every rebuild that still contains
// it asks again. The timer puts the request after the current build.
QWidget *MediaFilelistPage::_loadingRow() {
    auto *row = new QWidget;
    row->setObjectName(u"loadingRow"_s);
    auto *layout = new QHBoxLayout(row);
    layout->addWidget(new BusySpinner(20, devicesBlue(), row), 0, Qt::AlignHCenter);
    QTimer::singleShot(0, this, [state = QPointer<MediaFilelistPageState>(_state)] {
        if (state && state->mounted()) state->_loadNextPage();
    });
    return row;
}

// Fills the column at one of two levels: all hours with the loose files after them, or the files
// of the open hour. FilelistView::drillDown decides which hour is open, which groups belong to it
// and whether more is to come. The breadcrumbs above the rows are built for both.
void MediaFilelistPage::_buildDrillDown(QVBoxLayout *column, const QList<MediaClipGroup> &timed,
                                        const QList<MediaClipGroup> &loose) {
    const MediaFilelistPageState &s = *_state;
    const DrillDownValues v = FilelistView::drillDown(s, timed);
    auto *crumbs = new QWidget;
    crumbs->setObjectName(u"breadcrumbs"_s);
    auto *crumbRow = new QHBoxLayout(crumbs);
    crumbRow->setContentsMargins(0, 0, 0, 0);
    crumbRow->setSpacing(AppTheme::kSpaceXs);
    if (!v.open) {
        crumbRow->addWidget(_crumb(::tr(u"全部"_s)), 1);
    } else {
        crumbRow->addWidget(_backToAllButton());
        crumbRow->addWidget(textLabel(u"›"_s, AppTheme::kTextBody, AppTheme::textSecondary(), crumbs));
        crumbRow->addWidget(_crumb(FilelistView::_hourDate(*v.open) + u' ' + FilelistView::_hourTitle(*v.open)), 1);
    }
    column->addWidget(crumbs);

    const bool moreRows = v.moreToLoad;
    if (!v.open) {
        _scrollKeyShown = FilelistView::_scrollKey(s, std::nullopt);
        // Sorted into hours once here, so that each row can look up its own groups.
        const QMap<QString, QList<MediaClipGroup>> buckets = MediaFilelistPageState::_hourBuckets(timed);
        for (const QString &hour : v.hours) column->addWidget(_hourRow(FilelistView::hourRow(s, buckets, hour)));
        for (const MediaClipGroup &g : loose) column->addWidget(_buildItemTile(g.items.front(), std::nullopt, true));
        if (moreRows) column->addWidget(_loadingRow());
        column->addStretch(1);
        return;
    }
    // An open hour without rows is either really empty or still being read. With 12 files expected
    // and none loaded the progress shows; with none expected, the text does. The scroll key stays
    // empty on this path, so no position is stored for a list that is not there yet.
    if (v.openGroups.isEmpty()) {
        QWidget *inner = v.expected < 1 ? static_cast<QWidget *>(textLabel(::tr(u"这一小时没有文件"_s), AppTheme::kTextBody,
                                                                          AppTheme::textSecondary(), nullptr))
                                        : _fileReadProgress(v.loaded, v.expected);
        // The progress box already has a name and keeps it; only the text needs one.
        inner->setObjectName(inner->objectName().isEmpty() ? u"emptyHourText"_s : inner->objectName());
        column->addStretch(1);
        column->addWidget(inner, 0, Qt::AlignHCenter);
        column->addStretch(2);
        return;
    }
    _scrollKeyShown = FilelistView::_scrollKey(s, v.open);
    for (const MediaClipGroup &g : v.openGroups)
        column->addWidget(g.isMultiCamera ? _buildGroupCard(g) : _buildItemTile(g.items.front(), std::nullopt, true));
    // General paging is continued only from the last hour. The other hours depend on the fetch
    // that _openHourRow asked for.
    if (v.lastHour == v.open && moreRows) column->addWidget(_loadingRow());
    column->addStretch(1);
    // Only stored here; rebuild() places and shows it once the content is set.
    if (v.floatingProgress) _floating = _floatingReadProgress(v.loaded, v.expected);
}

QWidget *MediaFilelistPage::_hourRow(const HourRowValues &row) {
    const QString hour = row.hour;
    // The key is captured by value, since the row values do not outlive the build.
    auto *card = new TapCard(AppTheme::surface(), [this, hour] { _openHourRow(hour); });
    card->setObjectName(u"hourRow"_s);
    card->setProperty("hourKey", hour);
    auto *layout = new QHBoxLayout(card);
    layout->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceM, AppTheme::kSpaceM);
    layout->setSpacing(AppTheme::kSpaceM);
    layout->addWidget(iconLabel(RecIcon::clock, devicesBlue(), 22, card));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(NewPill::kSpaceAfter);
    if (!row.newKeys.isEmpty()) {
        auto *pill = new NewPill(u"新"_s, card);
        pill->setObjectName(u"hourNewPill"_s);
        titleRow->addWidget(pill);
        // Collected while the rows are made, so what _noteNewShown reports is exactly what carries
        // a pill.
        _newOnRows << row.newKeys;
    }
    auto *title = textLabel(row.title, AppTheme::kTextBody, AppTheme::textPrimary(), card, QFont::Medium);
    title->setObjectName(u"hourTitle"_s);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    auto *subtitle = elided(row.subtitle, AppTheme::kTextSmall, AppTheme::textSecondary(), card);
    subtitle->setObjectName(u"hourSubtitle"_s);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    layout->addWidget(iconLabel(RecIcon::chevron, AppTheme::textMuted(), 18, card));
    if (row.dimmed) dim(card);
    return card;
}

// Asks for the files of that hour, then opens it. Setting _openHour is a plain assignment that
// signals nothing, so the rebuild is called by hand.
void MediaFilelistPage::_openHourRow(const QString &hour) {
    _state->_fetchHour(hour);
    _state->_openHour = hour;
    rebuild();
}

// ---- group cards -----------------------------------------------------------------

QWidget *MediaFilelistPage::_groupLeading(const MediaClipGroup &group) {
    auto *avatar = new QLabel;
    avatar->setObjectName(u"groupLeading"_s);
    avatar->setFixedSize(40, 40);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setStyleSheet(u"background: %1; border-radius: 20px;"_s.arg(AppTheme::css(QColor(0xFFDCE9FB))));
    const QString picture = FilelistView::groupPicture(group);
    const QPixmap pixmap = clipKindPicture(picture, 22);
    // Records which picture the avatar really shows. It is empty when no picture could be loaded
    // and the general collection icon stands in.
    avatar->setProperty("picture", pixmap.isNull() ? QString() : picture);
    avatar->setPixmap(pixmap.isNull() ? recordingsIcon(RecIcon::videoCollection, QColor(0xFF0D3A73), 22) : pixmap);
    return avatar;
}

QWidget *MediaFilelistPage::_groupActionButton(const MediaClipGroup &group) {
    const MediaFilelistPageState &s = *_state;
    const QString tooltip = FilelistView::groupActionTooltip(s, group);
    // A group whose download is running gets a stop button inside a progress ring, any other the
    // download button. The ring is set once per build, so it moves on only when a change of the
    // state rebuilds the list.
    if (FilelistView::taskRunsFor(s, group)) {
        auto *box = new QWidget;
        box->setObjectName(u"groupStopBox"_s);
        box->setFixedSize(34, 34);
        auto *ring = new BusySpinner(34, devicesBlue(), box);
        // Read without a null check: taskRunsFor may return true only while a task is set.
        ring->setProgress(s._task->progress());
        auto *stop = recordingsIconButton(int(RecIcon::stop), tooltip, box);
        stop->setObjectName(u"groupStop"_s);
        stop->move(0, 0);
        connect(stop, &QToolButton::clicked, this, [this] { _cancelGroupDownload(); });
        return box;
    }
    auto *download = recordingsIconButton(int(RecIcon::download), tooltip, nullptr);
    download->setObjectName(u"groupDownload"_s);
    download->setEnabled(FilelistView::groupDownloadEnabled(s));
    // The group is copied into the closure, because the list it came from lasts only for this
    // build.
    connect(download, &QToolButton::clicked, this, [this, group] {
        startDetached(_state->_downloadGroup(group));
    });
    return download;
}

// Stops the running download in steps: the task itself, the display, the uploads ahead of it and
// last its cloud job. The local shared pointer keeps the task alive even if the state lets go of
// it on the way.
void MediaFilelistPage::_cancelGroupDownload() {
    const std::shared_ptr<DownloadTask> task = _state->_task;
    if (!task) return;
    task->cancel();
    rebuild();
    _state->_cancelUploadsAhead(*task, u"stopped"_s);
    // Without a job id there is nothing to cancel in the cloud. The flag is set before the request
    // starts, so a second tap on stop sends no second request.
    if (!task->jobId || task->jobId->isEmpty() || task->cancelJobSent) return;
    task->cancelJobSent = true;
    const QString jobId = *task->jobId;
    startDetached(cancelGroupJob(_uid, jobId));
}

QWidget *MediaFilelistPage::_buildGroupCard(const MediaClipGroup &group) {
    const MediaFilelistPageState &s = *_state;
    const bool expanded = s._expandedGroups.contains(group.key);
    const int local = FilelistView::localCount(s, group);
    const bool active = FilelistView::groupActive(s, group);
    // Has a value only if the group belongs to an event that counts as new. It decides on the pill
    // and is also added to the keys reported as seen.
    const std::optional<QString> newKey = MediaFilelistPageState::_sentryEventKeyOf(group, s._sentryNewKeys());
    if (newKey) _newOnRows << *newKey;
    const bool target = s._groupIsSentryTarget(group);

    // The outer card takes no taps. Only the header does, so that the file tiles in an opened card
    // can react on their own.
    auto *card = new TapCard(target ? QColor(0xFFEAF3FF) : AppTheme::surface(), nullptr);
    card->setObjectName(u"groupCard"_s);
    card->setProperty("groupKey", group.key);
    card->setProperty("expanded", expanded);
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto *header = new TapCard(QColor(), [this, group] { _toggleGroup(group); }, card);
    header->setObjectName(u"groupHeader"_s);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceS, AppTheme::kSpaceS);
    row->setSpacing(AppTheme::kSpaceM);
    row->addWidget(_groupLeading(group));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(NewPill::kSpaceAfter);
    if (newKey) {
        auto *pill = new NewPill(u"新"_s, header);
        pill->setObjectName(u"groupNewPill"_s);
        titleRow->addWidget(pill);
    }
    // A group without a time is titled with its key.
    const QString time = group.time ? FilelistView::_formatClockTime(group.time) : group.key;
    auto *title = elided(time, AppTheme::kTextBody, AppTheme::textPrimary(), header, QFont::Medium);
    title->setObjectName(u"groupTitle"_s);
    titleRow->addWidget(title, 1);
    texts->addLayout(titleRow);
    auto *subtitle = elided(FilelistView::_groupSubtitle(s, group, active), AppTheme::kTextSmall,
                            AppTheme::textSecondary(), header);
    subtitle->setObjectName(u"groupSubtitle"_s);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    // Play and share work on local files, so they appear once at least one camera's file is
    // downloaded; the tooltips name how many.
    if (local > 0) {
        auto *play = recordingsIconButton(int(RecIcon::play), trf(u"同步回放已下载的 {0} 路"_s, {local}), header);
        play->setObjectName(u"groupPlay"_s);
        connect(play, &QToolButton::clicked, this, [this, group] { startDetached(_playGroup(group)); });
        row->addWidget(play);
        auto *share = recordingsIconButton(int(RecIcon::share), trf(u"分享已下载的 {0} 路"_s, {local}), header);
        share->setObjectName(u"groupShare"_s);
        connect(share, &QToolButton::clicked, this, [this, group] { startDetached(_shareGroup(group)); });
        row->addWidget(share);
    }
    row->addWidget(_groupActionButton(group));
    auto *chevron = iconLabel(expanded ? RecIcon::expandLess : RecIcon::expandMore, AppTheme::textSecondary(), 20, header);
    chevron->setObjectName(u"groupExpandIcon"_s);
    row->addWidget(chevron);
    col->addWidget(header);

    if (expanded) {
        auto *divider = new QFrame(card);
        divider->setFixedHeight(1);
        divider->setStyleSheet(u"background: %1; border: none;"_s.arg(AppTheme::css(AppTheme::divider())));
        col->addWidget(divider);
        for (const MediaFilelistItem &item : group.items) {
            // The camera label comes from the file name. A name that cannot be parsed gives a tile
            // without one. Local actions are off for these tiles, as the header already offers
            // play and share for the group.
            const std::optional<TeslaClipName> name = TeslaClipName::tryParse(item.name);
            col->addWidget(_buildItemTile(item, name ? std::optional<QString>(name->cameraLabel()) : std::nullopt, false));
        }
        col->addSpacing(AppTheme::kSpaceS);
    }
    // Offline, a group is faded only if nothing of it is on this machine. One with 2 of 4 files
    // downloaded stays at full strength, because those 2 can still be played.
    if (s._offline() && local == 0) dim(card);
    return card;
}

// Opens or closes a group. Opening one with a new event, or the one an alert points to, also
// reports it as played, using its first file's path; closing reports nothing. The test comes
// before the change, while the old expanded state still holds.
void MediaFilelistPage::_toggleGroup(const MediaClipGroup &group) {
    MediaFilelistPageState &s = *_state;
    const bool expanded = s._expandedGroups.contains(group.key);
    if (!expanded && !group.items.isEmpty() &&
        (MediaFilelistPageState::_sentryEventKeyOf(group, s._sentryNewKeys()) || s._groupIsSentryTarget(group)))
        startDetached(SentryAlerts::playedPath(_uid, group.items.front().path));
    if (expanded)
        s._expandedGroups.remove(group.key);
    else
        s._expandedGroups.insert(group.key);
    rebuild();
}

// ---- file tiles ------------------------------------------------------------------

QWidget *MediaFilelistPage::_buildItemTile(const MediaFilelistItem &item, std::optional<QString> cameraLabel,
                                           bool localActions) {
    const MediaFilelistPageState &s = *_state;
    const StorageEntryValues values = FilelistView::tileValues(s, item, cameraLabel);
    const QPointer<MediaFilelistPage> self(this);
    StorageEntryTileActions actions;
    actions.onTap = [self, item] {
        if (self) startDetached(self->_showActions(item));
    };
    // Cancelling is offered only while the cloud job is active. The job id is fixed when the tile
    // is built, so a tap cancels the job the tile showed and not a later one for the same file.
    if (values.asset && values.asset->isActive()) {
        const QString key = storageMediaKey(item.source, item.path);
        const QString jobId = values.asset->jobId;
        actions.onCancel = [self, key, jobId] { startDetached(_cancelCaching(self, key, jobId)); };
    }
    // Tiles that stand alone get their own play and share buttons. Both go to _playLocal, and the
    // last argument tells them apart.
    if (localActions) {
        actions.onPlay = [self, item] { startDetached(_playLocal(self, item, false)); };
        actions.onShare = [self, item] { startDetached(_playLocal(self, item, true)); };
    }
    auto *tile = new StorageEntryTile(values, actions);
    tile->setProperty("storageKey", storageMediaKey(item.source, item.path));
    return tile;
}

// Cancels the cloud job of one file. The answer is put into the state directly, so the row need
// not wait for the refresh that follows. The user id is copied first because the page may go
// during the request.
QCoro::Task<> MediaFilelistPage::_cancelCaching(QPointer<MediaFilelistPage> self, QString key, QString jobId) {
    if (!self) co_return;
    const QString uid = self->_uid;
    appPrint(u"[CLOUD-JOB] row cancel key="_s + key + u" job="_s + jobId);
    const DeviceMediaAsset cancelled = co_await DeviceStorageApi::cancelMediaJob(uid, jobId);
    if (!self || !self->_state->mounted()) co_return;
    self->_state->_takeCancelledJob(key, cancelled);
    co_await self->_state->_refresh();
}

QCoro::Task<> MediaFilelistPage::_playLocal(QPointer<MediaFilelistPage> self, MediaFilelistItem item, bool share) {
    if (!self) co_return;
    const QString key = storageMediaKey(item.source, item.path);
    std::optional<DeviceMediaAsset> asset;
    // Copied out of the map, because an iterator might not survive changes made to the map during
    // the wait.
    if (const auto it = self->_state->_cloudAssets.constFind(key); it != self->_state->_cloudAssets.cend()) asset = *it;
    const QString file = co_await FilelistView::localFileFor(self->_state->uid(), asset, item);
    if (!self || !self->_state->mounted()) co_return;
    const QStringList files{file};
    if (share)
        co_await showMediaShareSheet(self.data(), files, item.name);
    else
        co_await self->_openLocalFile(file);
}

QCoro::Task<> MediaFilelistPage::_openLocalFile(QString file, std::optional<QString> fileName) {
    const QPointer<MediaFilelistPage> self(this);
    // Named before the co_await: g++ 12 destroys a closure built inside the
    // awaited expression twice, and this one holds the page's QPointer.
    const QPointer<QWidget> from(this);
    // Opening can report a problem late, so the callback reaches the page only if it still exists.
    std::function<void(const QString &)> notice = [self](const QString &text) {
        if (self) self->_notice(text);
    };
    co_await openLocalFile(from, file, fileName, std::move(notice));
}

// ---- clip actions ------------------------------------------------------------------

QCoro::Task<> MediaFilelistPage::_showActions(MediaFilelistItem item) {
    using Kind = FileSheetButton::Kind;
    // Taken before the first wait. After each wait the page and its state are tested before a
    // member is used, since the user can leave the page while the sheet is open.
    const QPointer<MediaFilelistPage> self(this);
    const QString key = storageMediaKey(item.source, item.path);
    std::optional<DeviceMediaAsset> asset;
    if (const auto it = _state->_cloudAssets.constFind(key); it != _state->_cloudAssets.cend()) asset = *it;
    // Whether a local copy exists is looked up only when the state has no entry for this file yet.
    // The sheet needs the answer before it is built, as its buttons are fixed from then on.
    if (!_state->_downloaded.contains(key))
        co_await FilelistView::settleDownloadedFlag(QPointer<MediaFilelistPageState>(_state), key, asset, item);
    if (!self || !self->_state->mounted()) co_return;
    const bool local = _state->_downloaded.value(key, false);
    auto *sheet = new FileActionSheet(FilelistView::sheetValues(item, asset, local, FilelistView::_hasCloudSpace(_uid)),
                                      this);
    // Deleted by hand once its answer is read: the wait may end after the
    // closing has already been handled.
    QPointer<FileActionSheet> guard(sheet);
    sheet->open();
    emit sheetOpened(sheet);
    // open() returns at once, and a receiver of sheetOpened may already have closed the sheet. Its
    // finished signal would then be over and the wait would not end, so it waits only while the
    // sheet is visible.
    if (guard && guard->isVisible()) co_await qCoro(sheet, &QDialog::finished);
    // A sheet destroyed together with the page counts as no choice.
    const std::optional<Kind> chosen = guard ? guard->chosen() : std::nullopt;
    if (guard) guard->deleteLater();
    if (!chosen || !self || !self->_state->mounted()) co_return;
    switch (*chosen) {
    case Kind::download:
        co_await _state->_downloadSingle(item);
        break;
    case Kind::cloudSave:
        co_await _state->_cacheFileToCloud(item);
        break;
    case Kind::deleteCloud:
        // Needs an asset, as cancelCaching does below. The sheet must offer these two kinds only
        // for a file that has one.
        co_await _deleteCloudCopy(key, *asset);
        break;
    case Kind::cancelCaching:
        co_await _cancelCaching(self, key, asset->jobId);
        break;
    case Kind::play:
    case Kind::share:
    case Kind::deleteLocal: {
        // Worked out now, after the sheet has closed.
        const QString file = co_await FilelistView::localFileFor(self->_state->uid(), asset, item);
        if (!self || !self->_state->mounted()) co_return;
        const QStringList files{file};
        if (*chosen == Kind::play)
            co_await self->_openLocalFile(file);
        else if (*chosen == Kind::share)
            co_await showMediaShareSheet(self.data(), files, item.name);
        else
            co_await self->_deleteLocalFile(file, key);
        break;
    }
    // The sheet does not store this kind as its choice; the case keeps the switch complete.
    case Kind::cancel:
        break;
    }
}

// Removes the file first and changes the state only after that has worked. On failure the row goes
// on showing the file as downloaded, and a notice gives the reason.
QCoro::Task<> MediaFilelistPage::_deleteLocalFile(QString file, QString key) {
    const QPointer<MediaFilelistPage> self(this);
    try {
        FilelistView::removeLocalCopy(file);
    } catch (const AppException &e) {
        if (self && self->_state->mounted()) self->_notice(trf(u"删除本地文件失败: {0}"_s, {e.message()}));
        co_return;
    }
    if (!self || !self->_state->mounted()) co_return;
    self->_state->_markDownloaded(key, false);
    self->rebuild();
}

QCoro::Task<> MediaFilelistPage::_deleteCloudCopy(QString key, DeviceMediaAsset asset) {
    const QPointer<MediaFilelistPage> self(this);
    // Falls back to the path so that the question names something even when the asset has no file
    // name.
    const QString name = asset.fileName.isEmpty() ? asset.path : asset.fileName;
    auto *question = new DeleteCloudFileDialog(name, this);
    QPointer<DeleteCloudFileDialog> guard(question);
    question->open();
    emit questionOpened(question);
    // As in _showActions, the wait is skipped if a receiver of the signal has already answered the
    // question.
    if (guard && guard->isVisible()) co_await qCoro(question, &QDialog::finished);
    // A dialog that no longer exists counts as rejected, so nothing is deleted without a clear
    // yes.
    const int answer = guard ? guard->result() : int(QDialog::Rejected);
    if (guard) guard->deleteLater();
    if (answer != QDialog::Accepted || !self || !self->_state->mounted()) co_return;
    const QString uid = _uid;
    const QString jobId = asset.jobId;
    try {
        co_await DeviceStorageApi::deleteMediaJob(uid, jobId);
    } catch (const std::exception &e) {
        if (self && self->_state->mounted()) self->_notice(trf(u"删除失败: {0}"_s, {failureText(e)}));
        co_return;
    }
    if (!self || !self->_state->mounted()) co_return;
    // Another job may have taken this file's entry during the request. If job a was deleted and
    // the entry now holds job b, it stays.
    if (self->_state->_cloudAssets.value(key).jobId == jobId) self->_state->_cloudAssets.remove(key);
    self->rebuild();
    self->_notice(::tr(u"已删除云文件"_s));
}

QCoro::Task<> MediaFilelistPage::_playGroup(MediaClipGroup group) {
    const QPointer<MediaFilelistPage> self(this);
    // Reported before the checks below, so the attempt counts even when playback does not start.
    // The task runs detached and does not hold up the player.
    if (!group.items.isEmpty() && (_state->_groupIsNewSentry(group) || _state->_groupIsSentryTarget(group)))
        startDetached(SentryAlerts::playedPath(_uid, group.items.front().path));
    // Recordings do not start while a live view is active; the user is asked to stop that first.
    if (DeviceStorageApi::activeMonitorUid && !DeviceStorageApi::activeMonitorUid->isEmpty()) {
        _notice(::tr(u"正在播放最新视频，请先停止再回放"_s));
        co_return;
    }
    const std::optional<TeslaClipGroup> local = co_await FilelistView::_localGroupFor(_state->uid(), group);
    if (!self || !self->_state->mounted()) co_return;
    if (!local) {
        self->_notice(::tr(u"这一组还没有下载到本地，先点下载"_s));
        co_return;
    }
    // With 4 files in the group and 3 of them local, 1 is missing: the notice says so and the 3
    // are played. With nothing missing there is no notice.
    const qint64 missing = group.items.size() - local->files.size();
    if (missing > 0)
        self->_notice(trf(u"有 {0} 路还没下载，先播已下载的 {1} 路"_s, {missing, qint64(local->files.size())}));
    co_await self->_openPlayback(group, *local);
}

// Works like _playGroup up to the local files, but does not look at the live view and reports
// nothing as played. A partly downloaded group is shared with what is there, after a notice.
QCoro::Task<> MediaFilelistPage::_shareGroup(MediaClipGroup group) {
    const QPointer<MediaFilelistPage> self(this);
    const std::optional<TeslaClipGroup> local = co_await FilelistView::_localGroupFor(_state->uid(), group);
    if (!self || !self->_state->mounted()) co_return;
    if (!local) {
        self->_notice(::tr(u"这一组还没有下载到本地，先点下载"_s));
        co_return;
    }
    const qint64 missing = group.items.size() - local->files.size();
    if (missing > 0)
        self->_notice(trf(u"有 {0} 路还没下载，只分享已下载的 {1} 路"_s, {missing, qint64(local->files.size())}));
    QStringList files;
    for (const auto &[camera, file] : local->files) files.append(file);
    co_await showMediaShareSheet(self.data(), files, FilelistView::_fmtTime(group.time));
}

namespace {

// The grouped playback hand-off: the current recording and its local
// files, for as long as the pushed page lives.
struct PlaybackHandOff {
    // Either end can be destroyed while the other lives, so both are guarded and the functions
    // below test them after each wait.
    QPointer<MediaFilelistPage> screen;
    QPointer<MediaGroupPlaybackPage> page;
    MediaClipGroup group;
    TeslaClipGroup local;
    QList<MediaClipGroup> siblings;  // of the last build
};

// Declared ahead because playSibling calls it, while its own callbacks start playSibling.
void buildPlayback(const std::shared_ptr<PlaybackHandOff> &h);

// Searches the siblings of the last build, which are the ones the player offers. It returns a
// copy, which stays valid when a later build replaces the list.
std::optional<MediaClipGroup> siblingWithKey(const std::shared_ptr<PlaybackHandOff> &h, const QString &key) {
    for (const MediaClipGroup &g : h->siblings)
        if (g.key == key) return g;
    return std::nullopt;
}

// Switches the open player to another recording, after downloading it if asked. If no local files
// are found afterwards, for example because the download was stopped, the current recording simply
// stays. The shared pointer is a parameter by value, so the hand-off lasts as long as this task.
QCoro::Task<> playSibling(std::shared_ptr<PlaybackHandOff> h, QString key, bool downloadFirst) {
    const std::optional<MediaClipGroup> sibling = siblingWithKey(h, key);
    if (!sibling || !h->screen) co_return;
    if (downloadFirst) {
        co_await h->screen->state()._downloadGroup(*sibling);
        if (!h->screen || !h->page) co_return;
    }
    const std::optional<TeslaClipGroup> l = co_await FilelistView::_localGroupFor(h->screen->state().uid(), *sibling);
    if (!l || !h->screen || !h->page) co_return;
    // Group and files change together after the last wait, so nobody sees the one without the
    // other.
    h->group = *sibling;
    h->local = *l;
    buildPlayback(h);
}

// Goes on to the sibling listed just before the one that ended: of A, B and C, after C comes B and
// then A. The chain stops at one that is not fully downloaded. After the first entry, or when the
// current one is no longer in the list, the recordings are refreshed instead.
QCoro::Task<> finishedPlayback(std::shared_ptr<PlaybackHandOff> h) {
    if (!h->screen) co_return;
    qsizetype i = -1;
    for (qsizetype k = 0; k < h->siblings.size(); ++k)
        if (h->siblings[k].key == h->group.key) {
            i = k;
            break;
        }
    if (i > 0) {
        const MediaClipGroup next = h->siblings[i - 1];
        if (!FilelistView::_groupFullyLocal(h->screen->state(), next)) co_return;
        const std::optional<TeslaClipGroup> l = co_await FilelistView::_localGroupFor(h->screen->state().uid(), next);
        if (!l || !h->screen || !h->page) co_return;
        h->group = next;
        h->local = *l;
        buildPlayback(h);
    }
    if (h->screen && h->screen->state().mounted()) startDetached(h->screen->state()._refresh());
}

// Gives the player its files, title, sibling list and callbacks for the current recording. It runs
// on opening and again after each switch. The siblings are computed afresh, so their download
// state is current and the keys sent back by the player match the stored list.
void buildPlayback(const std::shared_ptr<PlaybackHandOff> &h) {
    if (!h->screen || !h->page) return;
    MediaFilelistPageState &s = h->screen->state();
    h->siblings = FilelistView::siblingsOf(s, h->group);
    MediaGroupPlaybackPage::Config config;
    config.group = h->local;
    config.title = FilelistView::_fmtTime(h->group.time);
    for (const MediaClipGroup &g : h->siblings)
        config.siblings.append(PlaybackSibling{g.key, FilelistView::_formatClockTime(g.time),
                                               FilelistView::_siblingSubtitle(s, g),
                                               FilelistView::_groupFullyLocal(s, g)});
    config.currentKey = h->group.key;
    // The player keeps these callbacks. A weak pointer stops them from keeping the hand-off alive,
    // and a call that comes after its end does nothing.
    const std::weak_ptr<PlaybackHandOff> weak = h;
    config.onPlay = [weak](const QString &key) {
        if (auto hh = weak.lock()) startDetached(playSibling(hh, key, false));
    };
    config.onDownloadThenPlay = [weak](const QString &key) {
        if (auto hh = weak.lock()) startDetached(playSibling(hh, key, true));
    };
    config.onFinished = [weak] {
        if (auto hh = weak.lock()) startDetached(finishedPlayback(hh));
    };
    h->page->setConfig(std::move(config));
}

}  // namespace

QCoro::Task<> MediaFilelistPage::_openPlayback(MediaClipGroup group, TeslaClipGroup local) {
    const QPointer<MediaFilelistPage> self(this);
    auto h = std::make_shared<PlaybackHandOff>();
    h->screen = this;
    h->group = std::move(group);
    h->local = std::move(local);
    auto *page = new MediaGroupPlaybackPage;
    h->page = page;
    // The hand-off lives as long as the page.
    auto *keeper = new QObject(page);
    // This closure owns the shared pointer, and the connection goes away with the keeper, a child
    // of the player. Clearing page makes tasks that are still waiting stop at their next check.
    connect(keeper, &QObject::destroyed, [h] { h->page = nullptr; });
    // Configured before it is pushed, so the player has its recording when it appears.
    buildPlayback(h);
    const QPointer<QObject> guard(page);
    Navigator::pushFrom(this, page);
    emit playbackOpened(page);
    // Lasts until the player is destroyed. The list is then built again, because files may have
    // been downloaded from within the player.
    co_await untilDestroyed(guard);
    if (self && self->_state->mounted()) self->rebuild();
}
