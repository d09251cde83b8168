#pragma once

#include <QFuture>
#include <QString>
#include <qcoro/qcorotask.h>

// Whether a local recording may be given to the player: an MP4, MOV or M4V
// file must have a movie header among its top-level boxes (a clip whose
// writer was cut off has none, and the player only reports cryptic errors).
// Other kinds, and files that cannot be examined, pass: the player's own
// error then decides. Reads at most 64 box headers, never a payload; runs
// off the UI thread.
QCoro::Task<bool> mediaFileLooksComplete(const QString &path);
// The same check, on the calling thread.
bool mediaFileLooksCompleteNow(const QString &path);
// The same check started on a worker thread now, for a caller that has other
// work to do before it needs the answer.
QFuture<bool> startMediaFileCheck(const QString &path);

// A player error of a local file that means broken or incomplete media.
bool isBrokenMediaError(const QString &text);
// A player error of a clip URL that means a broken stream.
bool isBrokenStreamError(const QString &text);
