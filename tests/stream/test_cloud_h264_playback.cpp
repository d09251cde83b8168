// A raw H.264 clip of the cloud played while it downloads: the hub's media
// download from the cloud stand-in's file host into the playback's temporary
// file, /clip.flv on loopback read by a raw client, by ffprobe and by libmpv.
// The application clock is the fake one; the file host paces in real time.
#include "stream/cloud_h264_playback.h"

#include "core/app_paths.h"
#include "core/log_buffer.h"
#include "file_host.h"
#include "media_jobs.h"
#include "hub/device_media_jobs.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "models/tesla_clip_name.h"
#include "stream/h264_flv_streamer.h"
#include "support/cloud_test_env.h"
#include "support/fake_clock.h"
#include "support/flv_reader.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/mpv_probe.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The sign-in, the cloud jobs and the playbacks use this one id, so the download asks for the job
// of the device that owns it.
const QString kUid = u"0A1B2C3D4E5F60718293A4B5C6D7E8F9"_s;
// A Leap recorder's name: the clip says it lasts 10 s.
const QString kClipName = u"2026-12-14_100000Z_front_10.h264"_s;

// How the cloud storage screen binds the hub's download.
QCoro::Task<QString> hubDownload(DeviceMediaAsset asset, std::shared_ptr<DownloadCancelToken> cancel,
                                 CloudH264Progress onProgress, QString uid, QString outputFile) {
    // The playback picks the output path and reads the clip from there, so the download must write
    // to exactly that file.
    return DeviceStorageApi::downloadMediaToLocal(std::move(asset), std::move(cancel), std::move(onProgress),
                                                  std::move(uid),
                                                  LocalDownloadOptions{.outputOverride = outputFile, .writeMeta = false});
}

// The 64x64 clip of 50 pictures as one Annex B file.
QString smallClip() {
    // Built once and then reused by the other tests from the work folder. An empty path means that
    // the clip could not be made, which callers assert on before going further.
    const QString path = media::workDir() + u"/cloud_small.h264"_s;
    if (!QFileInfo::exists(path)) {
        QByteArray bytes;
        for (const media::AccessUnit &au : media::gop25Clip(u"cloud_gop25.h264"_s)) bytes += au.bytes;
        if (bytes.isEmpty() || !media::writeFile(path, bytes)) return {};
    }
    return path;
}

// What a player must receive of `clip`: the streamer's output for the whole
// file and its end.
QByteArray expectedFlv(const QString &clip, std::optional<double> duration) {
    // The whole file goes through the streamer in a single add(). Comparing with this shows that
    // arrival in pieces changes nothing; whether the FLV itself is right is checked by flvtest and
    // ffprobe.
    H264FlvStreamer streamer(duration);
    QByteArray out = streamer.add(media::readFile(clip));
    out += streamer.finish();
    return out;
}

// One HTTP client on loopback that keeps the raw bytes and strips the chunk
// framing itself.
struct RawClient {
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;

    // Returns before the connection is made: the socket keeps the request until then, and bytes
    // move only while events are processed. The slots capture this, so a client must stay at its
    // address, which is why the tests hold it by unique_ptr.
    RawClient(quint16 port, const QByteArray &request) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        socket.write(request);
    }
    static QByteArray get(const QString &target, const QByteArray &extra = {}) {
        return "GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }
    // From "HTTP/1.1 200 OK" the second word gives 200. The result is 0 as long as no status line
    // has come.
    int status() const {
        const QList<QByteArray> first = received.left(received.indexOf("\r\n")).split(' ');
        return first.size() >= 2 ? first[1].toInt() : 0;
    }
    // Lower-cased as a whole, because the case of header names is free; expected texts must be
    // written in lower case, values included.
    QByteArray head() const { return received.left(received.indexOf("\r\n\r\n")).toLower(); }
    // The body without its framing; `ended` tells whether the last chunk
    // came, `wellFormed` whether every chunk was framed right.
    QByteArray body(bool *ended = nullptr, bool *wellFormed = nullptr) const {
        // Reads from the start on each call, so it may be asked at any moment of a running stream.
        // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data is bytes 3 to 7
        // and the next chunk starts at 10; its size 0 ends the body "hello".
        QByteArray out;
        bool last = false;
        bool ok = true;
        qsizetype at = received.indexOf("\r\n\r\n");
        if (at >= 0) {
            at += 4;
            while (at < received.size()) {
                const qsizetype eol = received.indexOf("\r\n", at);
                // A size line that is still on its way is not an error: the loop stops and ok
                // stays true.
                if (eol < 0) break;
                bool hex = false;
                // Sizes are hexadecimal, so "1a" means 26 bytes. Anything else on the line counts
                // as bad framing.
                const qsizetype size = received.mid(at, eol - at).toLongLong(&hex, 16);
                if (!hex) {
                    ok = false;
                    break;
                }
                if (size == 0) {
                    // The closing chunk is complete only with its blank line, and nothing may
                    // follow it. If the zero has come but the blank line has not, both results are
                    // false, so wellFormed is worth asking only after ended() holds.
                    last = received.mid(eol, 4) == "\r\n\r\n";
                    ok = ok && last && eol + 4 == received.size();
                    break;
                }
                // A chunk that has come only in part is left out, so the body grows by whole
                // chunks.
                if (received.size() < eol + 2 + size + 2) break;
                out += received.mid(eol + 2, size);
                if (received.mid(eol + 2 + size, 2) != "\r\n") ok = false;
                at = eol + 2 + size + 2;
            }
        }
        if (ended) *ended = last;
        if (wellFormed) *wellFormed = ok;
        return out;
    }
    bool ended() const {
        bool last = false;
        body(&last);
        return last;
    }
};

// Held by shared_ptr, because the detached coroutine that sets it may outlive the scope of the
// test that started it.
struct Stopped {
    bool done = false;
};
// A QCoro task runs from the call up to its first real wait. What stop() does before waiting has
// therefore happened when startDetached returns, and the tests below rely on that.
QCoro::Task<> driveStop(CloudH264Playback *playback, std::shared_ptr<Stopped> out) {
    co_await playback->stop();
    out->done = true;
}

// A download the test holds in its hand: it writes what the test gives it
// and ends when the test says so, whatever its cancel token says.
struct HeldDownload {
    QString output;
    std::shared_ptr<DownloadCancelToken> cancel;
    CloudH264Progress progress;
    // How much of the source is in the file already; feed() cuts its next piece from this offset.
    qint64 written = 0;
    bool release = false;
    // Ends the download with the cancel exception instead of the path.
    bool fail = false;
    bool ended = false;
};
// Holding the state by shared_ptr keeps it alive even after the playback is destroyed. The cancel
// token is not looked at, which makes this a download that ignores a stop.
QCoro::Task<QString> runHeld(std::shared_ptr<HeldDownload> held) {
    while (!held->release) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // Set before the throw, so a test sees the end whichever way it goes.
    held->ended = true;
    if (held->fail) throw DownloadCancelledException();
    co_return held->output;
}

// An empty pointer holds nothing. A class derived from E counts as E, since the catch is by
// reference.
template <typename E>
bool holds(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Sets up a signed-in cloud with one device, a file host that serves the clips, and a clock that
// moves only when a test moves it. Tests get an asset from readyJob() or heldAsset(), pass it to
// start() and read the stream as a client. Waits run the real event loop, while the time limit of
// a stop needs clock.advance().
class CloudH264PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
        QString error;
        // Port 0 lets the system pick a free port, so the base URL can be handed to the cloud only
        // after this call.
        ASSERT_TRUE(files.listen(QHostAddress(QHostAddress::LocalHost), 0, &error)) << error.toStdString();
        CloudTestEnv::signInWithDevice(cloud.sim(), u"13800138000"_s, kUid);
        cloud.sim().mediaJobs().setFileBaseUrl(files.url(QString()).toString());
    }

    void TearDown() override {
        // A playback that a test left running is stopped properly while the event loop, the clock
        // and the file host are still there.
        for (std::unique_ptr<CloudH264Playback> &p : playbacks)
            if (p && !p->isStopped()) stopNow(*p);
        playbacks.clear();
        EXPECT_TRUE(files.violations().isEmpty()) << files.violations().join(u"\n"_s).toStdString();
        // Whoever knows the token can read the clip, so none of the tokens that start() collected
        // may turn up in a printed line.
        for (const QString &line : printedLines())
            for (const QString &token : tokens)
                EXPECT_FALSE(line.contains(token)) << "token in a log line: " << line.toStdString();
        files.close();
        pumpEvents(20);
        AppAuthApi::setCurrent(std::nullopt);
        DeviceStorageApi::resetForTests();
    }

    // A ready cloud job for `clip`, served by the file host with `options`.
    DeviceMediaAsset readyJob(const QString &clip, const cloudsim::FileServeOptions &options = {},
                              const QString &name = kClipName) {
        // The order counts: the job's id is needed for the path on the file host, and the asset is
        // fetched only once the job is ready, because it must carry a download URL.
        cloudsim::SimMediaJob &job = cloud.sim().mediaJobs().create(
            kUid, u"tf"_s, u"/RecentClips/"_s + name, QFileInfo(clip).size());
        job.isVideo = true;
        const QString jobId = job.jobId;
        cloud.sim().mediaJobs().setStatus(jobId, u"ready"_s);
        files.addFile(u"/media/%1/%2"_s.arg(jobId, name), clip, options);
        const std::optional<DeviceMediaAsset> asset = runTask(DeviceStorageApi::fetchMediaById(kUid, jobId), 20'000);
        // A failure is recorded but does not end the test, and the caller gets an empty asset.
        EXPECT_TRUE(asset && asset->downloadUrl) << "the cloud has no ready job";
        return asset.value_or(DeviceMediaAsset{});
    }

    CloudH264Playback &start(const DeviceMediaAsset &asset, CloudH264Download download = hubDownload) {
        // The length comes from the name: "_10" before the extension gives 10 s, which is why the
        // tests expect the stream of a 10.0 s clip. A name without a length gives no duration.
        const std::optional<std::chrono::seconds> length = durationFromFileName(asset.fileName);
        const std::optional<double> duration =
            length ? std::optional<double>(double(length->count())) : std::nullopt;
        playbacks.push_back(CloudH264Playback::start(asset, duration, kUid, std::move(download)));
        // The reference stays good when later playbacks are added, because the vector moves the
        // pointers and not the playbacks.
        CloudH264Playback &p = *playbacks.back();
        const QUrl uri(p.localUri());
        EXPECT_EQ(uri.host(), u"127.0.0.1"_s);
        EXPECT_EQ(uri.path(), u"/clip.flv"_s);
        tokens << QUrlQuery(uri).queryItemValue(u"t"_s);
        return p;
    }

    static quint16 portOf(const CloudH264Playback &p) { return quint16(QUrl(p.localUri()).port()); }
    // Path and query together, as in "/clip.flv?t=...": without the query the request would be
    // refused.
    static QString target(const CloudH264Playback &p) {
        const QUrl uri(p.localUri());
        return uri.path() + u'?' + uri.query();
    }
    std::unique_ptr<RawClient> connectClient(const CloudH264Playback &p) {
        return std::make_unique<RawClient>(portOf(p), RawClient::get(target(p)));
    }

    void stopNow(CloudH264Playback &p) {
        auto stopped = std::make_shared<Stopped>();
        startDetached(driveStop(&p, stopped));
        // Every tenth round moves the fake clock by 500 ms, so a stop that waits out its limit of
        // 3000 ms is through after six such steps, or 60 rounds. Without them a download that does
        // not end would hold it for good.
        for (int i = 0; i < 400 && !stopped->done; ++i) {
            pumpEvents(5);
            if (i % 10 == 9) clock.advance(500);
        }
        EXPECT_TRUE(stopped->done);
    }

    // There is no cloud job behind this asset: it is for downloads that the test runs itself. Its
    // name still gives the 10 s.
    static DeviceMediaAsset heldAsset() {
        DeviceMediaAsset asset;
        asset.jobId = u"job-held"_s;
        asset.fileName = kClipName;
        return asset;
    }
    static CloudH264Download heldDownload(std::shared_ptr<HeldDownload> held) {
        // A plain function that returns the coroutine: output, token and progress are stored as
        // soon as the playback asks for the download, so tests may use them right after start().
        return [held](DeviceMediaAsset, std::shared_ptr<DownloadCancelToken> cancel, CloudH264Progress progress,
                      QString, QString output) {
            held->output = output;
            held->cancel = std::move(cancel);
            held->progress = std::move(progress);
            return runHeld(held);
        };
    }
    // Appends `source` up to `upTo` bytes to the held download's file, as a
    // download writes it, and reports the progress.
    static void feed(HeldDownload &held, const QByteArray &source, qint64 upTo) {
        // upTo is a total and not the length of the piece, and must not lie below what is written:
        // with 100 bytes written, upTo 150 appends the 50 bytes from offset 100. The file is
        // closed before the progress is reported, so the bytes can be read by the time the
        // playback hears of them.
        QFile out(held.output);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray piece = source.mid(held.written, upTo - held.written);
        ASSERT_EQ(out.write(piece), piece.size());
        out.close();
        held.written = upTo;
        held.progress(held.written, source.size());
    }

    static QString root() { return CloudH264Playback::tempRoot(); }
    static QStringList rootEntries() {
        // Hidden and system entries are listed too, so a hidden file or a broken link left behind
        // is also seen.
        return QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Members are destroyed from the last to the first: the playbacks go before the file host, the
    // cloud and the clock they use, and the temporary home goes last. env takes cloud and has to
    // follow it.
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    cloudsim::FileHost files;
    std::vector<std::unique_ptr<CloudH264Playback>> playbacks;
    QStringList tokens;
};

// ---------------------------------------------------------------- players

TEST_F(CloudH264PlaybackTest, PlaybackStartsBeforeTheDownloadEndsAndEveryFrameDecodes) {
    const QString clip = livecheck::numberedClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    // A paced download that halts half-way until the player shows a picture.
    const qint64 size = QFileInfo(clip).size();
    cloudsim::FileServeOptions slow;
    slow.chunkBytes = 4096;
    // Spreads the whole clip over about a second. At 400,000 bytes, 1000 * 4096 / 400,000 gives 10
    // ms for each of 98 chunks. A large clip would round to 0, so 1 ms is the least.
    slow.chunkDelayMs = int(std::max<qint64>(1, 1000 * slow.chunkBytes / size));
    // The host halts here until resumeStalls(), so the first picture cannot owe anything to a
    // finished download.
    slow.stallAfter = size / 2;
    CloudH264Playback &p = start(readyJob(clip, slow));

    MpvProbe player;
    ASSERT_TRUE(player.ok()) << player.error().toStdString();
    int firstShown = -1;  // the number of the first picture shown
    bool doneAtFirstPicture = true;
    player.onFrame = [&](const MpvProbe::Frame &f) {
        // Only the first picture counts, and frames of another size are passed over.
        if (firstShown >= 0 || f.width != livecheck::kWidth || f.height != livecheck::kHeight) return;
        QByteArray luma(f.width * f.height, '\0');
        for (int i = 0; i < f.width * f.height; ++i) luma[i] = f.rgb0[i * 4 + 1];  // grey: G is the level
        const int n = livecheck::frameNumber(reinterpret_cast<const unsigned char *>(luma.constData()), f.width);
        // A negative number means that none could be read from this picture; the next one is
        // tried.
        if (n < 0) return;
        firstShown = n;
        // Noted inside the callback, because the state may have changed by the time the wait below
        // returns.
        doneAtFirstPicture = p.isDownloadDone();
    };
    player.load(p.localUri());
    ASSERT_TRUE(waitUntil([&] {
        player.poll();
        return firstShown >= 0;
    }, 30'000)) << player.log().join(u'\n').toStdString();
    EXPECT_FALSE(doneAtFirstPicture) << "the first picture came only after the whole download";
    EXPECT_LT(p.receivedBytes(), size);

    // ffprobe asks next: the player's request ends, and ffprobe's decodes
    // every picture of the clip.
    QProcess ffprobe;
    ffprobe.start(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-count_frames"_s, u"-select_streams"_s, u"v:0"_s,
                                 u"-show_entries"_s, u"stream=codec_name,width,height,nb_read_frames"_s, u"-of"_s,
                                 u"json"_s, p.localUri()});
    ASSERT_TRUE(ffprobe.waitForStarted(10'000));
    ASSERT_TRUE(waitUntil([&] { return p.receivedBytes() >= size / 2; }, 20'000));
    // The clip is still halted half-way, so ffprobe's request cannot have reached its end: the
    // line can only come from the player's request.
    ASSERT_TRUE(waitUntil([&] {
        player.poll();
        return printed(u"[CLOUD-H264] stream end frames="_s);
    }, 20'000)) << "the player's request goes on beside ffprobe's";
    EXPECT_FALSE(p.isDownloadDone());
    // Let go only now, after the check that the player's request was replaced in the middle of the
    // download.
    files.resumeStalls();
    ASSERT_TRUE(waitUntil([&] {
        player.poll();
        return ffprobe.state() == QProcess::NotRunning;
    }, 60'000));
    ASSERT_EQ(ffprobe.exitCode(), 0) << ffprobe.readAllStandardError().toStdString();
    const QJsonObject stream = QJsonDocument::fromJson(ffprobe.readAllStandardOutput())
                                   .object()
                                   .value(u"streams"_s)
                                   .toArray()
                                   .first()
                                   .toObject();
    EXPECT_EQ(stream.value(u"codec_name"_s).toString(), u"h264"_s);
    EXPECT_EQ(stream.value(u"width"_s).toInt(), livecheck::kWidth);
    // ffprobe writes this count as a JSON string and the width as a number, hence the two ways of
    // reading them.
    EXPECT_EQ(stream.value(u"nb_read_frames"_s).toString().toInt(), livecheck::kFrames);
    EXPECT_TRUE(p.isDownloadDone());
    EXPECT_FALSE(p.downloadError());
    EXPECT_TRUE(printed(u"[CLOUD-H264] download start job="_s));
    EXPECT_TRUE(printed(u"[CLOUD-H264] download done "_s));
    EXPECT_TRUE(printed(u"[CLOUD-H264] stream end frames=%1 "_s.arg(livecheck::kFrames)));
    // The player's request ended when ffprobe's came, before its last picture.
    EXPECT_EQ(printedCount(u"[CLOUD-H264] stream end frames="_s), 2);
}

// One way for the clip to arrive: the size of a piece, the pause between pieces, and the name that
// the test is listed under.
struct ArrivalRow {
    const char *name;
    int chunkBytes;
    int chunkDelayMs;
};

class CloudH264ArrivalTest : public CloudH264PlaybackTest, public ::testing::WithParamInterface<ArrivalRow> {};

TEST_P(CloudH264ArrivalTest, ThePlayerGetsTheSameBytesHoweverTheClipArrives) {
    const QString clip = smallClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    cloudsim::FileServeOptions options;
    options.chunkBytes = GetParam().chunkBytes;
    options.chunkDelayMs = GetParam().chunkDelayMs;
    CloudH264Playback &p = start(readyJob(clip, options));
    // Asked at once: the file is not there yet.
    auto client = connectClient(p);
    ASSERT_TRUE(waitUntil([&] { return client->ended(); }, 30'000));
    EXPECT_EQ(client->status(), 200);
    EXPECT_TRUE(client->head().contains("content-type: video/x-flv"));
    EXPECT_TRUE(client->head().contains("cache-control: no-cache"));
    EXPECT_TRUE(client->head().contains("transfer-encoding: chunked"));
    bool wellFormed = false;
    // Read after the last chunk has come, since only then does a false wellFormed mean bad
    // framing.
    const QByteArray body = client->body(nullptr, &wellFormed);
    EXPECT_TRUE(wellFormed);
    const QByteArray expected = expectedFlv(clip, 10.0);
    EXPECT_EQ(body.size(), expected.size());
    // Compared inside EXPECT_TRUE, so that a failure prints this sentence and not two whole byte
    // arrays; the sizes above give the first hint.
    EXPECT_TRUE(body == expected) << "the stream differs from the whole clip's";
    const flvtest::Stream flv = flvtest::read(body);
    ASSERT_TRUE(flv.ok()) << flv.error.toStdString();
    ASSERT_FALSE(flv.tags.isEmpty());
    // The stream opens with its metadata tag, which must carry the length read from the clip's
    // name.
    const flvtest::Meta meta = flvtest::readMeta(flv.tags.first().body);
    EXPECT_EQ(meta.value(u"duration"_s), 10.0);
    EXPECT_TRUE(p.isDownloadDone());
    EXPECT_FALSE(p.downloadError());
    EXPECT_TRUE(printed(u"[CLOUD-H264] stream end frames=50 "_s));
}

// The clip comes in pieces of up to 1 MiB without a pause, byte by byte, or 1531 bytes at a time
// with 3 ms between them.
INSTANTIATE_TEST_SUITE_P(Pieces, CloudH264ArrivalTest,
                         ::testing::Values(ArrivalRow{"Whole", 1 << 20, 0}, ArrivalRow{"ByteByByte", 1, 0},
                                           ArrivalRow{"Uneven", 1531, 3}),
                         [](const ::testing::TestParamInfo<ArrivalRow> &info) { return std::string(info.param.name); });

TEST_F(CloudH264PlaybackTest, AFileWrittenInOddPiecesGivesTheSameBytes) {
    // Pieces the test writes to disk itself, one by one, so that reads end
    // inside start codes and units.
    const QString clip = smallClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    const QByteArray source = media::readFile(clip);
    auto held = std::make_shared<HeldDownload>();
    CloudH264Playback &p = start(heldAsset(), heldDownload(held));
    auto client = connectClient(p);
    // The 15 sizes add up to 1620 bytes and then start over, so over a longer clip the cuts fall
    // at ever new places in the units.
    static const int sizes[] = {1, 2, 3, 1, 4, 7, 1, 1, 13, 64, 2, 517, 3, 1000, 1};
    for (int i = 0; held->written < source.size(); ++i) {
        feed(*held, source, std::min<qint64>(source.size(), held->written + sizes[i % std::size(sizes)]));
        // Events run after pieces 0, 16, 32 and so on. With a cycle of 15 sizes, that moves one
        // place further in the cycle each time.
        if (i % 16 == 0) pumpEvents(1);
    }
    // All the bytes are in the file, yet the stream stays open: its end depends on the download
    // returning and not on the size.
    EXPECT_FALSE(client->ended());
    held->release = true;
    ASSERT_TRUE(waitUntil([&] { return client->ended(); }, 20'000));
    EXPECT_TRUE(client->body() == expectedFlv(clip, 10.0));
}

TEST_F(CloudH264PlaybackTest, ADownloadCutHalfWayEndsTheStreamWithoutItsEndAndKeepsTheError) {
    const QString clip = livecheck::numberedClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    cloudsim::FileServeOptions cut;
    cut.cutAfter = QFileInfo(clip).size() / 2;
    cut.chunkBytes = 4096;
    cut.chunkDelayMs = 2;
    CloudH264Playback &p = start(readyJob(clip, cut));
    auto client = connectClient(p);
    // Even after a failed download the response closes with its last chunk, so a client is not
    // left waiting.
    ASSERT_TRUE(waitUntil([&] { return client->ended(); }, 30'000));
    ASSERT_TRUE(p.isDownloadDone());
    ASSERT_TRUE(p.downloadError());
    // A broken connection must stay distinguishable from a cancel, which a stop causes.
    EXPECT_FALSE(holds<DownloadCancelledException>(p.downloadError()));
    EXPECT_FALSE(QFileInfo::exists(p.tempFile())) << "the download leaves no partial file";

    bool wellFormed = false;
    const QByteArray body = client->body(nullptr, &wellFormed);
    EXPECT_TRUE(wellFormed);
    const QByteArray whole = expectedFlv(clip, 10.0);
    EXPECT_GT(body.size(), 0);
    // Half of the file came, so about half of the stream is due. Three quarters leaves room for
    // pictures of uneven size and is still clearly less than the whole.
    EXPECT_LT(body.size(), whole.size() * 3 / 4);
    // Closing tags added at the cut would break this, because the whole stream has more pictures
    // at that place.
    EXPECT_TRUE(whole.startsWith(body)) << "what came is the start of the clip's stream";
    const flvtest::Stream flv = flvtest::read(body);
    EXPECT_TRUE(flv.ok()) << flv.error.toStdString();
    EXPECT_TRUE(printed(u"[CLOUD-H264] download failed after "_s));
    const QStringList ends = printedLines().filter(u"[CLOUD-H264] stream end frames="_s);
    ASSERT_EQ(ends.size(), 1);
    EXPECT_TRUE(ends.first().endsWith(u" (download failed)"_s)) << ends.first().toStdString();
}

TEST_F(CloudH264PlaybackTest, AReconnectStartsAtTheBeginningAndARequestWithoutTheTokenChangesNothing) {
    const QString clip = smallClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    const QByteArray source = media::readFile(clip);
    auto held = std::make_shared<HeldDownload>();
    CloudH264Playback &p = start(heldAsset(), heldDownload(held));
    const QByteArray whole = expectedFlv(clip, 10.0);

    auto first = connectClient(p);
    feed(*held, source, source.size() / 3);
    // The first client is being served before the others ask, so a refused request that replaced
    // it would be noticed.
    ASSERT_TRUE(waitUntil([&] { return !first->body().isEmpty(); }, 10'000));

    // Refused before they count: no token, a wrong one, a browser's, another
    // path. The player goes on.
    const QString token = QUrlQuery(QUrl(p.localUri())).queryItemValue(u"t"_s);
    std::vector<std::unique_ptr<RawClient>> refused;
    refused.push_back(std::make_unique<RawClient>(portOf(p), RawClient::get(u"/clip.flv"_s)));
    // The right token with an "x" in front: a check that only looked for the token inside the
    // value would let it pass.
    refused.push_back(std::make_unique<RawClient>(portOf(p), RawClient::get(u"/clip.flv?t=x"_s + token)));
    // Token and path are right here, so the Origin header alone must be the reason for the
    // refusal.
    refused.push_back(std::make_unique<RawClient>(
        portOf(p), RawClient::get(target(p), "Origin: http://example.invalid\r\n")));
    refused.push_back(std::make_unique<RawClient>(portOf(p), RawClient::get(u"/live.flv?t="_s + token)));
    for (const auto &c : refused) {
        ASSERT_TRUE(waitUntil([&] { return c->closed; }, 10'000));
        EXPECT_EQ(c->status(), 404);
    }
    const qsizetype before = first->body().size();
    feed(*held, source, source.size() * 2 / 3);
    // More of the stream reaches the first client only if its request is still the one being
    // served.
    ASSERT_TRUE(waitUntil([&] { return first->body().size() > before; }, 10'000)) << "the player was disturbed";
    EXPECT_FALSE(first->ended());

    // The player reconnects: the old request ends without the clip's end,
    // the new one starts with the header and timestamp 0.
    auto second = connectClient(p);
    ASSERT_TRUE(waitUntil([&] { return first->ended(); }, 10'000));
    const QByteArray cut = first->body();
    EXPECT_TRUE(whole.startsWith(cut));
    // Shorter than the whole, because a third of the clip had not been written when the second
    // client took over.
    EXPECT_LT(cut.size(), whole.size());
    feed(*held, source, source.size());
    held->release = true;
    ASSERT_TRUE(waitUntil([&] { return second->ended(); }, 10'000));
    const QByteArray again = second->body();
    EXPECT_TRUE(again == whole);
    const flvtest::Stream flv = flvtest::read(again);
    ASSERT_TRUE(flv.ok()) << flv.error.toStdString();
    // Tag 0 is the metadata; the two after it must both start at time 0.
    ASSERT_GE(flv.tags.size(), 3);
    EXPECT_EQ(flv.tags[1].timestampMs, 0u);
    EXPECT_EQ(flv.tags[2].timestampMs, 0u);
    // The replaced request and the finished one. The four refused requests leave no such line.
    EXPECT_EQ(printedCount(u"[CLOUD-H264] stream end frames="_s), 2);
}

TEST_F(CloudH264PlaybackTest, APlayerThatLeavesEndsItsRequestWhileTheDownloadGoesOn) {
    const QString clip = smallClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    const QByteArray source = media::readFile(clip);
    auto held = std::make_shared<HeldDownload>();
    CloudH264Playback &p = start(heldAsset(), heldDownload(held));
    auto client = connectClient(p);
    feed(*held, source, source.size() / 2);
    ASSERT_TRUE(waitUntil([&] { return !client->body().isEmpty(); }, 10'000));
    client->socket.abort();
    // A request whose client is gone is logged with "stream ended: ", not with the "stream end
    // frames=" of those that got their last chunk.
    ASSERT_TRUE(waitUntil([&] { return printed(u"[CLOUD-H264] stream ended: "_s); }, 10'000));
    // A player may come back, so its leaving must not cancel the download.
    EXPECT_FALSE(held->cancel->cancelled);
    feed(*held, source, source.size());
    held->release = true;
    ASSERT_TRUE(waitUntil([&] { return p.isDownloadDone(); }, 10'000));
    EXPECT_FALSE(p.downloadError());
    // It comes back and gets the whole clip.
    auto back = connectClient(p);
    ASSERT_TRUE(waitUntil([&] { return back->ended(); }, 10'000));
    EXPECT_TRUE(back->body() == expectedFlv(clip, 10.0));
}

// ---------------------------------------------------------------- folders

TEST_F(CloudH264PlaybackTest, ReopeningTheClipWhileItsStopRunsKeepsTheNewFileAndLeftoversAreCleared) {
    const QString clip = smallClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    // What an earlier run left, and a link out of the folder that must not
    // be followed.
    const QString outside = home.root() + u"/outside"_s;
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(media::writeFile(outside + u"/keep.txt"_s, "keep"));
    // Three kinds of leftovers follow: a folder with a clip in it, a loose file and a link. The
    // next start has to clear them all, but of the link only the link itself.
    ASSERT_TRUE(QDir().mkpath(root() + u"/0123456789abcdef"_s));
    ASSERT_TRUE(media::writeFile(root() + u"/0123456789abcdef/"_s + kClipName, "old"));
    ASSERT_TRUE(media::writeFile(root() + u"/"_s + kClipName, "older"));
    ASSERT_TRUE(QFile::link(outside, root() + u"/link"_s));

    const qint64 size = QFileInfo(clip).size();
    cloudsim::FileServeOptions slow;
    slow.chunkBytes = 256;
    // Makes the download last about 1.5 s, long enough to stop it half-way. At 60,000 bytes, 1500
    // * 256 / 60,000 gives 6 ms for each of 235 chunks.
    slow.chunkDelayMs = int(std::max<qint64>(1, 1500 * slow.chunkBytes / size));
    const DeviceMediaAsset asset = readyJob(clip, slow);
    CloudH264Playback &a = start(asset);
    // The one entry is the new playback's own folder.
    EXPECT_EQ(rootEntries().size(), 1) << rootEntries().join(u", "_s).toStdString();
    EXPECT_TRUE(QFileInfo::exists(outside + u"/keep.txt"_s));
    EXPECT_EQ(QFileInfo(a.tempFile()).fileName(), kClipName);
    // Some bytes must have come, so that the stop meets a download in progress.
    ASSERT_TRUE(waitUntil([&] { return a.receivedBytes() > 0; }, 20'000));

    auto stopped = std::make_shared<Stopped>();
    startDetached(driveStop(&a, stopped));
    ASSERT_FALSE(stopped->done) << "the stop waits for the download";
    // Same asset and same file name while the first stop still waits: only separate folders keep
    // the two downloads apart, and clearing leftovers must pass over the folder still in use.
    CloudH264Playback &b = start(asset);
    EXPECT_NE(b.tempFile(), a.tempFile());
    EXPECT_EQ(QFileInfo(b.tempFile()).fileName(), kClipName);
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(a.tempFile()).absolutePath())) << "a running stop's folder stays";

    ASSERT_TRUE(waitUntil([&] { return stopped->done; }, 20'000));
    EXPECT_TRUE(holds<DownloadCancelledException>(a.downloadError()));
    // The stop removes its whole folder and not just the clip.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(a.tempFile()).absolutePath()));
    EXPECT_TRUE(printed(u"[CLOUD-H264] stop before the download finished ("_s));
    EXPECT_FALSE(printed(u"[CLOUD-H264] download failed"_s)) << "a stop's cancel is not a failure to report";

    auto client = connectClient(b);
    ASSERT_TRUE(waitUntil([&] { return client->ended(); }, 30'000));
    EXPECT_TRUE(client->body() == expectedFlv(clip, 10.0));
    EXPECT_FALSE(b.downloadError());
    // The first playback's cleanup ran while this download was writing, and must have touched
    // neither its file nor its folder.
    EXPECT_TRUE(media::readFile(b.tempFile()) == media::readFile(clip)) << "the new file is whole";

    const quint16 port = portOf(b);
    stopNow(b);
    EXPECT_TRUE(rootEntries().isEmpty()) << rootEntries().join(u", "_s).toStdString();
    EXPECT_FALSE(printed(u"[CLOUD-H264] temp file not removed"_s));
    // Nothing may listen on the old port any more, so a new connection has to fail.
    QTcpSocket late;
    late.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    EXPECT_FALSE(late.waitForConnected(2000)) << "the endpoint is closed after the stop";
}

TEST_F(CloudH264PlaybackTest, StopWaitsAtMostThreeSecondsForADownloadThatDoesNotEnd) {
    auto held = std::make_shared<HeldDownload>();
    // Once released, the download ends as a cancelled one does, by throwing.
    held->fail = true;
    DeviceMediaAsset asset = heldAsset();
    // Without a file name the last part of the path is used. This path ends in a slash and has
    // none, so the name falls back to "clip.h264".
    asset.fileName.clear();
    asset.path = u"/RecentClips/"_s;
    CloudH264Playback &p = start(asset, heldDownload(held));
    EXPECT_EQ(QFileInfo(p.tempFile()).fileName(), u"clip.h264"_s);
    ASSERT_TRUE(media::writeFile(held->output, "partial"));
    auto client = connectClient(p);
    // The answer's head comes although no progress has been reported, so the client is connected
    // when the stop begins.
    ASSERT_TRUE(waitUntil([&] { return client->status() == 200; }, 10'000));

    auto stopped = std::make_shared<Stopped>();
    startDetached(driveStop(&p, stopped));
    // The token is set before the stop first waits: no event has run since the call.
    ASSERT_TRUE(held->cancel && held->cancel->cancelled);
    ASSERT_TRUE(waitUntil([&] { return client->closed; }, 10'000)) << "the player's connection is dropped";
    // A second stop does nothing and does not wait.
    auto again = std::make_shared<Stopped>();
    startDetached(driveStop(&p, again));
    // Again no event has run in between, so the second call must have returned at once.
    EXPECT_TRUE(again->done);

    // The limit is checked to the millisecond: 2999 is not enough and one more makes 3000. The
    // events run in between give a stop that ends too early the chance to show it.
    clock.advance(2999);
    pumpEvents(20);
    EXPECT_FALSE(stopped->done);
    EXPECT_TRUE(QFileInfo::exists(held->output));
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return stopped->done; }, 5000));
    // File and folder are gone although the download has not returned, as isDownloadDone() below
    // still tells.
    EXPECT_FALSE(QFileInfo::exists(held->output));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(held->output).absolutePath()));
    EXPECT_FALSE(p.isDownloadDone());

    // The download ends afterwards, after its owner is gone, too.
    playbacks.clear();
    // p is no longer valid here. The coroutine lives on with its own hold on the shared state, and
    // throws when released because fail is set.
    held->release = true;
    ASSERT_TRUE(waitUntil([&] { return held->ended; }, 5000));
    // Lets whatever resumes after the download's end run while the test is still there to catch a
    // crash.
    pumpEvents(20);
}

TEST(CloudH264PlaybackNameTest, TheTemporaryFileNameStaysPlainAndInsideItsFolder) {
    struct Row {
        QString fileName;
        QString path;
        QString expected;
    };
    // A file name is preferred to the path, and only the part after the last slash counts. Each
    // character outside the plain set becomes one underscore: six stand before "1.h264" in the
    // second row, and the emoji gives one although it takes two UTF-16 units. Names made of dots
    // alone would point at a folder, so they become "clip.h264".
    const Row rows[] = {
        {u"2026-12-14_100000Z_front_10.h264"_s, u"/x/other.h264"_s, u"2026-12-14_100000Z_front_10.h264"_s},
        {u"前 摄像头 1.h264"_s, {}, u"______1.h264"_s},
        {u"a+b😀.h264"_s, {}, u"a+b_.h264"_s},
        {{}, u"/SentryClips/2026/clip 7.h264"_s, u"clip_7.h264"_s},
        {u"dir/..\\x.h264"_s, {}, u".._x.h264"_s},
        {{}, u"/RecentClips/"_s, u"clip.h264"_s},
        {u".."_s, {}, u"clip.h264"_s},
        {u"/a/."_s, {}, u"clip.h264"_s},
        {u"..."_s, {}, u"clip.h264"_s},
    };
    for (const Row &row : rows) {
        DeviceMediaAsset asset;
        asset.fileName = row.fileName;
        asset.path = row.path;
        EXPECT_EQ(CloudH264Playback::tempFileName(asset), row.expected) << row.fileName.toStdString();
    }
}

}  // namespace

// ---------------------------------------------------------------- two copies

// Another running copy of the client (cloud_play_probe) plays a clip of its
// own: a playback started here clears what a dead copy left, never the
// folder of a copy that still plays.
class CloudH264TwoCopiesTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A failed assertion can leave a copy running. It is killed and waited for, so that it
        // does not go on using the temporary home while that is removed.
        for (QProcess *p : {&running, &dead}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
        playbacks.clear();
        pumpEvents(20);
    }

    // Starts a copy and returns the path of the file it plays from.
    static QString startCopy(QProcess &copy) {
        // The copy gets this process's temporary folder, so both work under the same root and
        // could clear each other's files.
        copy.start(QStringLiteral(RAVO_CLOUD_PLAY_PROBE), {AppPaths::tempDir()});
        if (!copy.waitForStarted(5000)) return {};
        // Its log lines come first on the same output.
        QByteArray out;
        // A line counts only when its newline has come too, or a path cut short by a partial read
        // would be taken for the whole. "PLAYING " is eight characters long, hence mid(8).
        auto playing = [&out]() -> QByteArray {
            for (const QByteArray &line : out.split('\n'))
                if (line.startsWith("PLAYING ") && out.contains(line + '\n')) return line.mid(8);
            return {};
        };
        // Also ends when the copy exits early, so a start that failed is reported with its output
        // and not only after 20 s.
        waitUntil([&] {
            copy.waitForReadyRead(20);
            out += copy.readAllStandardOutput();
            return !playing().isEmpty() || copy.state() == QProcess::NotRunning;
        }, 20'000);
        if (playing().isEmpty()) {
            ADD_FAILURE() << out.toStdString() << copy.readAllStandardError().toStdString();
            return {};
        }
        // The probe prints the path in the local 8-bit encoding, so it is decoded the same way.
        return QString::fromLocal8Bit(playing());
    }

    void startHere() {
        auto held = std::make_shared<HeldDownload>();
        // Released from the start, so the download ends at once without writing a file. These
        // tests need only the folder and the clearing that a start does.
        held->release = true;
        DeviceMediaAsset asset;
        asset.jobId = u"job-here"_s;
        asset.fileName = kClipName;
        playbacks.push_back(CloudH264Playback::start(
            asset, 10.0, kUid,
            [held](DeviceMediaAsset, std::shared_ptr<DownloadCancelToken>, CloudH264Progress, QString, QString output) {
                held->output = output;
                return runHeld(held);
            }));
    }

    // Declared first and so destroyed last, after the processes and the playbacks that work inside
    // it.
    TempHome home;
    QProcess running;
    QProcess dead;
    std::vector<std::unique_ptr<CloudH264Playback>> playbacks;
};

TEST_F(CloudH264TwoCopiesTest, StartingHereKeepsARunningCopysFolderAndClearsADeadCopys) {
    const QString runningFile = startCopy(running);
    const QString deadFile = startCopy(dead);
    ASSERT_FALSE(runningFile.isEmpty());
    ASSERT_FALSE(deadFile.isEmpty());
    // The second copy has started by now, so this also shows that its start left the first copy's
    // folder alone.
    ASSERT_TRUE(QFileInfo(runningFile).isFile());
    ASSERT_TRUE(QFileInfo(deadFile).isFile());
    // A copy that dies without teardown leaves its folder behind.
    dead.kill();
    ASSERT_TRUE(dead.waitForFinished(5000));
    ASSERT_TRUE(QFileInfo(deadFile).isFile());

    startHere();
    EXPECT_TRUE(QFileInfo(runningFile).isFile()) << "the running copy's clip was removed";
    EXPECT_TRUE(QFileInfo(QFileInfo(runningFile).absolutePath()).isDir());
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(deadFile).absolutePath())) << "a dead copy's folder stays";
    EXPECT_EQ(running.state(), QProcess::Running);

    // Once that copy has ended too (without teardown), the next start clears
    // its folder, and leaves the one of this process's running playback.
    running.closeWriteChannel();
    // Closing its standard input makes the copy exit at once without teardown, so its file is
    // still there for the next start to clear.
    ASSERT_TRUE(running.waitForFinished(5000));
    ASSERT_TRUE(QFileInfo(runningFile).isFile());
    // Kept from the first playback here, because the next start adds a second one whose clearing
    // must spare it.
    const QString hereFile = playbacks.front()->tempFile();
    startHere();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(runningFile).absolutePath()));
    EXPECT_TRUE(QFileInfo(QFileInfo(hereFile).absolutePath()).isDir());
}
