#pragma once

// Real media tools for the stream tests: small fixtures encoded by ffmpeg at
// test time into a temporary folder of this process, and the checks that
// ffprobe and a full ffmpeg decode make of what our writers produce.
//
// Every function is safe to call from several tests; fixtures are made once
// per process and name.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace media {

// A folder of this process for fixtures and outputs, removed at exit.
QString workDir();

// True when both ffmpeg and ffprobe can be started.
bool haveTools();

struct ToolRun {
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return started && exitCode == 0; }
};
// Runs a program to its end (killed after `timeoutMs`, a bound for a hang
// only: beside a second full suite an H.265 encode of ten seconds of noise
// has taken more than two minutes; a test group's own bound is five).
ToolRun runTool(const QString &program, const QStringList &args, int timeoutMs = 280000);

// How to encode a raw elementary stream from ffmpeg's moving test picture.
struct Encoding {
    int width = 64;
    int height = 64;
    QString rate = QStringLiteral("25");  // an ffmpeg rate: "25", "30000/1001"
    int frames = 50;
    QString codec = QStringLiteral("libx264");  // or "libx265"
    QString profile = QStringLiteral("main");   // libx264: "baseline", "main", "high"
    int slices = 1;     // slices per picture (libx264)
    int keyint = 0;     // distance of IDR pictures; 0 leaves the encoder's default
    int bframes = 0;    // B pictures between references (libx264)
    bool repeatHeaders = false;  // SPS/PPS before every IDR picture
    QStringList extra;  // further output options
};

// Encodes into workDir()/`name` (".h264" or ".h265" is not added) as Annex B
// and returns the path; an empty text when ffmpeg failed (the error is in
// `lastError()`). The same name returns the file made the first time.
QString makeRawVideo(const QString &name, const Encoding &encoding);
QString lastError();

// What ffprobe reads of the first video stream, frames counted by decoding.
struct Probe {
    bool ok = false;
    QString error;       // ffprobe's stderr when it failed
    QString formatName;  // "mov,mp4,m4a,3gp,3g2,mj2", "flv", "h264"
    QString codec;       // "h264", "hevc"
    QString profile;     // "Main", "High"
    int width = 0;
    int height = 0;
    qint64 frames = -1;          // nb_read_frames
    double streamDuration = -1;  // seconds; -1 when not reported
    double formatDuration = -1;
    QString avgFrameRate;  // "25/1"
};
// `format` forces the input format ("h264", "hevc", "flv"); empty probes.
Probe probe(const QString &path, const QString &format = {});

// `ffmpeg -v error [-f format] -i path -f null -`: what it prints (empty when
// the whole file decodes cleanly), or "exit N: ..." when it failed.
QString decodeErrors(const QString &path, const QString &format = {});

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// NAL units of an Annex B stream, found by a plain start-code scan that knows
// nothing of our readers: payload from the header byte to the next start
// code (zero bytes before it excluded). For building variants of fixtures
// and for choosing cut points.
struct NalSpan {
    qsizetype prefix = 0;  // offset of the start code's first byte
    qsizetype start = 0;   // offset of the header byte
    qsizetype end = 0;     // just past the payload
    int type = 0;          // H.264: low five bits; H.265: (byte >> 1) & 0x3F
};
QList<NalSpan> scanAnnexB(const QByteArray &bytes, bool hevc = false);

// One picture of an Annex B stream with one slice per picture: the units
// before a picture's slice (parameter sets, SEI) belong to it.
struct AccessUnit {
    QByteArray bytes;
    bool key = false;  // an IDR (H.264) or IRAP (H.265) picture
};
QList<AccessUnit> accessUnits(const QByteArray &annexB, bool hevc = false);

// 64x64 baseline pictures, an IDR every 25, one slice each, made once under
// `name` and kept for the process; empty when ffmpeg failed. With `hevc`,
// x265 pictures with an IRAP picture every 25, each with its parameter sets
// (as x264 writes them by default).
const QList<AccessUnit> &gop25Clip(const QString &name, bool hevc = false);

}  // namespace media
