/*
 * Shows up to four car cameras in one grid, with controls, badges and a cover drawn over or under
 * it. Playback lives in TeslaMultiCamViewState: its `changed` signal leads to _refresh, which
 * copies the state into the widgets, rebuilds the tiles only when _gridSignature differs, and lays
 * everything out through _place. User input goes the other way: slider and buttons call the state,
 * while taps caught by eventFilter ask the owner for another layout through the config's
 * callbacks. A new layout then arrives by setConfig. Tiles draw from the state's players, so a
 * tile whose player is still stopping is hidden and kept until that has ended, and the destructor
 * deletes the tiles before it closes the state.
 */
#include "screens/player/tesla_multi_cam_view_widget.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "models/device_storage_source.h"
#include "playback/cam_player.h"
#include "playback/mpv_cam_player.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/player/tesla_car_direction_cell.h"
#include "screens/player/zoom_views.h"
#include "screens/widgets/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVariantAnimation>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr double kGap = 2;
constexpr int kControlsHeight = 44;

QString badgeStyle() {
    return u"background: rgba(0,0,0,150); color: white; border-radius: 6px; padding: 3px 8px;"_s;
}

// The black cover with a white spinning arc while a set-up runs.
class SpinnerCover : public QWidget {
public:
    explicit SpinnerCover(QWidget *parent) : QWidget(parent) {
        setObjectName(u"multiCamCover"_s);
        _spin = new QVariantAnimation(this);
        _spin->setStartValue(0.0);
        _spin->setEndValue(360.0);
        _spin->setDuration(1000);
        _spin->setLoopCount(-1);
        connect(_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
    void setSpinning(bool on) {
        // Called on each refresh, so an arc that already turns is left alone. Stopping it once the
        // cover is gone also ends the repaints that valueChanged asks for.
        if (on && _spin->state() != QAbstractAnimation::Running) _spin->start();
        if (!on) _spin->stop();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        const QRectF ring(width() / 2.0 - 16, height() / 2.0 - 16, 32, 32);
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock, so the minus
        // sign makes the arc turn clockwise. At 90 the start is -1440, which is six o'clock; the
        // span of 270 degrees leaves a quarter of the ring open.
        painter.drawArc(ring, int(-_spin->currentValue().toDouble() * 16), 270 * 16);
    }

private:
    QVariantAnimation *_spin;
};

// Whether a player's picture can be had: an engine player's once its engine
// is made (on a worker thread while the set-up opens it).
bool pictureReady(CamPlayer *player) {
    // A player of another kind than MpvCamPlayer has no engine to wait for and counts as ready
    // once it exists; null is never ready.
    if (auto *mpv = qobject_cast<MpvCamPlayer *>(player)) return mpv->player() && mpv->player()->ok();
    return player != nullptr;
}

// A picture for a tile: the engine's own surface, or black for a player
// without one.
QWidget *buildVideo(CamPlayer *player, bool contain, QWidget *parent) {
    if (auto *mpv = qobject_cast<MpvCamPlayer *>(player); mpv && pictureReady(mpv)) {
        QWidget *surface = MpvVideoSurface::create(mpv->player(), parent);
        if (MpvVideoSurface *video = MpvVideoSurface::of(surface)) video->setContain(contain);
        return surface;
    }
    auto *black = new QWidget(parent);
    AppTheme::fillBackground(black, Qt::black);
    return black;
}

}  // namespace

// The kinds, cameras and order of the cells depend on the layout alone, and `size` changes nothing
// but the rectangles. _rebuildGrid and _placeGrid rely on this: they call it with different sizes
// and pair the results by index.
QList<MultiCamCell> multiCamGridCells(const TeslaClipLayout &layout, QSizeF size) {
    const double w = size.width();
    const double h = size.height();
    QList<MultiCamCell> cells;
    if (layout.cameraList) {
        const QList<TeslaCamera> &list = *layout.cameraList;
        if (list.size() == 1) return {{MultiCamCell::Kind::tile, list[0], QRectF(0, 0, w, h)}};
        // In a 1002 x 602 grid each cell is 500 x 300, and the fourth starts at (502, 302).
        const double cw = (w - kGap) / 2;
        const double ch = (h - kGap) / 2;
        // Four cells come out whatever the length of the list: places past its end turn black, and
        // cameras after the fourth get no cell.
        for (int i = 0; i < 4; ++i) {
            const QRectF rect((i % 2) * (cw + kGap), (i / 2) * (ch + kGap), cw, ch);
            if (i < list.size())
                cells.append({MultiCamCell::Kind::tile, list[i], rect});
            else
                cells.append({MultiCamCell::Kind::black, std::nullopt, rect});
        }
        return cells;
    }
    // The same camera as main, left and right stands for a one-camera layout, which takes the
    // whole grid.
    if (layout.main == layout.left && layout.main == layout.right)
        return {{MultiCamCell::Kind::tile, layout.main, QRectF(0, 0, w, h)}};
    QList<TeslaCamera> sides = layout.cameras();
    sides.removeAll(layout.main);
    // One gap is taken off the height before it is shared 2 to 1. At a height of 602 the main tile
    // gets 400 and the side row 200; the side row starts at 402 with the main tile on top, and
    // otherwise the main tile starts at 202.
    const double mainH = (h - kGap) * 2 / 3;
    const double sideH = (h - kGap) / 3;
    const double mainY = layout.mainOnTop ? 0 : sideH + kGap;
    const double sideY = layout.mainOnTop ? mainH + kGap : 0;
    cells.append({MultiCamCell::Kind::tile, layout.main, QRectF(0, mainY, w, mainH)});
    // Flex shares of the side row once its fixed gaps are taken.
    const bool withCar = sides.size() == 2;
    // With two sides the car cell stands between them, which makes two gaps. At a width of 554,
    // 550 is left for 25 + 5 + 25 shares, so a share is 10: the first side covers 0 to 250, the
    // car 252 to 302 and the second side 304 to 554.
    const double gaps = withCar ? 2 * kGap : kGap * std::max<qsizetype>(0, sides.size() - 1);
    const double flexTotal = 25.0 * sides.size() + (withCar ? 5 : 0);
    const double unit = (w - gaps) / flexTotal;
    double x = 0;
    for (qsizetype i = 0; i < sides.size(); ++i) {
        if (i > 0) x += kGap;
        // The car cell is put in just before the second side tile, so it is in the middle both on
        // screen and in the list.
        if (withCar && i == 1) {
            cells.append({MultiCamCell::Kind::car, std::nullopt, QRectF(x, sideY, 5 * unit, sideH)});
            x += 5 * unit + kGap;
        }
        cells.append({MultiCamCell::Kind::tile, sides[i], QRectF(x, sideY, 25 * unit, sideH)});
        x += 25 * unit;
    }
    return cells;
}

// The chosen segment is fixed when the switch is built, and a click does not move the highlight:
// it only reports the wanted value. To show another choice the view deletes the switch and makes a
// new one.
LiViewSwitchWidget::LiViewSwitchWidget(LiViewSwitch config, QWidget *parent) : QWidget(parent) {
    setObjectName(u"liViewSwitch"_s);
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(u"#liViewSwitch { background: rgba(0,0,0,140); border-radius: 16px; }"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(2);
    const auto segment = [&](bool value, const QString &text) {
        auto *button = new QToolButton(this);
        button->setObjectName(value ? u"liAllViews"_s : u"liMainView"_s);
        button->setText(text);
        button->setCursor(Qt::PointingHandCursor);
        QFont font = AppTheme::font(AppTheme::kTextSmall, value == config.allViews ? QFont::Bold : QFont::Normal);
        button->setFont(font);
        if (value == config.allViews) {
            button->setStyleSheet(
                u"QToolButton { background: #2F6BFF; color: white; border: none; border-radius: 13px; padding: 4px 12px; }"_s);
            button->setEnabled(true);
            button->setProperty("selected", true);
        } else {
            button->setStyleSheet(
                u"QToolButton { background: transparent; color: rgba(255,255,255,150); border: none; border-radius: 13px; padding: 4px 12px; }"_s);
            // Copied into the click handler because `config` is gone once the constructor returns.
            // The selected segment gets no handler, so pressing it does nothing.
            const auto onChanged = config.onChanged;
            connect(button, &QToolButton::clicked, this, [onChanged, value] {
                if (onChanged) onChanged(value);
            });
        }
        row->addWidget(button);
        return button;
    };
    _main = segment(false, ::tr(u"主视角"_s));
    _all = segment(true, ::tr(u"全视角"_s));
    adjustSize();
}

TeslaMultiCamViewWidget::TeslaMultiCamViewWidget(TeslaMultiCamView config,
                                                 TeslaMultiCamViewState::PlayerFactory makePlayer, QWidget *parent)
    : QWidget(parent) {
    setObjectName(u"teslaMultiCamView"_s);
    AppTheme::fillBackground(this, Qt::black);
    _state = new TeslaMultiCamViewState(std::move(config), std::move(makePlayer), this);

    _errorText = new QLabel(this);
    _errorText->setObjectName(u"multiCamError"_s);
    // The player's and the file's errors, as they come.
    _errorText->setTextFormat(Qt::PlainText);
    _errorText->setAlignment(Qt::AlignCenter);
    _errorText->setWordWrap(true);
    _errorText->setStyleSheet(u"color: white; background: black;"_s);
    _errorText->setFont(AppTheme::font(AppTheme::kTextBody));

    // The picture and what lies on it share this parent, so an error can hide them all at once
    // while _errorText, a child of the view itself, stays visible.
    _stack = new QWidget(this);
    _grid = new QWidget(_stack);
    _grid->setObjectName(u"multiCamGrid"_s);
    AppTheme::fillBackground(_grid, Qt::black);

    _clockBadge = new QLabel(_stack);
    _clockBadge->setObjectName(u"multiCamClockBadge"_s);
    QFont figures = AppTheme::font(AppTheme::kTextSmall);
    figures.setStyleHint(QFont::Monospace);
    _clockBadge->setFont(figures);
    _clockBadge->setStyleSheet(badgeStyle());

    _noticeText = new QLabel(_stack);
    _noticeText->setObjectName(u"multiCamNotice"_s);
    _noticeText->setTextFormat(Qt::PlainText);
    _noticeText->setFont(AppTheme::font(AppTheme::kTextSmall));
    _noticeText->setStyleSheet(badgeStyle());

    // Kept in the header as a bare QWidget because SpinnerCover is known only in this source file;
    // _refresh casts it back.
    auto *cover = new SpinnerCover(_stack);
    _cover = cover;

    _controls = new QWidget(this);
    _controls->setObjectName(u"multiCamControls"_s);
    _controls->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(_controls);
    row->setContentsMargins(8, 4, 12, 4);
    row->setSpacing(8);
    _play = new QToolButton(_controls);
    _play->setObjectName(u"multiCamPlay"_s);
    _play->setAutoRaise(true);
    _play->setIconSize(QSize(24, 24));
    // Its own look under the pointer and while held: the style's raised
    // panel is near white and hid the white icon.
    _play->setStyleSheet(u"QToolButton { background: transparent; border: none; border-radius: 6px; padding: 3px; }"
                         " QToolButton:hover { background: rgba(255,255,255,45); }"
                         " QToolButton:pressed { background: rgba(255,255,255,80); }"_s);
    connect(_play, &QToolButton::clicked, this, [this] { startDetached(_state->_togglePlay()); });
    row->addWidget(_play);
    // White on the dark controls bar, where the style's own icons are dark.
    _playIcon = AppTheme::tintedIcon(style()->standardIcon(QStyle::SP_MediaPlay), Qt::white, 24);
    _pauseIcon = AppTheme::tintedIcon(style()->standardIcon(QStyle::SP_MediaPause), Qt::white, 24);
    const auto clockText = [&](const QString &name) {
        auto *label = new QLabel(_controls);
        label->setObjectName(name);
        label->setFont(figures);
        label->setStyleSheet(u"color: white;"_s);
        return label;
    };
    _clock = clockText(u"multiCamPosition"_s);
    row->addWidget(_clock);
    _slider = new QSlider(Qt::Horizontal, _controls);
    _slider->setObjectName(u"multiCamSlider"_s);
    // These three signals come only from the user's handling of the slider, so the setValue calls
    // in _refresh never look like a drag to the state.
    connect(_slider, &QSlider::sliderPressed, this, [this] { _state->dragStart(); });
    connect(_slider, &QSlider::sliderMoved, this, [this](int value) { _state->dragTo(value); });
    connect(_slider, &QSlider::sliderReleased, this,
            [this] { startDetached(_state->dragEnd(_slider->value())); });
    row->addWidget(_slider, 1);
    _durationText = clockText(u"multiCamDuration"_s);
    row->addWidget(_durationText);
    _hint = new QLabel(::tr(u"点画面返回"_s), _controls);
    _hint->setObjectName(u"multiCamBackHint"_s);
    _hint->setFont(AppTheme::font(11));
    _hint->setStyleSheet(u"color: rgba(255,255,255,140);"_s);
    row->addWidget(_hint);

    connect(_state, &TeslaMultiCamViewState::changed, this, [this] { _refresh(); });
    connect(_state, &TeslaMultiCamViewState::stopped, this, [this] { _dropStoppedTiles(); });
    // Comes last because it touches nearly every widget made above; it shows the state as it is
    // before the first `changed`.
    _refresh();
}

TeslaMultiCamViewWidget::~TeslaMultiCamViewWidget() {
    // Tiles go first: a picture must not outlive the view's players.
    _cells.clear();
    _parked.clear();
    _tilePlayers.clear();
    // Parked tiles are merely hidden and are still children of the grid, so this deletes them
    // together with the tiles on show.
    delete _grid;
    _grid = nullptr;
    _state->close();
}

void TeslaMultiCamViewWidget::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the view reappears, but the state may be started only once.
    if (_started) return;
    _started = true;
    _state->start();
}

void TeslaMultiCamViewWidget::setConfig(TeslaMultiCamView config) {
    _state->updateConfig(std::move(config));
    // Callbacks, `canGoBack` and the switch redraw without a change of state.
    if (_li) {
        // The switch takes its highlight and callback at construction, so it is dropped here and
        // _refresh builds one from the new config, if that still has a switch.
        delete _li;
        _li = nullptr;
    }
    _refresh();
}

// Text that stands for everything the tiles are built from. _refresh compares it with
// _gridBuiltFor, so whatever _tile or _rebuildGrid reads only at build time has to show up here,
// or a change to it would leave old tiles on screen.
QString TeslaMultiCamViewWidget::_gridSignature() const {
    QString out = _state->config().layout.label + u"|"_s;
    // A tile is made again once its player's engine is there to draw.
    for (const TeslaCamera camera : _state->config().layout.cameras()) {
        CamPlayer *player = _state->playerFor(camera);
        out += teslaCameraSuffix(camera) + u":"_s + QString::number(quintptr(player), 16) +
               (pictureReady(player) ? u","_s : u"~,"_s);
    }
    // The fit mode is given to the surface and to the toggle's icon and text when the tile is
    // made, so a toggle needs a rebuild.
    out += _state->_fitContain ? u"|contain"_s : u"|fill"_s;
    out += _state->config().canGoBack ? u"|back"_s : u"|"_s;
    return out;
}

void TeslaMultiCamViewWidget::_dropStoppedTiles() {
    for (qsizetype i = 0; i < _parked.size(); ++i) {
        QWidget *tile = _parked[i];
        if (_state->isStopping(_tilePlayers.value(tile))) continue;
        // The entry goes before the widget because the key is a raw address, which a later widget
        // could be given again.
        _tilePlayers.remove(tile);
        // Stepping back keeps the next tile from being skipped: with two parked tiles, removing
        // index 0 sets i to -1, and the loop goes on at 0 with the former second one.
        _parked.removeAt(i--);
        delete tile;
    }
}

void TeslaMultiCamViewWidget::_rebuildGrid() {
    // The car cell outlives a turn to the other trio: its hand keeps its
    // beat, and its car is drawn again only for the new side.
    auto *keptCar = static_cast<TeslaCarDirectionCell *>(_carCell);
    // Each old widget takes one of three ways: the car cell is kept for reuse, a tile with a
    // stopping player is parked, and the rest are deleted at once.
    for (const auto &cell : std::as_const(_cells)) {
        if (cell.second == keptCar) continue;
        // The picture of a player that is stopping is let go of once it has
        // stopped (see TeslaMultiCamViewState::_stopping).
        if (_state->isStopping(_tilePlayers.value(cell.second))) {
            cell.second->hide();
            _parked.append(cell.second);
            continue;
        }
        _tilePlayers.remove(cell.second);
        delete cell.second;
    }
    _cells.clear();
    _carCell = nullptr;
    // The toggle belonged to one of the old tiles; _tile sets this again if the new layout shows
    // one.
    _fit = nullptr;
    const TeslaClipLayout &layout = _state->config().layout;
    // The size is a dummy, as only kinds, cameras and order matter here. The real rectangles are
    // set by _placeGrid at the end.
    for (const MultiCamCell &cell : multiCamGridCells(layout, QSizeF(1, 1))) {
        QWidget *widget = nullptr;
        switch (cell.kind) {
        case MultiCamCell::Kind::tile:
            widget = _tile(*cell.camera);
            break;
        case MultiCamCell::Kind::car: {
            // Taking the pointer out leaves null behind, so the delete after the loop removes the
            // old car cell only when the new layout has no place for it.
            auto *car = std::exchange(keptCar, nullptr);
            if (car) {
                car->setRear(_state->_isRear());
            } else {
                car = new TeslaCarDirectionCell(_state->_isRear(), _grid);
                car->setCursor(Qt::PointingHandCursor);
                car->installEventFilter(this);
            }
            car->setToolTip(_state->_isRear() ? ::tr(u"当前后三路 · 点击看前三路"_s) : ::tr(u"当前前三路 · 点击看后三路"_s));
            _carCell = car;
            widget = car;
            break;
        }
        case MultiCamCell::Kind::black:
            widget = new QWidget(_grid);
            widget->setObjectName(u"multiCamBlackCell"_s);
            AppTheme::fillBackground(widget, Qt::black);
            break;
        }
        // Qt keeps a child hidden when it is added to a parent already on screen, so new cells
        // must be shown explicitly.
        widget->show();
        _cells.append({cell, widget});
    }
    delete keptCar;
    // Recorded so that the next _refresh finds nothing to rebuild until one of the signature's
    // parts changes.
    _gridBuiltFor = _gridSignature();
    _placeGrid();
}

// Builds a camera's tile from the bottom up: picture, zoom view, label and, where the state allows
// it, the fit toggle. The grid owns the tile, and _placeGrid gives it its size.
QWidget *TeslaMultiCamViewWidget::_tile(TeslaCamera camera) {
    auto *tile = new QWidget(_grid);
    tile->setObjectName(u"multiCamTile_"_s + teslaCameraSuffix(camera));
    tile->setProperty("camera", teslaCameraSuffix(camera));
    AppTheme::fillBackground(tile, Qt::black);
    CamPlayer *player = _state->playerFor(camera);
    // A camera without a player gets a plain black tile with no event filter and no entry in
    // _tilePlayers, so it takes no taps and is never parked.
    if (!player) {
        tile->setProperty("empty", true);
        return tile;
    }
    const bool fitShown = _state->_fitToggleShown();
    const bool contain = fitShown && _state->_fitContain;
    _tilePlayers.insert(tile, QPointer<CamPlayer>(player));
    QWidget *video = buildVideo(player, contain, nullptr);
    // The alignment moves to the middle when the fit toggle is shown, since _placeGrid puts that
    // toggle in the top-right corner.
    auto *zoom = new PinchZoom(video, 5, nullptr,
                               fitShown ? (Qt::AlignTop | Qt::AlignHCenter) : (Qt::AlignTop | Qt::AlignRight), tile);
    zoom->setObjectName(u"multiCamZoom"_s);
    auto *fill = new QHBoxLayout(tile);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(zoom);
    auto *label = new QLabel(_state->_label(camera), tile);
    label->setObjectName(u"multiCamTileLabel"_s);
    label->setFont(AppTheme::font(AppTheme::kTextSmall));
    label->setStyleSheet(badgeStyle());
    label->adjustSize();
    label->move(6, 6);
    // Presses on the label go to the picture below it, so a tap there counts as a tap on the tile.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->raise();
    if (fitShown) {
        _fit = new QToolButton(tile);
        _fit->setObjectName(u"multiCamFitToggle"_s);
        _fit->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _fit->setFont(AppTheme::font(AppTheme::kTextSmall));
        _fit->setStyleSheet(
            u"QToolButton { background: rgba(0,0,0,150); color: white; border: none; border-radius: 12px; padding: 3px 10px; }"_s);
        _fit->setIcon(style()->standardIcon(_state->_fitContain ? QStyle::SP_TitleBarMaxButton
                                                                 : QStyle::SP_TitleBarNormalButton));
        // The text names the mode a click leads to, not the one in use.
        _fit->setText(_state->_fitContain ? ::tr(u"满屏"_s) : ::tr(u"正常比例"_s));
        _fit->adjustSize();
        // Queued: the toggle rebuilds the grid, which deletes this button while
        // it is still handling its own click.
        connect(_fit, &QToolButton::clicked, this, [this] { _state->toggleFit(); }, Qt::QueuedConnection);
        _fit->raise();
    }
    // Taps are seen on the way to the zoom view, which keeps its drags; a
    // pinch there is no tap.
    tile->installEventFilter(this);
    zoom->installEventFilter(this);
    video->installEventFilter(this);
    // Forgetting the press means that the release which ends a pinch finds no start point and is
    // not taken for a tap.
    connect(zoom, &PinchZoom::tapCancelled, this, [this] { _pressAt.reset(); });
    return tile;
}

QWidget *TeslaMultiCamViewWidget::tileFor(TeslaCamera camera) const {
    for (const auto &[cell, widget] : _cells)
        if (cell.kind == MultiCamCell::Kind::tile && cell.camera == camera) return widget;
    return nullptr;
}

// A tap opens the tapped camera alone when several are on screen, and goes back to the group when
// one is. It only calls the config's callbacks; the grid stays as it is until a new config comes
// in.
void TeslaMultiCamViewWidget::tapTile(TeslaCamera camera) {
    if (!_state->playerFor(camera)) return;
    const TeslaMultiCamView &config = _state->config();
    const TeslaClipLayout &layout = config.layout;
    // A layout given as a camera list never goes back from here, even with a single camera.
    if (!layout.cameraList && layout.oneOnScreen()) {
        if (config.canGoBack && config.onBackToGroup) config.onBackToGroup();
        return;
    }
    if (layout.cameras().size() > 1) {
        if (config.onLayoutChange) config.onLayoutChange(TeslaClipLayout::single(camera));
    }
}

void TeslaMultiCamViewWidget::tapCarCell() {
    const TeslaMultiCamView &config = _state->config();
    if (!config.onLayoutChange) return;
    // From the rear trio the way back depends on the group, which supplies its own front layout;
    // the rear layout is the same for all groups.
    config.onLayoutChange(_state->_isRear() ? config.group.frontLayout() : TeslaClipLayout::rear());
}

// Tells a tap from a drag by comparing press and release. Apart from the release on the car cell,
// events are passed on, so the zoom view still gets its drags.
bool TeslaMultiCamViewWidget::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        // Global coordinates, because press and release may be seen on different watched widgets,
        // each with its own origin.
        _pressAt = mouse->globalPosition();
        return QWidget::eventFilter(watched, event);
    }
    // Horizontal and vertical travel are added: a move of 3 and 4 pixels makes 7 and is a tap, 5
    // and 3 makes 8 and is not.
    const bool tap = _pressAt && (mouse->globalPosition() - *_pressAt).manhattanLength() < 8;
    // One release can pass the filter for the picture, the zoom view and the tile in turn.
    // Clearing the point at the first makes the others see no tap, so the action runs once.
    _pressAt.reset();
    if (!tap) return QWidget::eventFilter(watched, event);
    if (watched == _carCell) {
        // Queued because the callback may lead to a rebuild that deletes the car cell while it is
        // still handling this event.
        QMetaObject::invokeMethod(this, [this] { tapCarCell(); }, Qt::QueuedConnection);
        return true;
    }
    for (const auto &[cell, widget] : std::as_const(_cells)) {
        if (cell.kind != MultiCamCell::Kind::tile) continue;
        auto *w = qobject_cast<QWidget *>(watched);
        // The watched object may be the tile, its zoom view or the picture inside, and all of them
        // stand for the same camera.
        if (w && (w == widget || widget->isAncestorOf(w))) {
            // Copied by value, since the cell may be gone when the queued call runs.
            const TeslaCamera camera = *cell.camera;
            // After the release has been handled: the tap may replace the grid.
            QMetaObject::invokeMethod(this, [this, camera] { tapTile(camera); }, Qt::QueuedConnection);
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TeslaMultiCamViewWidget::_placeGrid() {
    if (!_grid) return;
    const QList<MultiCamCell> cells = multiCamGridCells(_state->config().layout, _grid->size());
    for (qsizetype i = 0; i < cells.size() && i < _cells.size(); ++i) {
        _cells[i].first.rect = cells[i].rect;
        const QRectF r = cells[i].rect;
        // Edges are rounded rather than widths, so the gaps hold at odd sizes. QRect includes its
        // second corner, hence the -1. In a width of 401 the upper cells of a camera list span 0
        // to 199.5 and 201.5 to 401, which become pixels 0-199 and 202-400 with two free between
        // them.
        _cells[i].second->setGeometry(QRect(QPoint(qRound(r.left()), qRound(r.top())),
                                            QPoint(qRound(r.right()) - 1, qRound(r.bottom()) - 1)));
        // The toggle is placed by hand because its distance from the right edge is known only once
        // the tile has its width.
        if (_fit && _cells[i].second->isAncestorOf(_fit))
            _fit->move(_cells[i].second->width() - _fit->width() - 6, 6);
    }
}

void TeslaMultiCamViewWidget::_place() {
    const int w = width();
    const int h = height();
    const bool li = _state->config().group.isLi();
    _errorText->setGeometry(0, 0, w, h);
    // Li groups get the controls below the picture, others on top of its foot. At a height of 600
    // the stack is 556 high for Li and 600 otherwise, and the controls start at 556 in both cases.
    const int stackH = li ? std::max(0, h - kControlsHeight) : h;
    _stack->setGeometry(0, 0, w, stackH);
    _grid->setGeometry(0, 0, w, stackH);
    _cover->setGeometry(0, 0, w, stackH);
    if (li)
        _controls->setGeometry(0, stackH, w, kControlsHeight);
    else
        _controls->setGeometry(0, h - kControlsHeight, w, kControlsHeight);
    _clockBadge->adjustSize();
    // The badge ends 64 pixels above the foot of the stack, which clears the 44 pixels of controls
    // that lie over the picture.
    _clockBadge->move(8, stackH - 64 - _clockBadge->height());
    if (_li) {
        _li->adjustSize();
        _li->move(8, 8);
    }
    _noticeText->setMaximumWidth(std::max(0, w - 16));
    // The order matters: labels are placed from where their tiles now are, and the notice from
    // where the labels ended up.
    _placeGrid();
    _placeTileLabels();
    _placeNotice();
}

void TeslaMultiCamViewWidget::_placeTileLabels() {
    // The Li switch lies over the top-left corner of the grid, where the
    // first tile's camera label sits: that label goes below the switch.
    for (QLabel *label : _grid->findChildren<QLabel *>(u"multiCamTileLabel"_s)) {
        QPoint at(6, 6);
        if (_li) {
            // Tile and switch are compared in the view's own coordinates, as the switch is a child
            // of the view and the label a child of the tile.
            const QPoint tile = label->parentWidget()->mapTo(this, QPoint(0, 0));
            const QRect switchArea = _li->geometry();
            // The result is turned back into tile coordinates. A switch at y 8 and 30 high has its
            // bottom at 37, so the label of a tile at the top moves to y 42.
            if (QRect(tile + at, label->size()).intersects(switchArea)) at.setY(switchArea.bottom() + 5 - tile.y());
        }
        label->move(at);
    }
}

void TeslaMultiCamViewWidget::_placeNotice() {
    _noticeText->adjustSize();
    // Its place is the top-left corner, where the first tile's camera label
    // also sits: the notice goes below a label it would cover.
    QRect notice(QPoint(8, _li ? 48 : 8), _noticeText->size());
    for (const QLabel *label : _stack->findChildren<QLabel *>(u"multiCamTileLabel"_s)) {
        // Asks about visibility within the stack, not on screen, so labels count even before the
        // window is shown.
        if (!label->isVisibleTo(_stack)) continue;  // a tile kept while its player stops
        const QRect r(label->mapTo(_stack, QPoint(0, 0)), label->size());
        // The moved notice is then checked against the remaining labels, so it can be pushed down
        // more than once.
        if (r.intersects(notice)) notice.moveTop(r.bottom() + 5);
    }
    _noticeText->move(notice.topLeft());
}

void TeslaMultiCamViewWidget::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _place();
}

// The one place where state becomes visible. It may run at any time and as often as needed: what
// already matches is kept, and the costly grid is rebuilt only when its signature differs.
void TeslaMultiCamViewWidget::_refresh() {
    _dropStoppedTiles();
    TeslaMultiCamViewState &s = *_state;
    const TeslaMultiCamView &config = s.config();
    const bool li = config.group.isLi();
    if (config.liSwitch && !_li) {
        // A child of the view and not of the stack, so that it can still be used while an error
        // hides the stack.
        _li = new LiViewSwitchWidget(*config.liSwitch, this);
        _li->show();
    } else if (!config.liSwitch && _li) {
        delete _li;
        _li = nullptr;
    }
    if (s._error) {
        _errorText->setText(*s._error);
        _errorText->show();
        _errorText->raise();
        _stack->hide();
        _controls->hide();
        if (_li) _li->raise();
        // Still needed on this early way out, since the error text and the switch get their
        // geometry here.
        _place();
        return;
    }
    _errorText->hide();
    _stack->show();
    _controls->show();
    if (_gridSignature() != _gridBuiltFor) _rebuildGrid();

    const std::optional<QDateTime> time = config.group.time();
    const bool badge = !li && time && s._ready;
    _clockBadge->setVisible(badge);
    // The position is in milliseconds from the group's start time: a group from 12:00:00 at
    // position 61000 shows 12:01:01.
    if (badge) _clockBadge->setText(formatClipClock(time->addMSecs(s._position)));
    _noticeText->setVisible(s._notice.has_value() && s._ready);
    if (s._notice) {
        _noticeText->setText(*s._notice);
        _placeNotice();
    }
    // The raises from here on set the stacking: the notice over the tiles, the cover over the
    // notice while not ready, the controls above the cover, and the switch on top.
    _noticeText->raise();
    auto *cover = static_cast<SpinnerCover *>(_cover);
    cover->setVisible(!s._ready);
    cover->setSpinning(!s._ready);
    if (!s._ready) cover->raise();

    QWidget *controlsParent = li ? static_cast<QWidget *>(this) : _stack;
    // Qt hides a widget when its parent changes, so the show() below is needed for the controls to
    // reappear.
    if (_controls->parentWidget() != controlsParent) _controls->setParent(controlsParent);
    _controls->setStyleSheet(li ? u"#multiCamControls { background: black; }"_s
                                : u"#multiCamControls { background: rgba(0,0,0,130); }"_s);
    _controls->show();
    _controls->raise();
    // The switch lies over everything, the error included.
    if (_li) _li->raise();
    _play->setIcon(s._playing ? _pauseIcon : _playIcon);
    _play->setEnabled(s._ready);
    _clock->setText(TeslaMultiCamViewState::formatClock(s._position));
    {
        const QSignalBlocker block(_slider);
        if (s._duration >= 1) {
            _slider->setEnabled(true);
            // QSlider works in int while the duration is 64-bit, so the range is capped instead of
            // wrapping round.
            _slider->setRange(0, int(std::min<qint64>(s._duration, INT_MAX)));
            // While the user holds the handle the playback position must not pull it away. The
            // clamp keeps a position before the start or past the end on the bar.
            if (!_slider->isSliderDown()) _slider->setValue(int(std::clamp<qint64>(s._position, 0, s._duration)));
        } else {
            // With no known duration the slider rests at 0 in a dummy range and cannot be dragged,
            // and the duration reads "--:--".
            _slider->setRange(0, 1);
            _slider->setValue(0);
            _slider->setEnabled(false);
        }
    }
    _durationText->setText(s._duration < 1 ? u"--:--"_s : TeslaMultiCamViewState::formatClock(s._duration));
    // Follows the conditions under which tapTile goes back, so the hint is not shown where a tap
    // would do something else.
    _hint->setVisible(!config.layout.cameraList && config.layout.oneOnScreen() && config.canGoBack);
    // Runs last because the new texts change the sizes on which the placing depends.
    _place();
}
