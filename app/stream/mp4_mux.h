#pragma once

// Wrapping of raw H.264 clips (Annex B) as single-track MP4 files, for
// handing them to other applications: the writer, and the cached wrapper that
// runs it off the event loop and keeps its results under the temporary folder.

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// Writes `outputPath` as ftyp, moov, mdat with one AVC track (90 kHz media
// clock, constant sample duration, one chunk, 32-bit boxes). Returns
// "ok frames=N fps=F.FF WxH" on success; a format error's text, "SPS/PPS too
// long for avcC" or "too large for 32-bit mdat" with nothing written.
// Raises AppException when the input cannot be read or the output written.
// Blocks: run it on a worker thread only.
QString muxH264ToMp4Sync(const QString &inputPath, const QString &outputPath,
                         std::optional<double> durationSeconds = std::nullopt);

// The same writer over bytes in memory (fuzzing, tests): `output` is left
// untouched unless the result is "ok ...".
QString muxH264ToMp4Bytes(const QByteArray &input, std::optional<double> durationSeconds, QByteArray *output);

// Wraps `sourcePath` into "<temporary folder>/mp4_cache/<stem>.mp4" on a
// one-shot worker thread and returns that path, or none when wrapping failed
// (the reason is logged). An earlier result is reused when it is newer than
// the source and was made from the same file (path, size and modification
// time, kept beside it in "<stem>.mp4.src"). Never raises.
QCoro::Task<std::optional<QString>> remuxH264ToMp4(QString sourcePath,
                                                   std::optional<std::chrono::microseconds> clipDuration = std::nullopt);

// True for paths ending in ".h264" or ".264", in any case.
bool isRawH264Path(const QString &path);

// The output name's stem: the name up to its last dot when that dot is not
// the first character, else the whole name.
QString mp4CacheStem(const QString &fileName);
