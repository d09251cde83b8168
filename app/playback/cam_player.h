#pragma once

// One camera's player in a multi-camera view: opened paused, driven by the
// view, and reporting its state as signals. The view holds them behind this
// interface so that its set-up and drift rules can be driven without an
// engine.

#include <QHash>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class CamPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CamPlayer() override = default;

    // Prepares `file` paused at its start; only the main camera has sound.
    // Raises an AppException with the engine's text when it cannot.
    virtual QCoro::Task<> open(QString file, bool muted) = 0;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> pause() = 0;
    // Milliseconds from the start; fractions are kept.
    virtual QCoro::Task<> seek(double ms) = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> dispose() = 0;
    // The current position in milliseconds, fractions kept: the drift check
    // compares players to the millisecond.
    virtual double position() const = 0;
    // The length the engine has reported so far, 0 while unknown: a file
    // may report it before the view listens.
    virtual qint64 duration() const { return 0; }
    // "fps", "dd", "vd", "hw": frame rate, decoder drops, frame drops,
    // hardware decoder.
    virtual QCoro::Task<QHash<QString, QString>> perf() = 0;
    virtual QString engine() const = 0;

signals:
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void playingChanged(bool playing);
    // Each time the engine reports the end of the file.
    void completed();
    void errorOccurred(const QString &text);
};
