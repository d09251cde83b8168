#pragma once

// A camera's player of the multi-camera view on libmpv: one engine and one
// render context per camera, looping off, only the main camera with sound,
// and its warnings and errors in the log as "[MPV:<camera>] ". Its engine is
// made when it opens and ended when it is disposed, both on the players'
// worker thread; what it asks of the engine goes as requests.

#include "models/tesla_clip_group.h"
#include "playback/cam_player.h"
#include "playback/mpv_player.h"

#include <QPointer>

#include <memory>

class QTimer;

class MpvCamPlayer : public CamPlayer {
    Q_OBJECT
public:
    explicit MpvCamPlayer(TeslaCamera camera, QObject *parent = nullptr);
    ~MpvCamPlayer() override;

    QCoro::Task<> open(QString file, bool muted) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> seek(double ms) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> dispose() override;
    double position() const override;
    qint64 duration() const override { return _player ? _player->durationMs() : 0; }
    QCoro::Task<QHash<QString, QString>> perf() override;
    QString engine() const override { return QStringLiteral("mpv"); }

    TeslaCamera camera() const { return _camera; }
    // The engine, for the tile's picture; null once disposed. A picture can
    // be had once its engine is there (`player()->ok()`).
    MpvPlayer *player() const { return _player; }

private:
    // The opening under way ends: loaded (empty) or with the failure.
    void _settleOpening(const QString &failure);
    QString _readOrMark(const char *name) const;
    QHash<QString, QString> _perfNow();
    TeslaCamera _camera;
    QPointer<MpvPlayer> _player;
    QMetaObject::Connection _logSub;
    QString _hwdec;
    bool _disposed = false;
    std::unique_ptr<MpvAnswer<QString>> _opening;
    QTimer *_openLimit = nullptr;
};
