#pragma once

// A camera's player of the multi-camera view on libmpv: one engine and one
// render context per camera, looping off, only the main camera with sound,
// and its warnings and errors in the log as "[MPV:<camera>] ".

#include "models/tesla_clip_group.h"
#include "playback/cam_player.h"
#include "playback/mpv_player.h"

#include <QPointer>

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
    // The engine, for the tile's picture; null once disposed.
    MpvPlayer *player() const { return _player; }

signals:
    // The file is loaded or failed to load.
    void _openSettled();

private:
    QString _readOrMark(const char *name) const;
    QHash<QString, QString> _perfNow();
    TeslaCamera _camera;
    QPointer<MpvPlayer> _player;
    QMetaObject::Connection _logSub;
    QString _hwdec;
    bool _openFailed = false;
    QString _openError;
};
