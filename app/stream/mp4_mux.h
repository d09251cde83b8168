#pragma once

// Wrapping of raw H.264 clips (Annex B) as single-track MP4 files, for
// handing them to other applications: the writer, and the cached wrapper that
// runs it off the event loop and keeps its results under the temporary folder.

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

// Writes `outputPath` as ftyp, moov, mdat with one AVC track (90 kHz media
// clock, constant sample duration, one chunk, 32-bit boxes). Returns
// "ok frames=N fps=F.FF WxH" on success; a format error's text, "SPS/PPS too
// long for avcC", "too large for 32-bit mdat" or, for an input whose size or
// units changed while it was read, "源文件在读取时被改动", with nothing
// written. Raises AppException when the input cannot be read or the output
// written. The input is read twice in pieces of bounded size (first where
// its pictures lie, then to copy them), so memory does not grow with its
// bytes; the output is written under "<outputPath>.tmp" and renamed into
// place when complete, and that file is removed on every failure.
// Blocks: run it on a worker thread only.
QString muxH264ToMp4Sync(const QString &inputPath, const QString &outputPath,
                         std::optional<double> durationSeconds = std::nullopt);

// What the writer calls as it reads its input, for tests that change the
// input meanwhile: the pass (1, the scan; 2, the copy) and the bytes of the
// input read so far in that pass (0 just before the copy starts). None: off.
void setMp4MuxReadObserverForTests(std::function<void(int pass, qint64 bytesRead)> observer);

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
