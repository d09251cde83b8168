/*
 * Builds the player screen's widgets once and from then on only shows, hides, fills and places
 * them. The state object holds the playback; whenever it announces a change, _rebuild() reads it
 * and sets the whole screen anew, and clicks, drags and keys go back into it as method calls. The
 * video surface is the exception: it is made later, once the engine is ready, and screens that
 * don't own their player share a single one. Leaving the screen and opening the dump page run as
 * detached coroutines that guard against the view dying meanwhile.
 */
#include "screens/player/device_video_player_page_view.h"

#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_health_state.h"
#include "models/cell_signal_rules.h"
#include "models/device_storage_source.h"
#include "playback/car_cam_models.h"
#include "playback/mpv_player.h"
#include "screens/devices/device_card.h"
#include "screens/me/log_view_page.h"
#include "screens/player/live_switching_cam.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/player/zoom_views.h"
#include "screens/widgets/navigator.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The one surface of the shared live player; live screens borrow it.
QPointer<QWidget> g_sharedSurface;

// A white ring that turns: the wait of a file or clip.
class ProgressRing : public QWidget {
public:
    explicit ProgressRing(QWidget *parent) : QWidget(parent) {
        setFixedSize(36, 36);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *turn = new QVariantAnimation(this);
        turn->setStartValue(0);
        turn->setEndValue(360);
        turn->setDuration(1000);
        // A loop count of -1 runs without end; as 0 and 360 degrees look the same, the wrap can't
        // be seen. The ring owns the animation, so it ends with it.
        turn->setLoopCount(-1);
        connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            _angle = v.toInt();
            update();
        });
        turn->start();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // The minus makes the ring turn clockwise: at _angle 90 the arc starts at -1440, which is
        // six o'clock. The span of 270 degrees leaves a quarter open, so the turning shows.
        p.drawArc(QRectF(4, 4, 28, 28), -_angle * 16, 270 * 16);
    }

private:
    int _angle = 0;
};

// Bare declarations without a selector: the caller puts them between the braces of its own rule.
QString pillStyle() {
    return u"background: rgba(0,0,0,140); color: rgba(255,255,255,235); border: none; border-radius: 14px;"
           " padding: 4px 12px; font-size: 13px;"_s;
}

QToolButton *barButton(QWidget *parent, const QString &glyph) {
    auto *button = new QToolButton(parent);
    button->setText(glyph);
    button->setAutoRaise(true);
    button->setStyleSheet(u"QToolButton { color: white; font-size: 18px; padding: 4px 8px; border: none; }"_s);
    return button;
}

}  // namespace

// The embedded, live and verifyDump flags decide here which widgets exist at all. Members left
// out, such as the bar or the switching notice, stay null, and the later code tests them before
// use.
DeviceVideoPlayerPageView::DeviceVideoPlayerPageView(DeviceVideoPlayerPage config, QWidget *parent)
    : QWidget(parent), _state(new DeviceVideoPlayerPageState(std::move(config), this)) {
    setObjectName(u"DeviceVideoPlayerPage"_s);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    const DeviceVideoPlayerPage &cfg = _state->config();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (!cfg.embedded) {
        _bar = new QWidget(this);
        _bar->setObjectName(u"PlayerBar"_s);
        _bar->setAutoFillBackground(true);
        _bar->setPalette(black);
        _bar->setFixedHeight(48);
        auto *row = new QHBoxLayout(_bar);
        row->setContentsMargins(4, 0, 4, 0);
        auto *back = barButton(_bar, u"←"_s);
        back->setObjectName(u"PlayerBack"_s);
        // A button with the focus takes Space as a click, and Space on a
        // player is no way out: the keyboard leaves by Escape.
        back->setFocusPolicy(Qt::NoFocus);
        connect(back, &QToolButton::clicked, this, [this] { requestExit(); });
        row->addWidget(back);
        // The clip's file name or the device's name, cut to the room its
        // label gets: the label cuts it again whenever its own width changes,
        // which the bar lays out after the screen's first resize.
        _title = new ElidedLabel(_bar);
        _title->setObjectName(u"PlayerTitle"_s);
        _title->setStyleSheet(u"color: white; font-size: 17px;"_s);
        _title->setMinimumWidth(40);
        // The ignored width hint keeps a long title from widening the bar; the stretch gives the
        // label whatever the buttons leave over.
        _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(_title, 1);
        _logButton = barButton(_bar, u"▤"_s);
        connect(_logButton, &QToolButton::clicked, this, [this] { Navigator::pushFrom(this, new LogViewPage); });
        row->addWidget(_logButton);
        _timeButton = barButton(_bar, u"◷"_s);
        connect(_timeButton, &QToolButton::clicked, this, [this] { _state->toggleShowTime(); });
        row->addWidget(_timeButton);
        _dumpButton = barButton(_bar, u"⤓"_s);
        connect(_dumpButton, &QToolButton::clicked, this,
                [this] { startDetached(_openVerifyDumpPage(QPointer<DeviceVideoPlayerPageView>(this))); });
        row->addWidget(_dumpButton);
        column->addWidget(_bar);
    }
    _body = new QWidget(this);
    column->addWidget(_body, 1);

    // With the dump view present, _rebuild() hides the rest of the body and returns early. The
    // widgets below are still made, so it can hide them without testing each one.
    if (cfg.verifyDump) {
        _dumpView = new QScrollArea(_body);
        _dumpView->setObjectName(u"DumpView"_s);
        _dumpView->setFrameShape(QFrame::NoFrame);
        _dumpView->setWidgetResizable(true);
        _dumpView->setStyleSheet(u"QScrollArea, QScrollArea > QWidget > QWidget { background: black; }"_s);
        // Made without a parent because setWidget() hands it to the scroll area, which then owns
        // it.
        auto *content = new QWidget;
        auto *lines = new QVBoxLayout(content);
        lines->setContentsMargins(16, 16, 16, 16);
        lines->setSpacing(10);
        lines->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        _dumpView->setWidget(content);
    }

    _errorLabel = new QLabel(_body);
    // The player's, the device's and the cloud's errors, as they come.
    _errorLabel->setTextFormat(Qt::PlainText);
    _errorLabel->setAlignment(Qt::AlignCenter);
    _errorLabel->setWordWrap(true);
    _errorLabel->setStyleSheet(u"color: white; font-size: 15px; padding: 24px;"_s);

    _waiting = new QWidget(_body);
    auto *waitColumn = new QVBoxLayout(_waiting);
    waitColumn->setAlignment(Qt::AlignCenter);
    // Only a live view gets the camera animation, and only then is _waitingCam set; files and
    // clips wait with the plain ring.
    if (cfg.live) {
        _waitingCam = new LiveSwitchingCam(104, true, _waiting);
        waitColumn->addWidget(_waitingCam, 0, Qt::AlignCenter);
    } else {
        waitColumn->addWidget(new ProgressRing(_waiting), 0, Qt::AlignCenter);
    }

    // Nothing inside this area is in a layout. _layoutVideo() places each child by hand, since
    // they overlap the picture and one another.
    _videoArea = new QWidget(_body);
    _videoBox = new QWidget(_videoArea);
    _cover = new QWidget(_videoArea);
    _cover->setObjectName(u"BufferingCover"_s);
    _cover->setAutoFillBackground(true);
    QPalette coverPalette = black;
    if (cfg.live) {
        QRadialGradient glow(0.5, 0.42, 0.8);
        // In object mode the centre and radius are fractions of what is filled, so the glow keeps
        // its place, slightly above the middle, at every size of the cover.
        glow.setCoordinateMode(QGradient::ObjectMode);
        glow.setColorAt(0, QColor(0xFF2A3441));
        glow.setColorAt(1, QColor(0xFF0B0F14));
        coverPalette.setBrush(QPalette::Window, QBrush(glow));
    }
    _cover->setPalette(coverPalette);
    auto *coverColumn = new QVBoxLayout(_cover);
    coverColumn->setAlignment(Qt::AlignCenter);
    coverColumn->setSpacing(cfg.live ? 8 : 16);
    if (cfg.live) {
        _coverCam = new LiveSwitchingCam(104, true, _cover);
        coverColumn->addWidget(_coverCam, 0, Qt::AlignCenter);
    } else {
        coverColumn->addWidget(new ProgressRing(_cover), 0, Qt::AlignCenter);
    }
    _coverText = new QLabel(_cover);
    _coverText->setTextFormat(Qt::PlainText);
    _coverText->setAlignment(Qt::AlignCenter);
    _coverText->setStyleSheet(u"color: white; font-size: 15px; background: transparent;"_s);
    coverColumn->addWidget(_coverText, 0, Qt::AlignCenter);
    // Beneath the buffering text of a view over the mobile network: what the
    // device's signal says about the stall.
    _signalHint = new QLabel(_cover);
    _signalHint->setObjectName(u"SignalHint"_s);
    _signalHint->setAlignment(Qt::AlignCenter);
    _signalHint->setStyleSheet(u"color: #FFA940; font-size: 13px; background: transparent;"_s);
    _signalHint->hide();
    coverColumn->addWidget(_signalHint, 0, Qt::AlignCenter);

    // While the picture keeps running during a camera switch, the notice
    // that names the new camera sits over it on its own.
    if (cfg.live) {
        _switchingNotice = new QWidget(_videoArea);
        _switchingNotice->setObjectName(u"SwitchingNotice"_s);
        // Clicks and pinches on the notice go through to the picture beneath, which is still
        // running.
        _switchingNotice->setAttribute(Qt::WA_TransparentForMouseEvents);
        _switchingNotice->setAttribute(Qt::WA_StyledBackground);
        _switchingNotice->setStyleSheet(u"#SwitchingNotice { background: rgba(0,0,0,160); border-radius: 20px; }"_s);
        auto *noticeRow = new QHBoxLayout(_switchingNotice);
        noticeRow->setContentsMargins(12, 6, 16, 6);
        noticeRow->setSpacing(8);
        _switchingCam = new LiveSwitchingCam(28, false, _switchingNotice);
        noticeRow->addWidget(_switchingCam, 0, Qt::AlignVCenter);
        _switchingText = new QLabel(_switchingNotice);
        _switchingText->setStyleSheet(u"color: white; font-size: 14px; background: transparent;"_s);
        noticeRow->addWidget(_switchingText, 0, Qt::AlignVCenter);
        _switchingNotice->hide();
    }

    _timeOverlay = new QLabel(_videoArea);
    _timeOverlay->setObjectName(u"CaptureTime"_s);
    _timeOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    _timeOverlay->setStyleSheet(
        u"color: white; font-size: 13px; background: rgba(0,0,0,110); border-radius: 4px; padding: 2px 6px;"_s);

    // The clip the device replays instead of live video, over the picture.
    _replayOverlay = new QLabel(_videoArea);
    _replayOverlay->setObjectName(u"ReplayNotice"_s);
    _replayOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    _replayOverlay->setAlignment(Qt::AlignCenter);
    _replayOverlay->setStyleSheet(
        u"color: white; font-size: 13px; background: rgba(0,0,0,138); border-radius: 6px; padding: 4px 10px;"_s);
    _replayOverlay->hide();

    _fitToggle = new QPushButton(_videoArea);
    _fitToggle->setObjectName(u"FitToggle"_s);
    _fitToggle->setStyleSheet(u"QPushButton { "_s + pillStyle() + u" }"_s);
    connect(_fitToggle, &QPushButton::clicked, this, [this] { _state->toggleFit(); });

    _transport = new QWidget(_videoArea);
    _transport->setObjectName(u"Transport"_s);
    _transport->setAttribute(Qt::WA_StyledBackground);
    _transport->setStyleSheet(u"#Transport { background: rgba(0,0,0,120); border-radius: 28px; }"_s);
    auto *transportRow = new QHBoxLayout(_transport);
    transportRow->setContentsMargins(12, 4, 12, 4);
    auto *back10 = barButton(_transport, u"⟲10"_s);
    _playPause = barButton(_transport, u"❚❚"_s);
    auto *forward10 = barButton(_transport, u"10⟳"_s);
    back10->setObjectName(u"Back10"_s);
    forward10->setObjectName(u"Forward10"_s);
    _playPause->setObjectName(u"PlayPause"_s);
    transportRow->addWidget(back10);
    transportRow->addWidget(_playPause);
    transportRow->addWidget(forward10);
    // The step is in milliseconds: 10000 is the ten seconds on the button's face.
    connect(back10, &QToolButton::clicked, this, [this] { _state->_seekRelative(-10000); });
    connect(forward10, &QToolButton::clicked, this, [this] { _state->_seekRelative(10000); });
    connect(_playPause, &QToolButton::clicked, this, [this] { _state->_togglePlayPause(); });

    _seekBar = new QWidget(_videoArea);
    _seekBar->setObjectName(u"SeekBar"_s);
    _seekBar->setAttribute(Qt::WA_StyledBackground);
    _seekBar->setStyleSheet(
        u"#SeekBar { background: qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0 rgba(0,0,0,220), stop:1 rgba(0,0,0,0)); }"
        " QLabel { color: white; font-size: 12px; background: transparent; }"
        " QSlider::groove:horizontal { height: 2px; background: rgba(255,255,255,77); }"
        " QSlider::sub-page:horizontal { background: white; }"
        " QSlider::handle:horizontal { background: white; width: 12px; height: 12px; margin: -5px 0; border-radius: 6px; }"_s);
    auto *seekRow = new QHBoxLayout(_seekBar);
    seekRow->setContentsMargins(12, 12, 12, 8);
    _posText = new QLabel(_seekBar);
    _posText->setObjectName(u"SeekPosition"_s);
    _lenText = new QLabel(_seekBar);
    _lenText->setObjectName(u"SeekLength"_s);
    _slider = new QSlider(Qt::Horizontal, _seekBar);
    _slider->setObjectName(u"SeekSlider"_s);
    seekRow->addWidget(_posText);
    seekRow->addWidget(_slider, 1);
    seekRow->addWidget(_lenText);
    // The slider counts in milliseconds, the range _rebuild() gives it. A drag is reported in
    // three parts, and in between the state's _dragging keeps _rebuild() from moving the handle.
    // Setting the value while the handle is up emits none of these signals, so following the
    // playback never seeks.
    connect(_slider, &QSlider::sliderPressed, this, [this] { _state->dragStart(); });
    connect(_slider, &QSlider::sliderMoved, this, [this](int ms) { _state->dragTo(ms); });
    connect(_slider, &QSlider::sliderReleased, this, [this] { _state->dragEnd(_slider->value()); });

    connect(_state, &DeviceVideoPlayerPageState::changed, this, [this] { _rebuild(); });
    // Only the surface and its place, at once: the engine opens the source
    // right after.
    connect(_state, &DeviceVideoPlayerPageState::playerMade, this, [this] {
        _ensureSurface();
        _layoutVideo();
    });
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this] { _rebuild(); });
    // The signal hint on the live cover is read from DeviceStorageApi and not from the state, so
    // the state's own signal doesn't cover it.
    if (cfg.live) connect(&DeviceStorageApi::signalTick(), &EpochNotifier::changed, this, [this] { _rebuild(); });
    // Started only after the connections are made, so that nothing it announces is lost. The
    // rebuild after it gives the screen its first look even if nothing was announced yet.
    _state->start();
    _rebuild();
}

// Runs before the base class deletes the child widgets, which is the last moment to take the
// shared surface out of the tree. The state is a child too: it is told first that the view is
// gone, disposed of last, and deleted with the other children.
DeviceVideoPlayerPageView::~DeviceVideoPlayerPageView() {
    _state->setMounted(false);
    // The shared surface outlives every live screen: handed back, not deleted.
    if (_sharedSurface && _surface) {
        _surface->hide();
        // Without a parent the surface escapes the deletion of this screen's children.
        // g_sharedSurface still points to it, and the next screen on the shared player picks it up
        // in _ensureSurface().
        _surface->setParent(nullptr);
    }
    _state->dispose();
}

// Reaches the state only. The widgets chosen in the constructor by embedded, live and verifyDump
// are not chosen again.
void DeviceVideoPlayerPageView::setConfig(const DeviceVideoPlayerPage &config) { _state->updateConfig(config); }

// Takes the focus each time the screen appears, so that Escape works without a click on the player
// first.
void DeviceVideoPlayerPageView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    setFocus();
}

void DeviceVideoPlayerPageView::keyPressEvent(QKeyEvent *event) {
    // Left counts as back only together with Alt; a plain Left goes on to the base class. An
    // embedded player passes all of these keys on, so the screen around it can act on them.
    const bool back = event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back ||
                      (event->key() == Qt::Key_Left && (event->modifiers() & Qt::AltModifier));
    if (back && !_state->config().embedded) {
        requestExit();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns at once, while the screen leaves later, if the state agrees. An embedded player has no
// page of its own to pop, so the call does nothing there.
void DeviceVideoPlayerPageView::requestExit() {
    if (_state->config().embedded) return;
    startDetached(_leave(QPointer<DeviceVideoPlayerPageView>(this)));
}

// Works on a guarded pointer because a detached coroutine can outlive the view. The reference to
// the config points into the state and is used only before the first wait, while both surely
// exist. Without a url there is nothing to dump, and no page opens.
QCoro::Task<> DeviceVideoPlayerPageView::_openVerifyDumpPage(QPointer<DeviceVideoPlayerPageView> self) {
    if (!self) co_return;
    const DeviceVideoPlayerPage &cfg = self->_state->config();
    if (!cfg.url) co_return;
    DeviceVideoPlayerPage page;
    page.title = trf(u"{0} (抓包验证)"_s, {verbatim(cfg.title)});
    page.url = cfg.url;
    page.uid = cfg.uid;
    page.verifyDump = true;
    page.viaCellular = true;
    QPointer<QWidget> check = new DeviceVideoPlayerPageView(std::move(page));
    // Waited for through a notifier of our own: a signal queued to an
    // object that is gone is never delivered.
    EpochNotifier closed;
    // The notifier lives in the coroutine's frame and is also the connection's context, so the
    // lambda can't run after it is gone.
    QObject::connect(check, &QObject::destroyed, &closed, [&closed] { closed.bump(); });
    Navigator::pushFrom(self, check);
    // If the page is already gone here, its signal fired before anybody waited, and waiting now
    // would never end.
    if (check) co_await qCoro(&closed, &EpochNotifier::changed);
}

// Keeps the labels from one rebuild to the next and only fits their number to the lines: three
// labels and five lines add two, five labels and three lines delete the last two. After that label
// i belongs to line i, and both style and text are written over, since a reused label may have
// shown another kind of line.
void DeviceVideoPlayerPageView::_buildDumpView() {
    const QList<DeviceVideoPlayerPageState::DumpLine> lines = _state->_dumpLines();
    auto *column = static_cast<QVBoxLayout *>(_dumpView->widget()->layout());
    while (_dumpLabels.size() < lines.size()) {
        auto *label = new QLabel(_dumpView->widget());
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Shown as it stands: with automatic detection, a line that looks like markup would be
        // rendered instead of printed.
        label->setTextFormat(Qt::PlainText);
        column->addWidget(label);
        _dumpLabels.append(label);
    }
    while (_dumpLabels.size() > lines.size()) delete _dumpLabels.takeLast();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString style;
        switch (lines[i].kind) {
        case DeviceVideoPlayerPageState::DumpLineKind::heading:
            style = u"color: #FFC107; font-size: 16px; font-weight: bold;"_s;
            break;
        case DeviceVideoPlayerPageState::DumpLineKind::plain:
            style = u"color: white; font-size: 13px; font-family: \""_s +
                    QFontDatabase::systemFont(QFontDatabase::FixedFont).family() + u"\";"_s;
            break;
        case DeviceVideoPlayerPageState::DumpLineKind::warning:
            style = u"color: #FF5252; font-size: 14px;"_s;
            break;
        case DeviceVideoPlayerPageState::DumpLineKind::good:
            style = u"color: #69F0AE; font-size: 14px;"_s;
            break;
        }
        // Setting a style sheet makes Qt parse it and polish the label again even when it is the
        // same, so unchanged ones are skipped.
        if (_dumpLabels[i]->styleSheet() != style) _dumpLabels[i]->setStyleSheet(style);
        _dumpLabels[i]->setText(lines[i].text);
    }
}

// Asks the state whether the screen may go and pops it only on a yes. The view can be destroyed
// during that wait, which is why self is tested again before it is used.
QCoro::Task<> DeviceVideoPlayerPageView::_leave(QPointer<DeviceVideoPlayerPageView> self) {
    if (!self) co_return;
    const bool pop = co_await self->_state->_requestExit();
    if (!self || !pop) co_return;
    Navigator::popFrom(self);
}

// Called from the playerMade signal and from every rebuild that shows video. It does nothing until
// the engine is ready, and nothing again once this screen has its surface, so callers needn't
// check.
void DeviceVideoPlayerPageView::_ensureSurface() {
    MpvPlayer *player = _state->_player;
    // A surface needs the engine, which is made on a worker thread.
    if (!player || !player->ok() || _surface) return;
    if (_state->_ownsPlayer) {
        _surface = MpvVideoSurface::create(player);
    } else {
        // The first screen on the shared player makes the surface and later ones reuse it. The
        // guarded pointer turns null if the surface is ever destroyed, and the next screen then
        // makes a new one.
        if (!g_sharedSurface) g_sharedSurface = MpvVideoSurface::create(player);
        _surface = g_sharedSurface;
        _sharedSurface = true;
    }
    // For the four-picture mosaic the zoom view, the badge and the state work on the same _zoom
    // object, so a change by one is seen by the others. Any other picture passes none.
    _zoom = new PinchZoom(_surface, 5, _state->_isQuadMosaic() ? _state->_zoom : nullptr,
                          Qt::AlignTop | Qt::AlignHCenter);
    if (_state->_isQuadMosaic()) {
        _quad = new QuadRegionViewport(_zoom, u"点一路放大"_s, u"四画面"_s, _state->_hasFrame, _videoBox);
        _quadBadge = new PinchZoomBadge(_state->_zoom, 5, Qt::AlignTop | Qt::AlignHCenter, _videoBox);
        // Widgets added to a parent that is already visible stay hidden until they are shown
        // explicitly, and this code often runs after the screen has appeared.
        _quad->show();
        _quadBadge->show();
    } else {
        _zoom->setParent(_videoBox);
        _zoom->show();
    }
    _surface->show();
    // Surface diagnostics read the surface as it is on screen: its rectangle
    // and its render target (-1 for the software renderer).
    QPointer<QWidget> surface(_surface);
    // These callbacks are stored in the state and can be called after the surface is gone, so they
    // hold a guarded pointer and answer with no value then.
    _state->surfaceRect = [surface]() -> std::optional<QRectF> {
        if (!surface) return std::nullopt;
        return QRectF(surface->rect());
    };
    _state->surfaceTextureId = [surface]() -> std::optional<int> {
        if (!surface) return std::nullopt;
        if (MpvVideoSurface *video = MpvVideoSurface::of(surface.data())) return video->framebufferId();
        return -1;
    };
}

// Places everything over the picture by hand, from the current size of the video area and of each
// overlay's text. It must run again whenever one of them changes.
void DeviceVideoPlayerPageView::_layoutVideo() {
    const QRect area = _videoArea->rect();
    const bool portrait = area.height() > area.width();
    // A square area counts as landscape. The state is told on the next turn of the event loop, so
    // that a change it announces doesn't re-enter _rebuild() in the middle of this layout. The
    // timer is bound to the view and drops the call if the view is gone.
    if (portrait != _state->_portrait)
        QTimer::singleShot(0, this, [this, portrait] {
            if (!_state->_disposed) _state->setPortrait(portrait);
        });
    QRect box = area;
    if (_state->letterbox()) {
        // Relies on the state having an aspect whenever letterbox() is true; the value is read
        // without a test.
        const double aspect = *_state->_clipAspect();
        // The side that runs out first sets the size. With an aspect of 1.5, an area of 1200x600
        // is wider than 900, so the box is 900x600 with 150 free on either side; an area of
        // 600x1000 gives 600x400 with 300 above and below.
        QSize fitted = area.width() > area.height() * aspect ? QSize(int(area.height() * aspect), area.height())
                                                             : QSize(area.width(), int(area.width() / aspect));
        box = QRect(QPoint((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2), fitted);
    }
    _videoBox->setGeometry(box);
    // The children take the box's own rect, which starts at 0,0: their coordinates count from
    // _videoBox, not from the area.
    if (_quad) _quad->setGeometry(_videoBox->rect());
    else if (_zoom) _zoom->setGeometry(_videoBox->rect());
    if (_quadBadge) {
        _quadBadge->setGeometry(_videoBox->rect());
        _quadBadge->raise();
    }
    // The cover takes the whole area rather than the fitted box, so the bands beside the picture
    // are covered as well.
    _cover->setGeometry(area);
    _timeOverlay->adjustSize();
    _timeOverlay->move(8, 8);
    if (_switchingNotice) {
        _switchingNotice->adjustSize();
        _switchingNotice->move((area.width() - _switchingNotice->width()) / 2,
                               (area.height() - _switchingNotice->height()) / 2);
    }
    _replayOverlay->adjustSize();
    _replayOverlay->move((area.width() - _replayOverlay->width()) / 2, area.height() - 12 - _replayOverlay->height());
    _fitToggle->adjustSize();
    const bool live = _state->config().live;
    // A live view has the button at the bottom right. A clip has it at the top, because the seek
    // bar fills the lowest 44 pixels.
    _fitToggle->move(area.width() - 8 - _fitToggle->width(),
                     live ? area.height() - 8 - _fitToggle->height() : 8);
    _transport->adjustSize();
    _seekBar->setGeometry(0, area.height() - 44, area.width(), 44);
    // Sits 4 pixels above the seek bar: in an area 480 high the bar starts at 436, and a transport
    // 50 high goes to 382.
    _transport->move((area.width() - _transport->width()) / 2, area.height() - 44 - _transport->height() - 4);
}

void DeviceVideoPlayerPageView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _rebuild();
}

// Derives the whole screen from the state and keeps no record of what was shown before, so it may
// be called at any time and any number of times. The order matters: bar, then the dump view or the
// choice between error, waiting and video, then the surface, the cover, the overlays, their places
// and last their stacking.
void DeviceVideoPlayerPageView::_rebuild() {
    const DeviceVideoPlayerPageState &s = *_state;
    const DeviceVideoPlayerPage &cfg = s.config();
    if (_bar) {
        if (_title->fullText() != cfg.title) _title->setFullText(cfg.title);
        _logButton->setToolTip(::tr(u"故障报告"_s));
        _timeButton->setVisible(s._captureTime.has_value());
        _timeButton->setToolTip(s._showTime ? ::tr(u"隐藏时间"_s) : ::tr(u"显示时间"_s));
        _timeButton->setText(s._showTime ? u"◷"_s : u"○"_s);
        // The dump page doesn't offer to open another dump of itself, and without a url there is
        // nothing to open.
        _dumpButton->setVisible(!cfg.verifyDump && cfg.url.has_value());
        _dumpButton->setToolTip(::tr(u"抓包存盘"_s));
    }
    const QRect full = _body->rect();
    if (_dumpView) {
        _dumpView->setGeometry(full);
        _errorLabel->hide();
        _waiting->hide();
        _videoArea->hide();
        _buildDumpView();
        return;
    }
    _errorLabel->setGeometry(full);
    _waiting->setGeometry(full);
    _videoArea->setGeometry(full);

    const bool error = s._error.has_value();
    // An error wins over everything, then comes the missing picture, then the video, so at most
    // one of the three is visible. With _hideVideo set, or an exit under way before there is a
    // player, none of them is, and the body stays black.
    const bool noPicture = !error && (!s._player || s._disposed || s._hideVideo);
    _errorLabel->setVisible(error);
    if (error) _errorLabel->setText(s.errorText());
    _waiting->setVisible(noPicture && !s._hideVideo && !s._exitRequested);
    const bool video = !error && !noPicture;
    _videoArea->setVisible(video);
    // What lies inside the video area keeps its old settings; it is hidden with its parent and set
    // anew when video returns.
    if (!video) return;

    _ensureSurface();
    // A surface of the software renderer gives null here and is passed over.
    if (auto *surface = MpvVideoSurface::of(_surface)) surface->setContain(s.pictureContain());
    if (_quad) _quad->setEnabledForTaps(s._hasFrame);
    _layoutVideo();

    // A live view is covered whenever it buffers, even with an earlier picture behind it. A file
    // or clip is covered only until its first frame.
    const bool cover = cfg.live ? s._buffering : !s._hasFrame;
    _cover->setVisible(cover);
    if (cover) {
        QString text;
        // A live view that gets no picture for long says why, instead of
        // the switching or buffering words.
        if (cfg.live && (s._reconnectAttempts >= 5 || s._recorderSilentWatch))
            text = s._liveStallReasonText();
        else if (s._switchingTo) text = trf(u"正在切换到 {0} 画面"_s, {s._camZh(*s._switchingTo)});
        else text = cfg.live ? ::tr(u"视频正在缓冲中"_s) : ::tr(u"视频正在缓冲中，请稍后"_s);
        _coverText->setText(text);
        std::optional<QString> hint;
        if (cfg.live && cfg.viaCellular) {
            const QString uid = cfg.uid.value_or(QString());
            const std::optional<qint64> csq = uid.isEmpty() ? std::nullopt : DeviceStorageApi::lastCsq(uid);
            // An unknown reading is passed as no value and not as 0, which would count as a
            // measurement. With an empty uid the storage is not asked at all.
            hint = cellSignalBufferingHint(csq ? std::optional<int>(int(*csq)) : std::nullopt,
                                           !uid.isEmpty() && DeviceStorageApi::linkPoor(uid));
        }
        _signalHint->setVisible(hint.has_value());
        if (hint) _signalHint->setText(*hint);
        // The surface may have been added after the cover and would then lie above it.
        _cover->raise();
    }
    if (_switchingNotice) {
        // Not shown together with the cover, which hides the picture and names the new camera
        // itself.
        const bool switching = !cover && s._switchingTo.has_value();
        if (switching) _switchingText->setText(trf(u"正在切换到 {0} 画面"_s, {s._camZh(*s._switchingTo)}));
        _switchingNotice->setVisible(switching);
    }
    const QString replay = cfg.live ? s._replayOverlayText() : QString();
    _replayOverlay->setVisible(!replay.isEmpty());
    if (!replay.isEmpty()) _replayOverlay->setText(replay);
    const bool clip = s._isClipPlayback();
    // What is shown is decided here, not read back with isVisible(): while a
    // page covers this screen every widget of it reads as hidden, and a clip
    // that plays on behind the page would come back with the time and the
    // slider of the moment it was covered.
    const bool clock = s._hasFrame && s._showTime && s._captureTime.has_value();
    _timeOverlay->setVisible(clock);
    if (clock) {
        // The capture time belongs to position 0, so the clock is that time plus the position: a
        // clip captured from 10:00:00 shows 10:01:05 at 65000 ms.
        _timeOverlay->setText(formatClipClock(s._captureTime->addMSecs(s._positionMs)));
        _timeOverlay->raise();
    }
    _fitToggle->setVisible(s._hasFrame && (clip || (cfg.live && !cfg.verifyDump)));
    // The label names what a click brings, not what is on: while the whole picture is fitted in,
    // it offers to fill the screen.
    _fitToggle->setText(s._curFitContain() ? u"⤢  "_s + ::tr(u"满屏"_s) : u"⤡  "_s + ::tr(u"正常比例"_s));
    _transport->setVisible(s._hasFrame && clip);
    _playPause->setText(s._playing ? u"❚❚"_s : u"▶"_s);
    const qint64 length = s._effDurationMs();
    // A clip of unknown length keeps its transport buttons but has no seek bar, as there is no
    // range to put the handle in.
    const bool seek = s._hasFrame && clip && length > 0;
    _seekBar->setVisible(seek);
    if (seek) {
        _slider->setRange(0, int(std::max<qint64>(length, 1)));
        // Left alone during a drag, or the handle would jump back to the playback position under
        // the pointer. A position past the end is held at the end: 61000 of 60000 ms puts the
        // handle at 60000.
        if (!s._dragging) _slider->setValue(int(std::clamp<qint64>(s._positionMs, 0, length)));
        _posText->setText(DeviceVideoPlayerPageState::_formatDuration(s._positionMs));
        _lenText->setText(DeviceVideoPlayerPageState::_formatDuration(length));
    }
    // Laid out a second time because the texts set since the first pass change the sizes of the
    // overlays, and the centred ones would sit off the middle.
    _layoutVideo();
    // Raised in this order, so a later one lies above an earlier one and all lie above the cover.
    // The test is isHidden(), the widget's own flag, which still holds while another page covers
    // this screen. The notice is null outside live views.
    for (QWidget *top : {static_cast<QWidget *>(_timeOverlay), static_cast<QWidget *>(_replayOverlay),
                         static_cast<QWidget *>(_fitToggle), _seekBar, _transport, _switchingNotice})
        if (top && !top->isHidden()) top->raise();
}
