/*
 * Makes test clips whose pictures carry their own frame number as eight black or white blocks,
 * reads that number back from decoded pixels, and compares shown pictures with the clip's own.
 * Encoding goes through the media helpers, which keep each clip under its name, so the four names
 * used here must stay distinct. ffprobe can also be run on a URL that the calling thread itself is
 * serving.
 */
#include "support/live_stream_check.h"

#include "support/media_tools.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace livecheck {

namespace {

// The number in the band above whatever `below` draws (a filter that ends
// with a comma, or nothing).
QString numberedStream(const QString &name, QStringList quality, const QString &below, bool hevc) {
    media::Encoding e;
    if (hevc) e.codec = u"libx265"_s;
    e.width = kWidth;
    e.height = kHeight;
    e.frames = kFrames;
    e.keyint = 25;
    e.profile = u"main"_s;
    e.repeatHeaders = true;
    e.extra = quality;
    // `below` runs first, so noise never touches the band. Block i shows bit i of picture number
    // N, counted from 0: for N = 5 blocks 0 and 2 get luma 235 and the rest 16. Eight bits reach
    // 255, enough for the 250 pictures.
    e.extra << u"-vf"_s
            << below + u"geq=lum='if(lt(Y,%1),if(bitand(floor(N/pow(2,floor(X/%2))),1),235,16),p(X,Y))':cb=128:cr=128"_s
                           .arg(kBandHeight)
                           .arg(kBlockWidth);
    return media::makeRawVideo(name, e);
}

}  // namespace

QString numberedClip(bool hevc) {
    return numberedStream(hevc ? u"live_numbered.h265"_s : u"live_numbered.h264"_s, {}, QString(), hevc);
}

QString deviceSizedClip(bool hevc) {
    return numberedStream(hevc ? u"live_numbered_noisy.h265"_s : u"live_numbered_noisy.h264"_s,
                          {u"-crf"_s, u"12"_s}, u"noise=alls=40:allf=t+u,"_s, hevc);
}

int frameNumber(const unsigned char *luma, int stride) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // The middle of the block, clear of the coder's smearing at its edges.
        long sum = 0;
        int count = 0;
        for (int y = kBandHeight / 4; y < kBandHeight * 3 / 4; ++y)
            for (int x = bit * kBlockWidth + kBlockWidth / 4; x < (bit + 1) * kBlockWidth - kBlockWidth / 4; ++x) {
                sum += luma[y * stride + x];
                ++count;
            }
        // Block 0 is sampled at x 10 to 29 and y 8 to 23, 320 pixels. A mean above 180 is a 1, up
        // to 70 a 0, and anything between rejects the whole picture rather than giving a wrong
        // number.
        const long mean = sum / count;
        if (mean > 180)
            n |= 1 << bit;
        else if (mean > 70)
            return -1;
    }
    return n;
}

QByteArray clipLuma(int n, bool hevc) {
    static QMutex mutex;
    static QHash<std::pair<int, bool>, QByteArray> cache;
    // Held through the decode, so a second caller for the same picture waits and then finds it
    // cached. Failures are not cached, and a later call tries again.
    QMutexLocker lock(&mutex);
    if (cache.contains({n, hevc})) return cache.value({n, hevc});
    const QString clip = numberedClip(hevc);
    if (clip.isEmpty()) return {};
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-f"_s, hevc ? u"hevc"_s : u"h264"_s,
                      u"-i"_s, clip,
                      u"-vf"_s, u"select=eq(n\\,%1)"_s.arg(n), u"-frames:v"_s, u"1"_s, u"-f"_s, u"rawvideo"_s,
                      u"-pix_fmt"_s, u"gray"_s, u"-"_s});
    // An `n` past the last picture yields no output, which the size check turns into an empty
    // result.
    if (!run.ok() || run.out.size() != kWidth * kHeight) return {};
    cache.insert({n, hevc}, run.out);
    return run.out;
}

double meanDifference(const QByteArray &sourceLuma, const QByteArray &shown, int width, int height) {
    // 255 is the largest difference possible, so a missing or short picture fails any limit a
    // caller sets.
    if (sourceLuma.size() < width * height || shown.size() < width * height) return 255;
    double sum = 0;
    int count = 0;
    for (int y = kBandHeight; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            // Through quint8 because char may be signed: 200 would otherwise read as -56.
            sum += std::abs(int(quint8(sourceLuma[i])) - int(quint8(shown[i])));
            ++count;
        }
    return sum / count;
}

ProbeResult probeUrl(const QString &url, const std::function<bool(int ms)> &pump, int limitMs) {
    ProbeResult r;
    QProcess process;
    process.start(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-show_entries"_s,
                                 u"stream=codec_name,width,height"_s, u"-of"_s, u"json"_s, url});
    if (!process.waitForStarted(10000)) {
        r.error = u"ffprobe did not start"_s;
        return r;
    }
    QElapsedTimer t;
    // No blocking wait for the exit here: ffprobe needs answers from a server that runs only while
    // `pump` does.
    t.start();
    while (process.state() != QProcess::NotRunning && t.elapsed() < limitMs) pump(50);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        r.error = u"ffprobe did not finish"_s;
        return r;
    }
    const QByteArray out = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        r.error = QString::fromLocal8Bit(process.readAllStandardError());
        return r;
    }
    // Missing or malformed JSON falls through as empty values, so an empty codec name is the one
    // sign of failure checked below.
    const QJsonObject stream = QJsonDocument::fromJson(out).object().value(u"streams"_s).toArray().first().toObject();
    r.codec = stream.value(u"codec_name"_s).toString();
    r.width = stream.value(u"width"_s).toInt();
    r.height = stream.value(u"height"_s).toInt();
    r.ok = !r.codec.isEmpty();
    if (!r.ok) r.error = u"no video stream in: "_s + QString::fromUtf8(out);
    return r;
}

}  // namespace livecheck
