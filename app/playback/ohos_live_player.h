#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// A live player engine of the operating system (hardware decoding through a
// native player). No desktop system this client runs on has one, so `create`
// always yields none and the player plays live streams through libmpv; the
// type only names what the player's native branch would call.
class OhosLivePlayer : public QObject {
    Q_OBJECT
public:
    // Completes at once with none: no channel call, no allocation, no log line.
    static QCoro::Task<std::unique_ptr<OhosLivePlayer>> create() { co_return std::unique_ptr<OhosLivePlayer>(); }

    virtual QCoro::Task<bool> open(const QString &liveUrl) = 0;
    virtual QCoro::Task<bool> play() = 0;
    virtual QCoro::Task<bool> pause() = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> setRate(double rate) = 0;
    virtual QCoro::Task<> dispose() = 0;
    virtual std::optional<qint64> currentMs() const = 0;
    virtual bool playing() const = 0;

signals:
    void errorStream(const QString &text);
    void completedStream();
    void firstFrameStream(int value);
    void positionStream(qint64 ms);
    void videoSizeStream(QSize size);

protected:
    using QObject::QObject;
};
