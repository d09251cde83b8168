/*
 * Shows one recording group in a multi-camera view under a title bar, with an optional list of
 * sibling recordings. setConfig is the way in: it fills in missing layouts, retires the view when
 * the group's stamp has changed, and refills the list; _rebuild then brings the bar and view up to
 * date, and _place sets the geometry. Taps in the view come back as queued callbacks that change
 * the layouts and call _rebuild again. _layout is the arrangement on show, _groupLayout the one to
 * return to from a single camera.
 */
#include "screens/player/media_group_playback_page.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "models/tesla_clip_name.h"
#include "screens/devices/device_card.h"
#include "screens/home/home_shell.h"
#include "screens/player/tesla_multi_cam_view_widget.h"
#include "screens/recordings/media_share_sheet.h"
#include "screens/recordings/open_local_file.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStyle>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kBarHeight = 48;
constexpr int kBarIconSize = 20;

QToolButton *barButton(QWidget *parent, const QString &name) {
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(kBarIconSize, kBarIconSize));
    button->setFont(AppTheme::font(AppTheme::kTextSmall));
    button->setStyleSheet(u"QToolButton { color: white; border: none; padding: 4px 6px; }"_s);
    return button;
}

}  // namespace

MediaGroupPlaybackPage::MediaGroupPlaybackPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"MediaGroupPlaybackPage"_s);
    AppTheme::fillBackground(this, Qt::black);
    // The screen itself takes the focus as it comes up, not the first button
    // of its bar (a button with the focus takes Space as a click).
    setFocusPolicy(Qt::StrongFocus);
    _bar = new QWidget(this);
    _bar->setObjectName(u"groupPlaybackBar"_s);
    AppTheme::fillBackground(_bar, Qt::black);
    auto *row = new QHBoxLayout(_bar);
    row->setContentsMargins(4, 0, 8, 0);
    row->setSpacing(4);
    _back = barButton(_bar, u"groupPlaybackBack"_s);
    _back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    // Never the focus: Space on a player is no way out; the keyboard leaves
    // by Escape.
    _back->setFocusPolicy(Qt::NoFocus);
    // Under a Navigator the page has to be taken off its stack; without one it is an ordinary
    // window and closes itself.
    connect(_back, &QToolButton::clicked, this, [this] {
        if (Navigator *nav = Navigator::of(this))
            nav->remove(this);
        else
            close();
    });
    row->addWidget(_back);
    // The clip's title names the device (plain text). On a narrow window the
    // buttons keep their room and the title ends with "…", its whole text in
    // the tooltip.
    _title = new ElidedLabel(_bar);
    _title->setObjectName(u"groupPlaybackTitle"_s);
    _title->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    _title->setStyleSheet(u"color: white;"_s);
    row->addWidget(_title, 1);
    _layoutButton = barButton(_bar, u"groupPlaybackLayout"_s);
    _layoutButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The next layout depends on whether the present size allows side by side, so the geometry is
    // worked out at the click and not kept from an earlier one.
    connect(_layoutButton, &QToolButton::clicked, this, [this] {
        const auto g = PlaybackScreenGeometry::of(size(), _screenLayout);
        _screenLayout = playbackLayoutNextFor(_screenLayout, g.sideAllowed);
        _rebuild();
    });
    row->addWidget(_layoutButton);
    _listButton = barButton(_bar, u"groupPlaybackList"_s);
    connect(_listButton, &QToolButton::clicked, this, [this] {
        _listHidden = !_listHidden;
        _rebuild();
    });
    row->addWidget(_listButton);
    _share = barButton(_bar, u"groupPlaybackShare"_s);
    _share->setToolTip(::tr(u"分享这一组"_s));
    _share->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    connect(_share, &QToolButton::clicked, this, [this] { startDetached(_shareGroup()); });
    row->addWidget(_share);

    _list = new QListWidget(this);
    _list->setObjectName(u"groupPlaybackSiblings"_s);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setIconSize(QSize(18, 18));
    // Rows aren't selected by clicking: the current one is marked by colour in _rebuildList,
    // following currentKey from the configuration.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    // The panel beside the picture is narrow: a row's lines wrap within it
    // rather than run past its edge.
    _list->setWordWrap(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lays the rows out again when the list's width changes; wrapped lines would otherwise keep
    // the breaks of the old width.
    _list->setResizeMode(QListView::Adjust);
    _list->setStyleSheet(u"QListWidget { background: #111; color: white; } QListWidget::item { padding: 6px 4px; }"_s);
    // A click on the current recording does nothing, so it doesn't start over. Key and handler are
    // copied before the call, because the handler may lead to setConfig, which replaces _config
    // and deletes the clicked item. With no handler set the click is ignored.
    connect(_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString key = item->data(Qt::UserRole).toString();
        if (key == _config.currentKey) return;
        const bool downloaded = item->data(Qt::UserRole + 1).toBool();
        const auto handler = downloaded ? _config.onPlay : _config.onDownloadThenPlay;
        if (handler) handler(key);
    });
    _divider = new QFrame(this);
    _divider->setObjectName(u"groupPlaybackDivider"_s);
    AppTheme::fillBackground(_divider, QColor(0x33, 0x33, 0x33));
    _snack = new HomeSnackBar(this);
}

// Deletes the view while the page's members still exist; left to QWidget's destructor it would go
// after them. A retired view still waiting for its players is no longer in _view and goes with the
// page as its child.
MediaGroupPlaybackPage::~MediaGroupPlaybackPage() { delete _view.data(); }

// Defined here because the header only declares ElidedLabel, and the conversion to QLabel needs
// the full class.
QLabel *MediaGroupPlaybackPage::titleLabel() const { return _title; }

// Empties _view first, so that _rebuild makes a new view at once and _place no longer touches the
// old one. Two views can therefore exist for a while, the old one hidden.
void MediaGroupPlaybackPage::_retireView() {
    TeslaMultiCamViewWidget *old = std::exchange(_view, nullptr);
    if (!old) return;
    // The view goes once its players have stopped: a picture let go of
    // while its player still plays makes the UI thread wait for the engine
    // (see TeslaMultiCamViewState::_stopping). Until then it is hidden.
    old->hide();
    old->state().close();
    if (old->state()._stopping.isEmpty()) {
        delete old;
        return;
    }
    // The signal may come while other players are still stopping, so the list is checked each time
    // and the view goes only when it is empty. This runs inside a signal from the view's own
    // state, hence deleteLater and not delete.
    connect(&old->state(), &TeslaMultiCamViewState::stopped, old, [old] {
        if (old->state()._stopping.isEmpty()) old->deleteLater();
    });
}

// Fills only what is still empty, so a chosen arrangement outlives a change of recording. When the
// first layout is a single camera, the group layout is looked up for that camera; if there is
// none, the single layout stands in for it, and _viewConfig then offers no way back.
void MediaGroupPlaybackPage::_ensureLayouts() {
    if (!_layout) _layout = _config.group.playbackLayout();
    if (!_groupLayout) {
        _groupLayout = *_layout;
        if (isSingleCameraLayout(*_layout))
            _groupLayout = _config.group.groupLayoutFor(_layout->main).value_or(*_layout);
    }
    if (!_playerKeyClip) _playerKeyClip = _config.group.stamp;
}

// _ensureLayouts has to come before the comparison, which reads _playerKeyClip. On the first call
// it sets that to the group's own stamp, so nothing is retired. Later, going from stamp A to B
// retires the view, while another call with B, say with a changed sibling list, keeps the view and
// only hands it the new configuration.
void MediaGroupPlaybackPage::setConfig(Config config) {
    _config = std::move(config);
    _ensureLayouts();
    if (*_playerKeyClip != _config.group.stamp) {
        // Another recording: a new view that starts at its beginning.
        _playerKeyClip = _config.group.stamp;
        ++_playerKey;
        _retireView();
    }
    _rebuildList();
    _rebuild();
}

// Li recordings use their own camera labels; a camera without one falls back to the general name.
QString MediaGroupPlaybackPage::_camLabel(TeslaCamera camera) const {
    if (_config.group.isLi())
        if (const auto letter = liLabelForSuffix(teslaCameraSuffix(camera))) return *letter;
    return teslaCameraLabel(camera);
}

// Needs _layout to be set, which _ensureLayouts sees to. The camera's label is put in verbatim,
// while a group layout's label is translated here.
QString MediaGroupPlaybackPage::titleText() const {
    const QString arrangement = isSingleCameraLayout(*_layout) ? ::trf(u"单路 · {0}"_s, {verbatim(_camLabel(_layout->main))})
                                                                : ::tr(_layout->label);
    return _config.title + u"   ["_s + arrangement + u"]"_s;
}

TeslaMultiCamView MediaGroupPlaybackPage::_viewConfig() {
    TeslaMultiCamView v;
    v.group = _config.group;
    v.layout = *_layout;
    v.onFinished = _config.onFinished;
    // Going back makes sense only if the layout to return to shows more than one camera.
    v.canGoBack = !isSingleCameraLayout(*_groupLayout);
    const QPointer<MediaGroupPlaybackPage> self(this);
    // Each callback runs after the tap that caused it has been handled: the
    // widgets it came from may be replaced.
    v.onLayoutChange = [self](const TeslaClipLayout &next) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, next] {
                if (!self) return;
                // The group layout is remembered only on the step from several cameras to one.
                // Going from a grid to the front camera and then to the rear one leaves the grid
                // in place, so that back leads to the grid and not to the front camera.
                if (isSingleCameraLayout(next) && !isSingleCameraLayout(*self->_layout)) self->_groupLayout = self->_layout;
                self->_layout = next;
                self->_rebuild();
            },
            Qt::QueuedConnection);
    };
    v.onBackToGroup = [self] {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self) return;
                self->_layout = self->_groupLayout;
                self->_rebuild();
            },
            Qt::QueuedConnection);
    };
    if (_config.group.isLi()) {
        LiViewSwitch li;
        // Compared with the untranslated label, as translation happens only for display. Any other
        // label counts as all views.
        li.allViews = _layout->label != u"主视角"_s;
        li.onChanged = [self](bool allViews) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, allViews] {
                    if (self) self->_onLiChanged(allViews);
                },
                Qt::QueuedConnection);
        };
        v.liSwitch = li;
    }
    return v;
}

// The main view needs the front camera's file; without it a notice shows for two seconds and the
// arrangement stays as it was. Otherwise both layouts are set, so that a later return from a
// single camera leads to the view chosen here.
void MediaGroupPlaybackPage::_onLiChanged(bool allViews) {
    if (!allViews && !_config.group.hasFile(TeslaCamera::front)) {
        _showMessage(::tr(u"主视角还没下载，先看全视角"_s), 2000);
        return;
    }
    _layout = allViews ? TeslaClipLayout::liAll() : TeslaClipLayout::liMain();
    _groupLayout = _layout;
    _rebuild();
}

void MediaGroupPlaybackPage::_showMessage(const QString &text, qint64 ms) { _snack->showNotice(text, ms); }

// Shares only those files of the group that exist on disk, and shows a notice when there are none.
// The paths and title are copied out first, since setConfig may replace _config while the sheet is
// open.
QCoro::Task<> MediaGroupPlaybackPage::_shareGroup() {
    QStringList files;
    for (const auto &entry : std::as_const(_config.group.files))
        if (QFileInfo::exists(entry.second)) files << entry.second;
    if (files.isEmpty()) {
        _showMessage(::tr(u"本地文件不存在，先下载到本地再分享"_s), HomeSnackBar::kDefaultMs);
        co_return;
    }
    const QString title = _config.title;
    co_await showMediaShareSheet(this, files, title);
}

void MediaGroupPlaybackPage::_rebuildList() {
    _list->clear();
    for (const PlaybackSibling &sibling : std::as_const(_config.siblings)) {
        auto *item = new QListWidgetItem(sibling.title + u"\n"_s + sibling.subtitle, _list);
        // The click handler reads these two values back: the key, and whether to play at once or
        // download first.
        item->setData(Qt::UserRole, sibling.key);
        item->setData(Qt::UserRole + 1, sibling.downloaded);
        const bool current = sibling.key == _config.currentKey;
        QFont font = AppTheme::font(AppTheme::kTextSmall, current ? QFont::Bold : QFont::Normal);
        item->setFont(font);
        QColor colour = sibling.downloaded ? QColor(Qt::white) : QColor(255, 255, 255, 120);
        // Comes after the downloaded test so that the current row keeps its blue even when it
        // isn't downloaded and would be dimmed.
        if (current) {
            item->setBackground(QColor(0x2F, 0x6B, 0xFF, 60));
            colour = QColor(0x6E, 0x92, 0xFF);
        }
        item->setForeground(colour);
        // The play mark in the row's own colour, where the style draws it
        // dark; the style's download mark is a coloured disc that shows.
        if (sibling.downloaded) {
            item->setIcon(AppTheme::tintedIcon(style()->standardIcon(QStyle::SP_MediaPlay), colour,
                                               _list->iconSize().width()));
        } else {
            item->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
        }
    }
}

// Brings the bar and view in line with the present state. A missing view, at the start or after
// _retireView, is made here; an existing one gets the new configuration instead. The two list
// buttons show only when there are siblings, as they have nothing to arrange otherwise.
void MediaGroupPlaybackPage::_rebuild() {
    _ensureLayouts();
    _title->setFullText(titleText());
    const bool hasSiblings = !_config.siblings.isEmpty();
    _layoutButton->setVisible(hasSiblings);
    _listButton->setVisible(hasSiblings);
    const auto g = PlaybackScreenGeometry::of(size(), _screenLayout);
    const QString inEffect = g.side ? ::tr(u"左右"_s) : ::tr(u"上下"_s);
    _layoutButton->setText(_screenLayout == PlaybackLayout::automatic ? ::trf(u"自动·{0}"_s, {verbatim(inEffect)})
                                                                      : inEffect);
    // White like the texts of the bar: the style draws these marks dark
    // grey, next to nothing on black.
    const auto white = [this](QStyle::StandardPixmap which) {
        return AppTheme::tintedIcon(style()->standardIcon(which), Qt::white, kBarIconSize);
    };
    _layoutButton->setIcon(white(_screenLayout == PlaybackLayout::automatic ? QStyle::SP_BrowserReload
                                 : _screenLayout == PlaybackLayout::side   ? QStyle::SP_ToolBarHorizontalExtensionButton
                                                                           : QStyle::SP_ToolBarVerticalExtensionButton));
    _listButton->setToolTip(_listHidden ? ::tr(u"显示片段列表"_s) : ::tr(u"隐藏片段列表(播放全屏)"_s));
    _listButton->setIcon(white(_listHidden ? QStyle::SP_TitleBarUnshadeButton : QStyle::SP_TitleBarShadeButton));
    if (!_view) {
        _view = new TeslaMultiCamViewWidget(_viewConfig(), _makePlayer, this);
        _view->show();
    } else {
        _view->setConfig(_viewConfig());
    }
    _place();
}

// Divides the room below the bar. Without a list the view takes it all. Side by side, a 1000 wide
// page with a panel of 280 puts the divider at 280 and the view at 281, 719 wide. Stacked, a body
// 600 high gives the view 360, the divider 1 and the list 239. The max calls keep sizes from going
// negative in a tiny window.
void MediaGroupPlaybackPage::_place() {
    const int w = width();
    const int h = height();
    _bar->setGeometry(0, 0, w, kBarHeight);
    const QRect body(0, kBarHeight, w, std::max(0, h - kBarHeight));
    const auto g = PlaybackScreenGeometry::of(size(), _screenLayout);
    const bool listShown = !_config.siblings.isEmpty() && !_listHidden;
    // True only while the list is really on show, not merely when the geometry would allow it
    // beside the picture.
    _side = listShown && g.side;
    _list->setVisible(listShown);
    _divider->setVisible(listShown);
    // A resize can arrive before the first setConfig, when there is no view to place yet.
    if (!_view) return;
    if (!listShown) {
        _view->setGeometry(body);
    } else if (_side) {
        const int panel = int(g.panelWidth);
        _list->setGeometry(body.left(), body.top(), panel, body.height());
        _divider->setGeometry(panel, body.top(), 1, body.height());
        _view->setGeometry(panel + 1, body.top(), std::max(0, w - panel - 1), body.height());
    } else {
        const int top = body.height() * 3 / 5;
        _view->setGeometry(0, body.top(), w, top);
        _divider->setGeometry(0, body.top() + top, w, 1);
        _list->setGeometry(0, body.top() + top + 1, w, std::max(0, body.height() - top - 1));
    }
    // The layout button names the layout in effect, which follows the size.
    const QString inEffect = g.side ? ::tr(u"左右"_s) : ::tr(u"上下"_s);
    _layoutButton->setText(_screenLayout == PlaybackLayout::automatic ? ::trf(u"自动·{0}"_s, {verbatim(inEffect)})
                                                                      : inEffect);
}

// Only geometry and the layout button's text follow a resize; the view isn't configured again.
void MediaGroupPlaybackPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _place();
}

// The page is configured before it is pushed, so it comes up with its content. No siblings or
// callbacks are set, which hides the list and its buttons. The coroutine then waits for the page's
// destruction, so a caller that awaits it goes on only after that.
QCoro::Task<> openGroupPlayback(QWidget *from, TeslaClipGroup group, QString title) {
    auto *page = new MediaGroupPlaybackPage;
    MediaGroupPlaybackPage::Config config;
    config.group = std::move(group);
    config.title = std::move(title);
    page->setConfig(std::move(config));
    const QPointer<QObject> guard(page);
    Navigator::pushFrom(from, page);
    co_await untilDestroyed(guard);
}
