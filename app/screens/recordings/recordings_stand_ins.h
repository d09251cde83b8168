#pragma once

// What the recordings screens open until the full screens exist: grouped
// playback and the hotspot pairing dialog. Each takes the arguments its full
// screen will take.

#include "models/tesla_clip_group.h"
#include "recordings/playback_sibling.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;

// Pairs with the device over its hotspot; true when it paired. Until the
// dialog exists it opens the hotspot stand-in page and answers false.
QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid);

// The synchronised playback of a recording's cameras, with the other
// recordings of its hour beside it. Until the grouped player exists it
// lists the cameras and the siblings; a tap on a sibling plays it, or
// downloads it first when nothing of it is here.
class MediaGroupPlaybackPage : public QWidget {
    Q_OBJECT
public:
    struct Config {
        TeslaClipGroup group;
        QString title;
        QList<PlaybackSibling> siblings;
        QString currentKey;
        std::function<void(const QString &key)> onPlay;
        std::function<void(const QString &key)> onDownloadThenPlay;
        std::function<void()> onFinished;
    };
    explicit MediaGroupPlaybackPage(QWidget *parent = nullptr);
    void setConfig(Config config);
    const Config &config() const { return _config; }
    // The current recording has played to its end.
    void finish();

private:
    Config _config;
    QWidget *_body = nullptr;
};
