/*
 * Runs ffmpeg and ffprobe as child processes to make small video fixtures and to judge media
 * files, and splits Annex B streams into units and pictures. The tool calls go through runTool(),
 * whose result counts as good only when the program started and exited with 0. Fixtures live in
 * one temporary folder and are reused by name, while the stream scan works on bytes alone and
 * needs no tool.
 */
#include "support/media_tools.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

namespace media {
namespace {

// Guards g_lastError and the making of fixtures. It is not recursive, so code that holds it must
// not call lastError().
QMutex g_mutex;
QString g_lastError;

QTemporaryDir &tempDir() {
    // Made on first use and removed with its contents when the process's statics are destroyed.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/ravo_media_XXXXXX"));
    return dir;
}

double durationOf(const QJsonValue &value) {
    // ffprobe's JSON gives durations as strings; an absent or non-numeric one fails to parse and
    // becomes -1.
    bool ok = false;
    const double d = value.toString().toDouble(&ok);
    return ok ? d : -1;
}

QStringList inputArgs(const QString &path, const QString &format) {
    QStringList args;
    // An input option applies to the `-i` that follows it, so the format has to come first.
    if (!format.isEmpty()) args << QStringLiteral("-f") << format;
    args << QStringLiteral("-i") << path;
    return args;
}

}  // namespace

QString workDir() { return tempDir().path(); }

bool haveTools() {
    // Static, so the tools are started for this question once per process.
    static const bool have = runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-version")}, 20000).ok() &&
                             runTool(QStringLiteral("ffprobe"), {QStringLiteral("-version")}, 20000).ok();
    return have;
}

ToolRun runTool(const QString &program, const QStringList &args, int timeoutMs) {
    ToolRun run;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(20000)) return run;
    run.started = true;
    // A tool that reads its standard input gets end of file instead of waiting for the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        // exitCode is still -1 here, so ok() is false although the program started.
        run.err = "timed out";
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // A crash becomes -1, so that whatever exit code QProcess holds for it cannot pass as success.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QString lastError() {
    QMutexLocker lock(&g_mutex);
    return g_lastError;
}

QString makeRawVideo(const QString &name, const Encoding &e) {
    // Held for the whole encode: a second thread asking for the same name waits, then finds the
    // finished file.
    QMutexLocker lock(&g_mutex);
    const QString path = workDir() + u'/' + name;
    // The name alone decides. Other settings under a used name get the first file back, so each
    // variant needs its own name.
    if (QFile::exists(path)) return path;

    const bool hevc = e.codec == QStringLiteral("libx265");
    QStringList params;
    // Equal minimum and maximum fix the distance: with 25, key pictures fall on 0, 25, 50 and so
    // on.
    if (e.keyint > 0) params << QStringLiteral("keyint=%1").arg(e.keyint) << QStringLiteral("min-keyint=%1").arg(e.keyint);
    params << QStringLiteral("bframes=%1").arg(e.bframes);
    if (hevc) {
        // x265 keeps a pool of its own beside ffmpeg's one thread, and its
        // threads spin while they wait: with every CPU busy an encode of ten
        // seconds took a minute and eight minutes of processor time (alone,
        // six seconds), and beside a second test suite more than two.
        params << QStringLiteral("pools=none") << QStringLiteral("frame-threads=1");
        params << QStringLiteral("log-level=error");
        if (e.repeatHeaders) params << QStringLiteral("repeat-headers=1");
    } else {
        if (e.slices > 1) params << QStringLiteral("slices=%1").arg(e.slices);
        if (e.repeatHeaders) params << QStringLiteral("repeat-headers=1");
        if (e.keyint > 0) params << QStringLiteral("scenecut=0");
    }

    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                     QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                     QStringLiteral("-i"),
                     QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(e.width).arg(e.height).arg(e.rate),
                     QStringLiteral("-frames:v"), QString::number(e.frames), QStringLiteral("-c:v"), e.codec,
                     QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-threads"),
                     QStringLiteral("1")};
    // For H.265 the profile is ignored, as is the slice count above.
    if (!hevc && !e.profile.isEmpty()) args << QStringLiteral("-profile:v") << e.profile;
    args << (hevc ? QStringLiteral("-x265-params") : QStringLiteral("-x264-params")) << params.join(u':');
    // Placed after the defaults and before the output name, so these act as output options and can
    // add a filter or a quality setting.
    args << e.extra;
    // Encoded under another name and renamed when complete, so the existence check above never
    // meets a half-written fixture. The ".part" ending tells ffmpeg nothing of the format, hence
    // the explicit `-f`.
    const QString part = path + QStringLiteral(".part");
    args << QStringLiteral("-f") << (hevc ? QStringLiteral("hevc") : QStringLiteral("h264")) << part;

    const ToolRun run = runTool(QStringLiteral("ffmpeg"), args);
    if (!run.ok() || !QFile::rename(part, path)) {
        g_lastError = QStringLiteral("ffmpeg %1 (exit %2): %3")
                          .arg(args.join(u' '))
                          .arg(run.exitCode)
                          .arg(QString::fromLocal8Bit(run.err));
        QFile::remove(part);
        return {};
    }
    return path;
}

Probe probe(const QString &path, const QString &format) {
    Probe p;
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                     QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                     QStringLiteral("stream=codec_name,profile,width,height,nb_read_frames,duration,avg_frame_rate:"
                                    "format=format_name,duration"),
                     QStringLiteral("-of"), QStringLiteral("json")};
    args << inputArgs(path, format);
    const ToolRun run = runTool(QStringLiteral("ffprobe"), args);
    if (!run.ok()) {
        p.error = QStringLiteral("exit %1: %2").arg(run.exitCode).arg(QString::fromLocal8Bit(run.err));
        return p;
    }
    const QJsonObject root = QJsonDocument::fromJson(run.out).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    const QJsonObject fmt = root.value(QStringLiteral("format")).toObject();
    p.formatName = fmt.value(QStringLiteral("format_name")).toString();
    // The format fields are filled before the stream check, so they are there even when no video
    // stream is found.
    p.formatDuration = durationOf(fmt.value(QStringLiteral("duration")));
    if (streams.isEmpty()) {
        p.error = QStringLiteral("no video stream: ") + QString::fromUtf8(run.out);
        return p;
    }
    const QJsonObject s = streams.first().toObject();
    p.codec = s.value(QStringLiteral("codec_name")).toString();
    p.profile = s.value(QStringLiteral("profile")).toString();
    p.width = s.value(QStringLiteral("width")).toInt();
    p.height = s.value(QStringLiteral("height")).toInt();
    bool ok = false;
    const qint64 frames = s.value(QStringLiteral("nb_read_frames")).toString().toLongLong(&ok);
    // -1 keeps "not counted" apart from a count of zero.
    p.frames = ok ? frames : -1;
    p.streamDuration = durationOf(s.value(QStringLiteral("duration")));
    p.avgFrameRate = s.value(QStringLiteral("avg_frame_rate")).toString();
    // May hold text although `ok` is true: ffprobe can report decoding errors and still exit with
    // 0.
    p.error = QString::fromLocal8Bit(run.err);
    p.ok = true;
    return p;
}

QString decodeErrors(const QString &path, const QString &format) {
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                     QStringLiteral("error")};
    args << inputArgs(path, format) << QStringLiteral("-f") << QStringLiteral("null") << QStringLiteral("-");
    const ToolRun run = runTool(QStringLiteral("ffmpeg"), args);
    if (!run.ok()) return QStringLiteral("exit %1: %2").arg(run.exitCode).arg(QString::fromLocal8Bit(run.err));
    // ffmpeg can exit with 0 after damaged pictures, so its messages are the verdict, not the exit
    // code alone.
    return QString::fromLocal8Bit(run.err + run.out);
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    // An unreadable file and an empty one give the same result.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QList<NalSpan> scanAnnexB(const QByteArray &bytes, bool hevc) {
    QList<NalSpan> units;
    const auto *d = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    // Ends the previous unit where the next start code begins, less any zero bytes before it. The
    // last unit is never closed this way and runs to the end of the data.
    auto close = [&](qsizetype next) {
        if (units.isEmpty()) return;
        NalSpan &last = units.last();
        qsizetype end = next;
        while (end > last.start && d[end - 1] == 0) --end;
        last.end = end;
    };
    // For 00 00 00 01 67 AA 00 00 01 68 the match at 1 steps back to prefix 0 and starts a unit at
    // 4, H.264 type 7. The match at 6 ends that unit at 6 and starts the next at 9, type 8.
    for (qsizetype i = 0; i + 2 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        // Leading zeros join the start code, which covers the four-byte form, but never reach back
        // past the previous unit's header byte.
        qsizetype prefix = i;
        while (prefix > 0 && d[prefix - 1] == 0 && (units.isEmpty() || prefix - 1 >= units.last().start)) --prefix;
        close(prefix);
        NalSpan unit;
        unit.prefix = prefix;
        unit.start = i + 3;
        unit.end = n;
        // A start code at the very end has no header byte, and its type stays 0.
        if (unit.start < n) unit.type = hevc ? (d[unit.start] >> 1) & 0x3F : d[unit.start] & 0x1F;
        units.append(unit);
        // With the loop's own step the scan resumes at the header byte.
        i += 2;
    }
    return units;
}

QList<AccessUnit> accessUnits(const QByteArray &annexB, bool hevc) {
    QList<AccessUnit> out;
    qsizetype from = -1;
    bool key = false;
    for (const NalSpan &unit : scanAnnexB(annexB, hevc)) {
        // The first unit after a slice opens the next picture.
        if (from < 0) from = unit.prefix;
        // H.265 types 0 to 31 are the slice-carrying ones. In H.264 only 1 and 5 are taken, so
        // data-partitioned slices are not recognised.
        const bool slice = hevc ? unit.type <= 31 : (unit.type == 1 || unit.type == 5);
        if (!slice) continue;
        key = hevc ? (unit.type >= 16 && unit.type <= 23) : unit.type == 5;
        // Each slice closes a picture: H.264 types 7, 8, 5, 1 give a key picture of three units
        // and a plain one of one. A picture with two slices would come out as two entries, and
        // units after the last slice are dropped.
        out.append({annexB.mid(from, unit.end - from), key});
        from = -1;
    }
    return out;
}

const QList<AccessUnit> &gop25Clip(const QString &name, bool hevc) {
    static QHash<QString, QList<AccessUnit>> made;
    // Only the name is looked up, not `hevc`, so the H.264 and H.265 clips need different names.
    const auto found = made.constFind(name);
    if (found != made.cend()) return *found;
    Encoding e;
    e.frames = 50;
    e.keyint = 25;
    e.profile = QStringLiteral("baseline");
    if (hevc) {
        e.codec = QStringLiteral("libx265");
        e.repeatHeaders = true;
    }
    const QString path = makeRawVideo(name, e);
    // A failed encode is stored as an empty list too, so later calls with that name stay empty
    // without another try.
    return *made.insert(name, path.isEmpty() ? QList<AccessUnit>{} : accessUnits(readFile(path), hevc));
}

}  // namespace media
