#pragma once

// The multi-camera view without its widgets: one player per camera of the
// arrangement, opened paused one after another, started together and kept
// in step with the main camera by a seek every 3 s when one is more than
// 400 ms off (speed is never touched). The grid (screens/player) reads its
// fields, calls its actions and redraws on `changed`.

#include "models/tesla_clip_group.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class CamPlayer;
class ClockTimer;

// The two-segment switch over a Li group's picture: "主视角" or "全视角".
struct LiViewSwitch {
    bool allViews = false;
    std::function<void(bool allViews)> onChanged;
};

// What the grouped playback screen gives the view.
struct TeslaMultiCamView {
    std::optional<LiViewSwitch> liSwitch;
    TeslaClipGroup group;
    TeslaClipLayout layout;
    std::function<void(const TeslaClipLayout &)> onLayoutChange;
    std::function<void()> onBackToGroup;
    bool canGoBack = false;
    std::function<void()> onFinished;
};

class TeslaMultiCamViewState : public QObject {
    Q_OBJECT
public:
    using PlayerFactory = std::function<CamPlayer *(TeslaCamera camera)>;

    // `makePlayer` makes an engine player per camera; empty: the libmpv one.
    explicit TeslaMultiCamViewState(TeslaMultiCamView config, PlayerFactory makePlayer = {},
                                    QObject *parent = nullptr);
    ~TeslaMultiCamViewState() override;

    const TeslaMultiCamView &config() const { return _config; }

    // Life steps: `start` once when shown, `updateConfig` for each new
    // configuration with the same identity, `close` once when it goes.
    void start();
    void updateConfig(TeslaMultiCamView config);
    void close();

    // Actions of the controls.
    QCoro::Task<> _togglePlay();
    QCoro::Task<> _seekAll(qint64 ms);
    void dragStart();
    void dragTo(double ms);
    QCoro::Task<> dragEnd(double ms);
    void toggleFit();

    // Derived values the grid reads.
    TeslaCamera _mainCam() const { return _config.layout.main; }
    bool _isRear() const { return _mainCam() == TeslaCamera::back; }
    bool _fitToggleShown() const { return _config.layout.oneOnScreen(); }
    QString _label(TeslaCamera camera) const;
    CamPlayer *playerFor(TeslaCamera camera) const;
    // The player that drives the clock: the main camera's, else the first.
    CamPlayer *_mainPlayer() const;
    // "mm:ss", minutes not limited to 59.
    static QString formatClock(qint64 ms);

    // The drift check and the performance line, run by their timers.
    QCoro::Task<> _correctDrift();
    QCoro::Task<> _perfTick();
    QString screenTag() const;

    // State (names of the view's design).
    QList<std::pair<TeslaCamera, CamPlayer *>> _players;
    QList<QMetaObject::Connection> _subs;
    qint64 _position = 0;
    qint64 _duration = 0;
    bool _playing = false;
    bool _ready = false;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    bool _seeking = false;
    std::optional<qint64> _resumeAt;
    bool _completed = false;
    // The main player stands at its end (reported, and not moved since).
    bool _atEnd = false;
    bool _disposed = false;
    bool _fitContain = false;
    ClockTimer *_driftTimer = nullptr;
    ClockTimer *_perfTimer = nullptr;
    qint64 _perfLastWallMs = 0;
    qint64 _perfLastPos = 0;
    // Bumped by each tear-down: a set-up of an older number has been
    // overtaken and must neither add players nor report anything.
    quint64 _setupGeneration = 0;
    // Players a tear-down or the close has taken out and not yet stopped.
    // Their pictures stay (hidden) until the engine has stopped them: the
    // picture's render context is then let go of at once, where a player
    // still playing makes the UI thread wait while its engine rebuilds its
    // video chain (a quarter of a second per player on a busy machine).
    // `stopped` is emitted as they leave it.
    QList<QPointer<CamPlayer>> _stopping;
    bool isStopping(const CamPlayer *player) const;

signals:
    void changed();
    // Players of `_stopping` have stopped and left it (also after the
    // close, when nothing else is reported).
    void stopped();

private:
    QCoro::Task<> _setup(quint64 generation);
    QCoro::Task<> _setupSteps(quint64 generation, TeslaClipLayout layout);
    QCoro::Task<> _teardown();
    QCoro::Task<> _restart(quint64 generation);
    // Stops, waits 80 ms and disposes `players`, which `owner` lists as
    // stopping until they have stopped.
    static QCoro::Task<> _disposePlayers(QList<QPointer<CamPlayer>> players,
                                         QPointer<TeslaMultiCamViewState> owner);
    void _stopTimers();
    void _releaseAll();
    bool _current(quint64 generation) const { return !_disposed && generation == _setupGeneration; }

    TeslaMultiCamView _config;
    PlayerFactory _makePlayer;
    mutable QString _screenTag;
};
