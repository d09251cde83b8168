#pragma once

// The small pictures of the recordings screens, drawn rather than loaded so
// they stay sharp at any scale: the glyphs of the buttons and rows, and the
// three clip-kind pictures of the group cards.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

enum class RecIcon {
    play, share, download, downloadDone, close, stop, expandMore, expandLess, cloudOff, cloudUpload, deleteBin,
    clock, chevron, back, wifiOff, movie, file, videoCollection, cancel,
};

QPixmap recordingsIcon(RecIcon kind, const QColor &colour, int side, qreal pixelRatio = 2.0);
QIcon recordingsQIcon(RecIcon kind, const QColor &colour, int side);
// "tesla_saved", "tesla_sentry" or "tesla_recent" at `side`; a null pixmap
// for any other name (the caller then shows its icon).
QPixmap clipKindPicture(const QString &name, int side, qreal pixelRatio = 2.0);
