#pragma once

// The player screen's widgets: the black bar, the error and waiting views,
// the picture in its zoom view, the buffering cover, the capture time, the
// fit toggle, the transport buttons and the seek bar. Everything it shows
// comes from DeviceVideoPlayerPageState; it redraws on `changed`.

#include "playback/device_video_player_page_state.h"

#include <QPointer>
#include <QWidget>

class ElidedLabel;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;
class LiveSwitchingCam;
class PinchZoom;
class PinchZoomBadge;
class QuadRegionViewport;

class DeviceVideoPlayerPageView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceVideoPlayerPageView(DeviceVideoPlayerPage config, QWidget *parent = nullptr);
    ~DeviceVideoPlayerPageView() override;

    DeviceVideoPlayerPageState &state() { return *_state; }
    // The embedding screen passes a new configuration.
    void setConfig(const DeviceVideoPlayerPage &config);
    // A back press: leaves through the state's exit (embedded screens leave
    // it to the screen around them).
    void requestExit();

    // Parts by name, for tests.
    QWidget *surface() const { return _surface; }
    PinchZoom *pinchZoom() const { return _zoom; }
    QuadRegionViewport *quadViewport() const { return _quad; }
    // The camera-switch notice shown over a picture (no buffering cover).
    QWidget *switchingNotice() const { return _switchingNotice; }
    QLabel *switchingText() const { return _switchingText; }
    LiveSwitchingCam *switchingCam() const { return _switchingCam; }
    QWidget *videoBox() const { return _videoBox; }
    QToolButton *logButton() const { return _logButton; }
    QToolButton *dumpButton() const { return _dumpButton; }
    QScrollArea *dumpView() const { return _dumpView; }
    // The labels of the dump check's statistics, in order.
    const QList<QLabel *> &dumpLabels() const { return _dumpLabels; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _rebuild();
    void _ensureSurface();
    void _layoutVideo();
    static QCoro::Task<> _leave(QPointer<DeviceVideoPlayerPageView> self);
    // Pushes the dump check of this screen's clip URL and waits until it has
    // closed.
    static QCoro::Task<> _openVerifyDumpPage(QPointer<DeviceVideoPlayerPageView> self);
    void _buildDumpView();

    DeviceVideoPlayerPageState *_state;
    bool _sharedSurface = false;
    QWidget *_bar = nullptr;
    ElidedLabel *_title = nullptr;
    QToolButton *_logButton = nullptr;
    QToolButton *_timeButton = nullptr;
    QToolButton *_dumpButton = nullptr;
    QWidget *_body = nullptr;
    QScrollArea *_dumpView = nullptr;
    QList<QLabel *> _dumpLabels;
    QLabel *_errorLabel = nullptr;
    QWidget *_waiting = nullptr;
    LiveSwitchingCam *_waitingCam = nullptr;
    QLabel *_waitingSpinner = nullptr;
    QWidget *_videoArea = nullptr;
    QWidget *_videoBox = nullptr;
    QWidget *_surface = nullptr;
    PinchZoom *_zoom = nullptr;
    QuadRegionViewport *_quad = nullptr;
    PinchZoomBadge *_quadBadge = nullptr;
    QWidget *_cover = nullptr;
    LiveSwitchingCam *_coverCam = nullptr;
    QLabel *_coverText = nullptr;
    QLabel *_timeOverlay = nullptr;
    QLabel *_replayOverlay = nullptr;
    QLabel *_signalHint = nullptr;
    QWidget *_switchingNotice = nullptr;
    LiveSwitchingCam *_switchingCam = nullptr;
    QLabel *_switchingText = nullptr;
    QPushButton *_fitToggle = nullptr;
    QWidget *_transport = nullptr;
    QToolButton *_playPause = nullptr;
    QWidget *_seekBar = nullptr;
    QSlider *_slider = nullptr;
    QLabel *_posText = nullptr;
    QLabel *_lenText = nullptr;
};
