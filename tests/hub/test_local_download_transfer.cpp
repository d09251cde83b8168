// Downloads of device recordings to the computer, against real peers on
// loopback: the file host that serves cloud copies, the cloud stand-in for
// relative links, and the device's hotspot server. The clip is a real MP4
// made by ffmpeg; time limits and waits run on the fake clock.
#include "cloud/app_auth_api.h"
#include "core/log_buffer.h"
#include "core/ordered_json.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "file_host.h"
#include "hotspot_server.h"
#include "platform/file_lock.h"
#include "support/hotspot_subnet.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/lock_holder.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <vector>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kMiB = 1'048'576;
// The canonical form. SetUp gives it to the hotspot server, the pair code and the account, and
// expectSidecar wants it in the sidecar although RunningDownload starts each download with
// kUidAsPassed.
const QString kLocalDownloadTransferUid = u"0A1B2C3D4E5F60718293A4B5C6D7E8F9"_s;
// As a caller may pass it: the sidecar carries it trimmed and upper-cased.
const QString kUidAsPassed = u" 0a1b2c3d4e5f60718293a4b5c6d7e8f9 "_s;
// The sidecar of an earlier download of the same device: a download of its
// file replaces that pair (another car's, or one naming no device, it never does).
const QByteArray kEarlierSidecar = R"({"signature":"earlier","uid":"0A1B2C3D4E5F60718293A4B5C6D7E8F9"})";
// Both ends must hold the same code: the server is told it directly, the client through
// notePairCode, and it then travels as X-Local-Token.
const QString kPairCode = u"pair-7351-k"_s;
// TearDown looks for this text in the printed lines, so it has to be a string that cannot turn up
// there by chance.
const QString kToken = u"tok_dl_5f1d9c2e7a"_s;
const QString kClipName = u"2026-12-14_10-00-00-front.mp4"_s;
// The same folder and name that cloudAsset(kClipName, ...) uses, so the cloud copy and the hotspot
// copy of the clip end at one final file.
const QString kClipDevicePath = u"/RecentClips/2026-12-14_10-00-00-front.mp4"_s;

// ---- media and files made once per test program ----

QTemporaryDir &fixtureDir() {
    // Made at the first call and removed when the program ends. The clip and the pattern files in
    // it are shared between tests, so a test must not change them in place.
    static QTemporaryDir dir;
    return dir;
}

// Hashes the file as a stream instead of loading it whole. A file that cannot be opened gives an
// empty result, not an error.
QByteArray sha256Of(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// A missing file and an empty one both read as empty bytes; a check that must tell them apart
// needs QFileInfo::exists as well.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders first, because a test may place an earlier copy before any download has
// created the downloads folder. An ASSERT in here leaves only this helper: the failure is
// recorded, and the calling test goes on.
void writeAll(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// When `error` is set, the size is 0 and the hash empty, so a test that uses the clip asserts on
// `error` before it trusts the rest.
struct Clip {
    QString path;
    qint64 size = 0;
    QByteArray sha256;
    QString error;
};

// A few MB of H.264 in MP4 from ffmpeg's test picture with noise (noise
// keeps it from compressing to nothing).
const Clip &clip() {
    // The static makes ffmpeg run once per process, at the first call. A failure is kept just the
    // same, so each later test that needs the clip reports it without running ffmpeg again.
    static const Clip made = [] {
        Clip c;
        c.path = fixtureDir().path() + u"/clip.mp4"_s;
        QProcess ffmpeg;
        // Five seconds at 25 frames a second. The fixed quantizer together with the noise makes
        // the file large: the hotspot tests cut it as late as byte 3,000,000 and need data left
        // after that point.
        ffmpeg.start(u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                   u"testsrc2=size=320x240:rate=25"_s, u"-t"_s, u"5"_s, u"-vf"_s,
                                   u"noise=alls=8:allf=t"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s,
                                   u"-qp"_s, u"18"_s, u"-pix_fmt"_s, u"yuv420p"_s, c.path});
        // waitForFinished also returns false when the program could not be started. It has to be
        // asked first, since the exit code means something only for a process that has ended.
        if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitCode() != 0) {
            c.error = u"ffmpeg failed: "_s + QString::fromUtf8(ffmpeg.readAllStandardError());
            return c;
        }
        c.size = QFileInfo(c.path).size();
        c.sha256 = sha256Of(c.path);
        return c;
    }();
    return made;
}

// ffprobe's reading of the first video stream: "h264 320x240", or the error.
QString probeVideo(const QString &path) {
    // With "csv=p=0" ffprobe prints the bare values, such as "h264,320,240", which become "h264
    // 320x240". Any other number of fields is handed back as it came, so that a failed comparison
    // shows what ffprobe said.
    QProcess ffprobe;
    ffprobe.start(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-show_entries"_s,
                                 u"stream=codec_name,width,height"_s, u"-of"_s, u"csv=p=0"_s, path});
    if (!ffprobe.waitForFinished(60'000) || ffprobe.exitCode() != 0)
        return u"ffprobe failed: "_s + QString::fromUtf8(ffprobe.readAllStandardError());
    const QStringList parts = QString::fromUtf8(ffprobe.readAllStandardOutput()).trimmed().split(u',');
    return parts.size() == 3 ? u"%1 %2x%3"_s.arg(parts[0], parts[1], parts[2]) : parts.join(u',');
}

// `n` bytes of a pattern that differs at every offset a cut could hit.
QString patternFile(qint64 n) {
    // The length is part of the file name: each size is written once, and later calls with the
    // same `n` get the same file.
    const QString path = fixtureDir().path() + u"/pattern_%1.bin"_s.arg(n);
    if (!QFileInfo::exists(path)) {
        QByteArray bytes(n, Qt::Uninitialized);
        // The i / 251 term keeps the pattern from repeating every 256 bytes. Bytes 0 and 256 would
        // both be 0 from i * 7 alone; with the term, byte 256 is (1792 + 1) & 0xFF = 1. Bytes
        // taken from a wrong offset then do not match.
        for (qint64 i = 0; i < n; ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    }
    return path;
}

// ---- the download under test, driven from the outside ----

struct Progress {
    // Written by the callback that RunningDownload passes in, and read by the test between two
    // turns of the event loop. `received` keeps the last value reported, also after the download
    // has failed.
    qint64 received = 0;
    std::optional<qint64> total;
    int calls = 0;
    // Looked up at every chunk, so a test can set it after the download has been started, as long
    // as it does so before it processes events. It runs inside the progress callback, which makes
    // it the place to cancel or to look at the disk between chunks.
    std::function<void(qint64)> onChunk;
};

// Shared by the coroutine that fills it and the RunningDownload that reads it, so neither depends
// on the other being alive. At most one of `file` and `error` is set.
struct TransferOutcome {
    bool done = false;
    QString file;
    std::exception_ptr error;
};

// Turns the end of the download, good or bad, into data that a test can look at later. The
// parameters are taken by value because they then live in the coroutine's frame; references would
// dangle once the starting expression is over.
QCoro::Task<> driveDownload(QCoro::Task<QString> task, std::shared_ptr<TransferOutcome> out) {
    try {
        out->file = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    // Set last, after the file or the error, so whoever sees `done` can read the outcome.
    out->done = true;
}

// One download, started by the constructor and moved on only while the test processes events or
// advances the fake clock. A test typically constructs it, hooks onChunk if needed, steps the
// clock to a limit, calls finish() and then reads file() or one of the error accessors.
class RunningDownload {
public:
    RunningDownload(FakeClock &clock, const DeviceMediaAsset &asset, LocalDownloadOptions options = {})
        : token(std::make_shared<DownloadCancelToken>()),
          progress(std::make_shared<Progress>()),
          _clock(clock),
          _out(std::make_shared<TransferOutcome>()) {
        // The callback captures this copy and not `this`, so Progress stays alive for as long as
        // the download holds the callback.
        std::shared_ptr<Progress> p = progress;
        DownloadProgress onProgress = [p](qint64 received, std::optional<qint64> total) {
            p->received = received;
            p->total = total;
            ++p->calls;
            // Called after the counters are updated, so a hook that reads them sees the chunk it
            // is called for.
            if (p->onChunk) p->onChunk(received);
        };
        // Every download here is given the lower-case uid with spaces around it, so each sidecar
        // check also covers how the uid is normalised. The task is started last, when the token,
        // the progress and the outcome it uses exist.
        _driver.emplace(driveDownload(
            DeviceStorageApi::downloadMediaToLocal(asset, token, onProgress, kUidAsPassed, std::move(options)), _out));
    }
    // Never leaves the download suspended (a failed assertion on the way
    // must not leave a coroutine behind): cancels and lets the clock run.
    ~RunningDownload() {
        if (_out->done) return;
        token->cancelled = true;
        // The download looks at the token every 250 ms of fake time, so the first step is normally
        // enough. The bound of 400 steps (100 s of fake time) keeps a download that never ends
        // from hanging the test program.
        for (int i = 0; i < 400 && !_out->done; ++i) {
            _clock.advance(250);
            pumpEvents(5);
        }
    }

    bool done() const { return _out->done; }
    // Waits in real time for the end (the fake clock stands still).
    bool finish(int ms = 20'000) { return waitUntil([this] { return _out->done; }, ms); }
    QString file() const { return _out->file; }
    bool failed() const { return bool(_out->error); }
    template <typename E>
    bool failedWith() const {
        // The type inside an exception_ptr can be learned only by throwing it again. The handler
        // matches E and the types derived from it; without an error the answer is false.
        if (!_out->error) return false;
        try {
            std::rethrow_exception(_out->error);
        } catch (const E &) {
            return true;
        } catch (...) {
            return false;
        }
    }
    // AppException is tried first for its own QString message; another standard exception gives
    // its what(), read as UTF-8. Empty when there was no error, so comparing with an expected text
    // also proves that the download failed.
    QString errorText() const {
        if (!_out->error) return {};
        try {
            std::rethrow_exception(_out->error);
        } catch (const AppException &e) {
            return e.message();
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    }
    // Has a value only when the download failed with an HTTP answer that was not accepted. Success
    // and failures of other kinds both give nullopt, so asserting on it checks the kind of failure
    // too.
    std::optional<DownloadHttpException> httpError() const {
        if (!_out->error) return std::nullopt;
        try {
            std::rethrow_exception(_out->error);
        } catch (const DownloadHttpException &e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }

    // Setting `cancelled` wakes nothing. The download notices it at its next chunk, or at its next
    // timed look, and the second needs the fake clock to be advanced.
    std::shared_ptr<DownloadCancelToken> token;
    std::shared_ptr<Progress> progress;

private:
    // The fixture's clock. The destructor still advances it, so a RunningDownload has to end
    // before the fixture does, as a local of a test body does.
    FakeClock &_clock;
    std::shared_ptr<TransferOutcome> _out;
    // Empty until the constructor's body fills it. Being the last member it is destroyed first,
    // while the outcome and the token are still there.
    std::optional<QCoro::Task<>> _driver;
};

// The counter comes in by value as a shared_ptr, so it outlives the hook that started this call.
// Tests read it to prove that the question was asked, or was not.
QCoro::Task<bool> answerReachable(std::shared_ptr<int> calls, bool reachable) {
    ++*calls;
    co_return reachable;
}

// Every file below `root`, by path relative to it, leaving out `except`.
QStringList treeBelow(const QString &root, const QString &except) {
    // Folders, hidden entries and system entries are listed too, so even a stray empty folder
    // shows. The result is sorted because QDirIterator promises no order and two listings are
    // compared as text.
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::cleanPath(it.next());
        // The slash is needed: with `except` = "/d/downloads", a neighbour such as "/d/downloads2"
        // must stay in the list.
        if (path == except || path.startsWith(except + u'/')) continue;
        out << QDir(root).relativeFilePath(path);
    }
    out.sort();
    return out;
}

// Puts a file host and a hotspot server on loopback, points the client's settings at the hotspot
// and signs in. A test builds an asset with cloudAsset or hotspotAsset, often places an earlier
// copy under the final name, runs a RunningDownload, and then checks the disk, the printed lines
// and the peers' journals. The client's state is static, so SetUp and TearDown both reset it.
class LocalDownloadTransferTest : public testing::Test {
protected:
    void SetUp() override {
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        LogBuffer::resetForTests();
        QString error;
        // Port 0 lets the system pick a free port, so test programs can run side by side. A failed
        // ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(files.listen(QHostAddress(QHostAddress::LocalHost), 0, &error)) << error.toStdString();
        ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
        hotspot.setPairCode(kPairCode);
        hotspot.info().uid = kLocalDownloadTransferUid;
        // Stored only after the server has started, because its port is not known before.
        // LocalDeviceLink::fileUrl builds its links from these two settings.
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), hotspot.host());
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
        LocalDeviceLink::notePairCode(kLocalDownloadTransferUid, kPairCode);
        // Signed in on purpose: only with a token at hand can the tests show that it goes to the
        // cloud and not to the file host or the device.
        AppAuthApi::setCurrent(AppUserSession(kToken, u"13800138000"_s, u"小明"_s, u"user"_s,
                                              {kLocalDownloadTransferUid}, AppMembership::defaults()));
        // A new counter for each test. It has to exist before setReachable, which copies the
        // pointer into the hook.
        reachabilityCalls = std::make_shared<int>(0);
        setReachable(true);
    }

    void TearDown() override {
        // The file host notes each credential that reaches it, so every test of this fixture also
        // proves that none was sent there.
        EXPECT_TRUE(files.violations().isEmpty()) << files.violations().join(u"\n"_s).toStdString();
        for (const QString &line : printedLines())
            EXPECT_FALSE(line.contains(kToken)) << "token in a log line: " << line.toStdString();
        // The empty hook stands for the built-in probe, which DefaultReachabilityIsTheHotspotProbe
        // relies on.
        DeviceStorageApi::hotspotStillReachable = nullptr;
        AppAuthApi::setCurrent(std::nullopt);
        files.close();
        hotspot.stop();
        // The peers are closed first; this turn of the event loop then lets the client handle the
        // closed connections before its state is reset.
        pumpEvents(10);
        LocalDeviceLink::resetForTests();
        DeviceStorageApi::resetForTests();
    }

    // Replaces the client's question whether the hotspot is still there. The lambda is not a
    // coroutine itself: it calls one and hands over copies, so an answer under way does not depend
    // on captures that go away when the hook is replaced.
    void setReachable(bool reachable) {
        std::shared_ptr<int> calls = reachabilityCalls;
        DeviceStorageApi::hotspotStillReachable = [calls, reachable] { return answerReachable(calls, reachable); };
    }

    QString downloads() const { return QDir::cleanPath(home.documents() + u"/downloads"_s); }
    // Uses the client's own naming rule, so a test need not repeat it. Only the asset's name data
    // matter; its URL may be empty.
    QString finalFileOf(const DeviceMediaAsset &asset) const {
        return downloads() + u'/' + DeviceStorageApi::localDownloadFileName(asset);
    }
    // The temporary files in the downloads folder, by name.
    std::string temporaries() const {
        // Gives the names and not a count, so a failed comparison with "" says what was left.
        // Folders are not listed, even one that carries the suffix.
        QStringList out;
        for (const QString &name : QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::System))
            if (name.endsWith(QLatin1String(DeviceStorageApi::kDownloadPartSuffix))) out << name;
        return out.join(u", "_s).toStdString();
    }

    // A finished cloud copy. `totalSize` is only what the asset claims and may differ from what
    // the host sends; `url` may be absolute, or relative for the cloud itself.
    DeviceMediaAsset cloudAsset(const QString &fileName, qint64 totalSize, const QString &url) const {
        DeviceMediaAsset a;
        a.jobId = u"job-c-42"_s;
        a.source = DeviceStorageSource::tf;
        a.path = u"/RecentClips/"_s + fileName;
        a.status = u"ready"_s;
        a.totalSize = totalSize;
        a.receivedBytes = totalSize;
        a.progress = 1;
        a.fileName = fileName;
        a.isVideo = true;
        a.storageBackend = u"cos"_s;
        a.downloadUrl = url;
        return a;
    }

    // The clip on the device, fetched over its hotspot.
    DeviceMediaAsset hotspotAsset() {
        // Registers the clip at each call, so a test that wants other bytes under this path has to
        // add them after calling this.
        hotspot.addFile(u"tf"_s, kClipDevicePath, clip().path);
        DeviceMediaAsset a;
        a.jobId = u"job-h-7"_s;
        a.source = DeviceStorageSource::tf;
        a.path = kClipDevicePath;
        a.status = u"ready"_s;
        a.totalSize = clip().size;
        a.fileName = kClipName;
        a.isVideo = true;
        a.storageBackend = u"local"_s;
        // Built from the host and port in Prefs at this moment. A later change of the port does
        // not reach an asset that has been made already.
        a.downloadUrl = LocalDeviceLink::fileUrl(kClipDevicePath, u"tf"_s);
        return a;
    }
    static LocalDownloadOptions hotspotOptions() {
        LocalDownloadOptions o;
        // Carries the pair code noted in SetUp; without these headers the download would not prove
        // itself to the device.
        o.extraHeaders = LocalDeviceLink::headers(kLocalDownloadTransferUid);
        return o;
    }

    // An earlier complete copy and its sidecar at `file`, to be kept.
    void placeEarlierCopy(const QString &file) {
        writeAll(file, "an earlier complete copy");
        // The sidecar names the same device as the downloads do, so a successful download may
        // replace the pair; only a failure has to leave it alone.
        writeAll(DeviceStorageApi::localDownloadMetaFile(file), kEarlierSidecar);
    }
    // Checks the whole promise of a failed download: the earlier file, its sidecar, and no
    // temporary file beside them.
    void expectEarlierCopyKept(const QString &file) {
        EXPECT_EQ(readAll(file), QByteArray("an earlier complete copy"));
        EXPECT_EQ(readAll(DeviceStorageApi::localDownloadMetaFile(file)), kEarlierSidecar);
        EXPECT_EQ(temporaries(), "") << "temporaries left behind";
    }

    // The sidecar beside `file`: members in their order, with the values of
    // the asset and the fake clock's local time.
    void expectSidecar(const QString &file, const DeviceMediaAsset &asset) {
        const QByteArray bytes = readAll(DeviceStorageApi::localDownloadMetaFile(file));
        // readAll gives empty bytes for a missing file, so this stops with a clear message before
        // the parser is asked.
        ASSERT_FALSE(bytes.isEmpty()) << "no sidecar beside " << file.toStdString();
        EXPECT_FALSE(bytes.contains('\n')) << "written without indentation";
        const std::optional<OrderedJson> meta = OrderedJson::parse(bytes);
        ASSERT_TRUE(meta && meta->isObject()) << bytes.toStdString();
        QStringList keys;
        for (const auto &[key, value] : meta->toObject()) keys << key;
        // OrderedJson keeps the members in the order of the file, which lets this check their
        // order and that there are no others.
        EXPECT_EQ(keys.join(u","_s).toStdString(), "signature,source,path,file_name,total_size,downloaded_at,uid");
        // For example "tf|/RecentClips/a.bin|a.bin|200000": source, path, name and the size the
        // asset claims, not the number of bytes received.
        EXPECT_EQ(meta->value(u"signature"_s).toString(),
                  u"tf|%1|%2|%3"_s.arg(asset.path, asset.fileName).arg(asset.totalSize));
        EXPECT_EQ(meta->value(u"source"_s).toString(), u"tf"_s);
        EXPECT_EQ(meta->value(u"path"_s).toString(), asset.path);
        EXPECT_EQ(meta->value(u"file_name"_s).toString(), asset.fileName);
        // Must be written as an integer: toInteger alone would not show a value written in another
        // number form.
        EXPECT_TRUE(meta->value(u"total_size"_s).isInteger());
        EXPECT_EQ(meta->value(u"total_size"_s).toInteger(), asset.totalSize);
        // The minute may be 00 to 09, because tests move the fake clock before the file is saved.
        // The fraction has three or six digits.
        EXPECT_TRUE(QRegularExpression(u"^2026-12-14T10:0\\d:\\d\\d\\.\\d{3}(\\d{3})?$"_s)
                        .match(meta->value(u"downloaded_at"_s).toString())
                        .hasMatch())
            << meta->value(u"downloaded_at"_s).toString().toStdString();
        EXPECT_EQ(meta->value(u"uid"_s).toString(), kLocalDownloadTransferUid);
    }

    void expectClipCopy(const QString &file) {
        // The size comes first, as it says most about a cut file. The hash proves the bytes, for
        // instance that a resumed part was joined at the right place, and ffprobe shows that an
        // outside program can read the video.
        EXPECT_EQ(QFileInfo(file).size(), clip().size);
        EXPECT_EQ(sha256Of(file), clip().sha256) << "not the source's bytes";
        EXPECT_EQ(probeVideo(file), u"h264 320x240"_s);
    }

    // Qt's HTTP client can send a GET once more by itself, on a new
    // connection, when the connection of its reply ends early, even after it
    // has ended that reply: a copy that nobody reads. So the device's journal
    // is read as the download's own requests (the first, and the first after
    // each resumption wait has passed) and such copies; and the device's
    // answers for later requests are queued only once the wait has passed,
    // so that a copy cannot take one of them.

    // The device's answers to the download's requests, in order.
    void planFileActions(QList<devicesim::FileAction> actions) {
        // Queues only the first answer. The others wait in _pendingActions until passResumeWait
        // hands them over one by one. Marks of an earlier plan are dropped, since they count
        // positions in the journal; a test that plans again clears the journal too.
        hotspot.clearFileActions();
        _pendingActions = std::move(actions);
        _releaseMarks.clear();
        if (!_pendingActions.isEmpty()) hotspot.queueFileAction(_pendingActions.takeFirst());
    }

    // Processes events until no /file request has come for a while: a copy
    // is sent within moments of the end it follows.
    void settleFileRequests() {
        // -1 matches no journal length, so the first turn always counts as a change. The loop ends
        // after 150 ms without a new request, or after 3 s at most. These are real milliseconds:
        // the fake clock stands still, so no resumption wait can run out in here.
        qsizetype seen = -1;
        int quietMs = 0;
        for (int waited = 0; waited < 3000 && quietMs < 150; waited += 10) {
            pumpEvents(10);
            const qsizetype now = hotspot.journal(u"/file"_s).size();
            quietMs = now == seen ? quietMs + 10 : 0;
            seen = now;
        }
    }

    // The Range of each of the download's own /file requests ("" for none).
    // Every other request must repeat the one before it.
    QStringList ownFileRanges() {
        // Walks the journal with the marks. With marks {2} and three requests, request 0 is the
        // first, request 1 lies before the mark and must repeat its Range, and request 2 is the
        // first at or after the mark and so the resumption. The result has two entries.
        const auto requests = hotspot.journal(u"/file"_s);
        auto rangeOf = [](const devicesim::HotspotRequest &r) {
            return QString::fromLatin1(r.header("Range").value_or(QByteArray()));
        };
        QStringList own;
        qsizetype mark = 0;
        for (qsizetype i = 0; i < requests.size(); ++i) {
            const bool first = i == 0;
            const bool afterRelease = mark < _releaseMarks.size() && i >= _releaseMarks[mark];
            if (first || afterRelease) {
                // Each mark is used up by one request. What follows, up to the next mark, is again
                // expected to be a copy.
                if (afterRelease) ++mark;
                own << rangeOf(requests[i]);
                continue;
            }
            // own.last() exists here, because request 0 always goes into the list.
            EXPECT_EQ(rangeOf(requests[i]).toStdString(), own.last().toStdString())
                << "request " << i + 1 << " is neither the download's own nor a copy of the one before";
        }
        return own;
    }

    // Lets the resumption wait after the n-th break pass: exactly `waitMs`
    // on the fake clock, checked by a request that is not sent before.
    void passResumeWait(int breakNo, qint64 waitMs, int requestsBefore) {
        // The client prints one such line per break, so the count tells that the n-th break has
        // been handled and its wait has begun. Advancing the clock earlier would be lost on a
        // timer that does not run yet.
        ASSERT_TRUE(waitUntil([&] { return printedCount(u"downloadLocal 中途断了"_s) >= breakNo; }, 20'000))
            << "no break " << breakNo;
        // One millisecond short of the wait. The requests that settle now can only be copies, so
        // the number of the download's own ones must not have grown.
        clock.advance(waitMs - 1);
        settleFileRequests();
        EXPECT_EQ(ownFileRanges().size(), requestsBefore) << "resumed before the wait was over";
        // The order matters: first the mark, so that requests already in the journal lie below it,
        // then the next answer, and only then the last millisecond that lets the resumption go
        // out. Queued earlier, the answer could be taken by a copy.
        _releaseMarks << hotspot.journal(u"/file"_s).size();
        if (!_pendingActions.isEmpty()) hotspot.queueFileAction(_pendingActions.takeFirst());
        clock.advance(1);
    }

    // Answers planned for later requests, taken from the front each time a wait has passed.
    QList<devicesim::FileAction> _pendingActions;
    QList<qsizetype> _releaseMarks;  // the journal's length when each wait passed

    // Declared first, so the home folder is set up before the other members and goes away after
    // them.
    TempHome home;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    FakeClock clock;
    cloudsim::FileHost files;
    devicesim::HotspotServer hotspot;
    std::shared_ptr<int> reachabilityCalls;
};

// ---- the file host itself ----

struct RawReply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool hasLength = false;
};

// A small client without the download code, so the file host can be tested by itself. Everything
// is copied out of the reply before deleteLater. A reply without an HTTP status gives status 0.
RawReply fetch(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &authorization = {}) {
    QNetworkRequest request(url);
    if (!authorization.isEmpty()) request.setRawHeader("Authorization", authorization);
    QNetworkReply *reply = nam.get(request);
    RawReply out;
    waitUntil([reply] { return reply->isFinished(); }, 10'000);
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.error = reply->error();
    // Tells whether the length was announced. Without it the end of the body is known only by the
    // connection closing.
    out.hasLength = reply->header(QNetworkRequest::ContentLengthHeader).isValid();
    reply->deleteLater();
    return out;
}

// The other tests trust this host to report credentials, so its own rules are checked first: it
// serves with and without a length, and refuses a credential in a header or in the query.
TEST(FileHostTest, ServesFilesAndRecordsEveryCredentialAsAViolation) {
    cloudsim::FileHost host;
    ASSERT_TRUE(host.listen());
    EXPECT_FALSE(host.listen(QHostAddress(u"192.0.2.10"_s)));  // loopback only
    // Listens again after the refused address, so the requests below do not depend on what the
    // refusal left standing.
    ASSERT_TRUE(host.listen());
    const QString pattern = patternFile(300'000);
    host.addFile(u"/m/a.bin"_s, pattern);
    cloudsim::FileServeOptions noLength;
    noLength.contentLength = false;
    host.addFile(u"/m/b.bin"_s, pattern, noLength);
    QNetworkAccessManager nam;

    const RawReply plain = fetch(nam, host.url(u"/m/a.bin"_s));
    EXPECT_EQ(plain.status, 200);
    EXPECT_TRUE(plain.hasLength);
    EXPECT_EQ(plain.body, readAll(pattern));
    const RawReply unframed = fetch(nam, host.url(u"/m/b.bin"_s));
    EXPECT_EQ(unframed.status, 200);
    EXPECT_FALSE(unframed.hasLength);
    EXPECT_EQ(unframed.body, readAll(pattern)) << "the body ends with the connection";
    EXPECT_EQ(fetch(nam, host.url(u"/m/none.bin"_s)).status, 404);
    EXPECT_TRUE(host.violations().isEmpty());

    // One credential in the header, one in the query. Each must be answered 400 and noted, in this
    // order, as the indexed checks below expect.
    EXPECT_EQ(fetch(nam, host.url(u"/m/a.bin"_s), "Bearer x").status, 400);
    EXPECT_EQ(fetch(nam, host.url(u"/m/a.bin?user_token=abc"_s)).status, 400);
    ASSERT_EQ(host.violations().size(), 2);
    EXPECT_TRUE(host.violations()[0].contains(u"Authorization"_s));
    EXPECT_TRUE(host.violations()[1].contains(u"user_token"_s));
    // Every request is in the journal, in order. Qt's HTTP client may send a
    // request once more when the connection it chose closes under it before
    // any answer; such a repeat stands beside its first copy.
    QList<QByteArray> targets;
    // Folds neighbouring equal targets into one. The two separate requests for /m/a.bin survive
    // this, because others stand between them.
    for (const cloudsim::FileHostRequest &r : host.journal())
        if (targets.isEmpty() || targets.back() != r.target) targets << r.target;
    EXPECT_EQ(targets, (QList<QByteArray>{"/m/a.bin", "/m/b.bin", "/m/none.bin", "/m/a.bin", "/m/a.bin?user_token=abc"}));
}

// ---- cloud copies ----

TEST_F(LocalDownloadTransferTest, CloudCopyFromTheFileHostIsTheSourceClipWithItsSidecar) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    // Large enough to arrive in several chunks, which the check of progress->calls needs.
    ASSERT_GT(clip().size, 3'500'000);
    files.addFile(u"/store/clip.mp4"_s, clip().path);
    // The query plays the part of a signed link: it has to reach the host, but the start line
    // checked below must show the address without it.
    const DeviceMediaAsset asset = cloudAsset(kClipName, clip().size, files.url(u"/store/clip.mp4?sig=abc"_s).toString());
    const QString final = finalFileOf(asset);
    // With a pair already there, success also proves that both the file and its sidecar are
    // replaced.
    placeEarlierCopy(final);

    RunningDownload run(clock, asset);
    ASSERT_TRUE(run.finish());
    ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
    EXPECT_EQ(run.file(), final);
    expectClipCopy(final);
    expectSidecar(final, asset);
    EXPECT_EQ(temporaries(), "");
    EXPECT_EQ(run.progress->received, clip().size);
    EXPECT_EQ(run.progress->total, clip().size);
    EXPECT_GT(run.progress->calls, 1) << "the body arrives in chunks";

    // Signed in, yet the file host (another origin) saw no credential.
    ASSERT_EQ(files.journal().size(), 1);
    // Asks for the bytes as they are. With a compressed answer the announced length would not be
    // the length of the file, and the completeness check rests on that length.
    EXPECT_EQ(files.journal()[0].header("Accept-Encoding").value_or(QByteArray()), "identity");
    EXPECT_FALSE(files.journal()[0].header("Authorization"));
    EXPECT_FALSE(files.journal()[0].queryValue(u"user_token"_s));
    const QStringList lines = printedLines();
    // The whole line is compared, so the query would be noticed if it were printed.
    EXPECT_TRUE(lines.contains(u"[APP-MEDIA] downloadLocal start job=job-c-42 path=/RecentClips/%1 url=%2 output=%3"_s
                                   .arg(kClipName, files.url(u"/store/clip.mp4"_s).toString(), final)))
        << lines.join(u"\n"_s).toStdString();
    EXPECT_TRUE(lines.contains(u"[APP-MEDIA] downloadLocal response job=job-c-42 status=200 bytes=%1"_s.arg(clip().size)));
    EXPECT_TRUE(lines.contains(u"[APP-MEDIA] downloadLocal saved job=job-c-42 file=%1"_s.arg(final)));
}

// Covers both sides of the token rule: a relative link is completed with the cloud's address and
// carries the token, and a request that carries it must not be led elsewhere.
TEST_F(LocalDownloadTransferTest, RelativeLinkGoesToTheCloudWithTheTokenAndNoRedirectIsFollowed) {
    CloudSimInstance cloud;
    CloudTestEnv env(cloud);
    const QString pattern = patternFile(200'000);
    cloud.sim().addRoute("GET", u"/media/dl/a.bin"_s, [pattern](const cloudsim::HttpRequest &) {
        cloudsim::HttpResponse r;
        r.contentType = "application/octet-stream";
        r.body = readAll(pattern);
        return r;
    });
    // Another origin over https, trusted like the cloud: a redirect there
    // is one the client would otherwise follow.
    CloudSimInstance other(TestCa::shared(), QHostAddress(u"127.0.0.2"_s));
    other.sim().addRoute("GET", u"/store/b.bin"_s, [pattern](const cloudsim::HttpRequest &) {
        cloudsim::HttpResponse r;
        r.contentType = "application/octet-stream";
        r.body = readAll(pattern);
        return r;
    });
    const QByteArray elsewhere = other.url(u"/store/b.bin"_s).toEncoded();
    // Answers with a 302 to the other server. The link is absolute, so following it would show in
    // that server's journal.
    cloud.sim().addRoute("GET", u"/media/dl/b.bin"_s, [elsewhere](const cloudsim::HttpRequest &) {
        cloudsim::HttpResponse r;
        r.status = 302;
        r.contentType = "text/plain";
        r.extraHeaders.append({"Location", elsewhere});
        return r;
    });

    const DeviceMediaAsset a = cloudAsset(u"a.bin"_s, 200'000, u"/media/dl/a.bin"_s);
    RunningDownload first(clock, a);
    ASSERT_TRUE(first.finish());
    ASSERT_FALSE(first.failed()) << first.errorText().toStdString();
    EXPECT_EQ(readAll(first.file()), readAll(pattern));
    const auto seen = cloud.sim().journal(u"/media/dl/a.bin"_s);
    ASSERT_EQ(seen.size(), 1);
    // The token goes along twice, as a bearer header and as the user_token query value.
    EXPECT_EQ(seen[0].header("Authorization").value_or(QByteArray()), "Bearer " + kToken.toUtf8());
    EXPECT_EQ(seen[0].queryValue(u"user_token"_s).value_or(QString()), kToken);
    // "output=" right after the path shows that the query, which holds the token, was left out of
    // the line.
    EXPECT_TRUE(printed(u"url=https://%1:%2/media/dl/a.bin output="_s.arg(cloud.host()).arg(cloud.port())))
        << "the address is logged without its query";

    // A redirect could carry the token on: the request that carries it
    // stops at the 302.
    RunningDownload second(clock, cloudAsset(u"b.bin"_s, 200'000, u"/media/dl/b.bin"_s));
    ASSERT_TRUE(second.finish());
    ASSERT_TRUE(second.httpError()) << second.errorText().toStdString();
    // The 302 is not followed but reported as a failed status, like a 404 would be.
    EXPECT_EQ(second.httpError()->statusCode(), 302);
    EXPECT_TRUE(other.sim().journal().isEmpty()) << "followed the redirect to another origin";
    EXPECT_FALSE(QFileInfo::exists(finalFileOf(cloudAsset(u"b.bin"_s, 200'000, {}))));
}

TEST_F(LocalDownloadTransferTest, CloudBodiesAreJudgedByTheirLengthOrBySizeRules) {
    // Each row sets what the host has, whether it announces the length and where it cuts.
    // Comparing that with the asset's claimed size decides between a saved file and the given
    // failure.
    struct Row {
        const char *name;
        qint64 fileBytes;  // what the host has
        bool contentLength;
        qint64 cutAfter;   // -1: all of it
        qint64 totalSize;  // the asset's
        bool complete;
        QString text;      // the failure's text when incomplete
    };
    const QString tail = u" 字节,已删除半成品，请重试"_s;
    // An announced length decides alone: 1000 of 1000 bytes pass although the asset says 777.
    // Without one the asset's size is the measure. For 5 MiB (5,242,880) it is taken as
    // approximate: 4,300,000 bytes pass, 4,100,000 do not. For 5000 the count must fit, so 4000
    // fails. With no size at all, one byte or more is enough.
    const Row rows[] = {
        {"ends one byte before its length", 1000, true, 999, 1000, false,
         u"Exception: 下载不完整:收到 999/1000"_s + tail},
        {"whole body with its length", 1000, true, -1, 777, true, {}},
        {"no length, 5 MiB asset, 4,300,000 bytes", 4'300'000, false, -1, 5 * kMiB, true, {}},
        {"no length, 5 MiB asset, 4,100,000 bytes", 4'100'000, false, -1, 5 * kMiB, false,
         u"Exception: 下载不完整:收到 4100000/约 5242880"_s + tail},
        {"no length, no size, empty body", 0, false, -1, 0, false, u"Exception: 下载不完整:收到 0/约 0"_s + tail},
        {"no length, no size, some bytes", 3, false, -1, 0, true, {}},
        {"no length, odd size, short body", 5000, false, 4000, 5000, false,
         u"Exception: 下载不完整:收到 4000/5000"_s + tail},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new address and a new file name for each row, so no row finds the result of another
        // under its final name.
        const QString urlPath = u"/store/row%1.bin"_s.arg(++n);
        cloudsim::FileServeOptions options;
        options.contentLength = row.contentLength;
        options.cutAfter = row.cutAfter;
        files.addFile(urlPath, patternFile(row.fileBytes), options);
        const DeviceMediaAsset asset = cloudAsset(u"row%1.bin"_s.arg(n), row.totalSize, files.url(urlPath).toString());
        const QString final = finalFileOf(asset);
        // Only failing rows get an earlier copy, to show that a refused body never replaces it.
        if (!row.complete) placeEarlierCopy(final);

        RunningDownload run(clock, asset);
        ASSERT_TRUE(run.finish());
        if (row.complete) {
            ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
            // The complete rows have cutAfter at -1 and so expect all the host's bytes, whatever
            // size the asset claims.
            EXPECT_EQ(QFileInfo(final).size(), row.cutAfter >= 0 ? row.cutAfter : row.fileBytes);
            expectSidecar(final, asset);
        } else {
            EXPECT_EQ(run.errorText(), row.text);
            expectEarlierCopyKept(final);
            EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal aborted job=job-c-42 error="_s + row.text));
        }
    }
}

// A status other than success ends the download before anything is put in place. The answer's body
// goes into the exception and the log, while the message for the user names the status alone.
TEST_F(LocalDownloadTransferTest, CloudFailureStatusLeavesTheEarlierCopy) {
    cloudsim::FileServeOptions refused;
    refused.status = 404;
    refused.errorBody = "no such object";
    files.addFile(u"/store/gone.mp4"_s, patternFile(1000), refused);
    const DeviceMediaAsset asset = cloudAsset(u"gone.mp4"_s, 1000, files.url(u"/store/gone.mp4"_s).toString());
    placeEarlierCopy(finalFileOf(asset));

    RunningDownload run(clock, asset);
    ASSERT_TRUE(run.finish());
    ASSERT_TRUE(run.httpError()) << run.errorText().toStdString();
    EXPECT_EQ(run.httpError()->statusCode(), 404);
    EXPECT_EQ(run.httpError()->body(), u"no such object"_s);
    EXPECT_EQ(run.errorText(), u"Exception: 下载失败 HTTP 404"_s);
    EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal failed job=job-c-42 status=404 body=no such object"_s));
    expectEarlierCopyKept(finalFileOf(asset));
}

// ---- cancel and time limits ----

TEST_F(LocalDownloadTransferTest, CancelWhileWaitingForTheHeadEndsWithinAQuarterSecond) {
    // Both routes are tried, because they use different head time limits but must notice a cancel
    // equally fast.
    for (const bool viaHotspot : {false, true}) {
        SCOPED_TRACE(viaHotspot ? "hotspot" : "cloud");
        DeviceMediaAsset asset;
        LocalDownloadOptions options;
        int requestsBefore = 0;
        if (viaHotspot) {
            asset = hotspotAsset();
            options = hotspotOptions();
            hotspot.queueFileAction(devicesim::FileAction::stallBeforeHead());
            requestsBefore = int(hotspot.journal(u"/file"_s).size());
        } else {
            cloudsim::FileServeOptions stall;
            stall.stallBeforeHead = true;
            files.addFile(u"/store/slow.bin"_s, patternFile(1000), stall);
            asset = cloudAsset(u"slow.bin"_s, 1000, files.url(u"/store/slow.bin"_s).toString());
        }
        placeEarlierCopy(finalFileOf(asset));
        RunningDownload run(clock, asset, options);
        // The cancel has to fall into the wait for the head, so the request must have arrived
        // first. The cloud round comes first, which is why one request in the file host's journal
        // is enough for it.
        ASSERT_TRUE(waitUntil([&] {
            return viaHotspot ? hotspot.journal(u"/file"_s).size() > requestsBefore : files.journal().size() == 1;
        }));
        // The token is looked at every 250 ms. After 1000 ms the next look is due at 1250, so 249
        // ms more must change nothing, and the 250th ends the download.
        clock.advance(1000);  // no cancel yet: it waits on
        pumpEvents(20);
        EXPECT_FALSE(run.done());
        run.token->cancelled = true;
        clock.advance(249);
        pumpEvents(20);
        EXPECT_FALSE(run.done()) << "looked at the token between its looks";
        clock.advance(1);
        ASSERT_TRUE(run.finish(2000));
        EXPECT_TRUE(run.failedWith<DownloadCancelledException>()) << run.errorText().toStdString();
        EXPECT_EQ(run.errorText(), u"下载已取消"_s);
        expectEarlierCopyKept(finalFileOf(asset));
        // Lets the peers drop the answers they still hold back, so that none is left over for the
        // next round.
        files.releaseStalls();
        hotspot.releaseStalls();
    }
}

TEST_F(LocalDownloadTransferTest, CancelMidBodyEndsAtTheNextChunkAndLeavesNoFile) {
    cloudsim::FileServeOptions slow;
    // 3 MiB in 64 KiB pieces are 48 chunks, 20 ms apart. Much of the body is therefore still to
    // come when the hook cancels at 256 KiB.
    slow.chunkBytes = 64 * 1024;
    slow.chunkDelayMs = 20;
    files.addFile(u"/store/long.bin"_s, patternFile(3 * kMiB), slow);
    const DeviceMediaAsset asset = cloudAsset(u"long.bin"_s, 3 * kMiB, files.url(u"/store/long.bin"_s).toString());
    RunningDownload run(clock, asset);
    std::shared_ptr<DownloadCancelToken> token = run.token;
    qint64 cancelledAt = -1;
    run.progress->onChunk = [token, &cancelledAt](qint64 received) {
        // Only the first chunk at or past 256 KiB counts. Were a further chunk handled after the
        // cancel, progress->received would grow past cancelledAt and the check below would show
        // it.
        if (received >= 256 * 1024 && cancelledAt < 0) {
            token->cancelled = true;
            cancelledAt = received;
        }
    };
    ASSERT_TRUE(run.finish());
    EXPECT_TRUE(run.failedWith<DownloadCancelledException>()) << run.errorText().toStdString();
    EXPECT_EQ(run.progress->received, cancelledAt) << "nothing written after the cancel";
    EXPECT_FALSE(QFileInfo::exists(finalFileOf(asset)));
    EXPECT_EQ(temporaries(), "");
    EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal aborted job=job-c-42 error=下载已取消"_s));
}

// No chunk comes any more, so the cancel can only be noticed by the timed look at the token, not
// by the check at each chunk.
TEST_F(LocalDownloadTransferTest, CancelWhileTheBodyStallsEndsWithinAQuarterSecond) {
    cloudsim::FileServeOptions stall;
    stall.stallAfter = 100'000;
    files.addFile(u"/store/stall.bin"_s, patternFile(400'000), stall);
    const DeviceMediaAsset asset = cloudAsset(u"stall.bin"_s, 400'000, files.url(u"/store/stall.bin"_s).toString());
    RunningDownload run(clock, asset);
    // Waits for the exact number of bytes, so that the stall has been reached before the cancel.
    ASSERT_TRUE(waitUntil([&] { return run.progress->received == 100'000; }));
    run.token->cancelled = true;
    clock.advance(250);
    ASSERT_TRUE(run.finish(2000));
    EXPECT_TRUE(run.failedWith<DownloadCancelledException>()) << run.errorText().toStdString();
    EXPECT_EQ(temporaries(), "");
}

TEST_F(LocalDownloadTransferTest, TimeLimitsOfHeadAndBody) {
    struct Row {
        const char *name;
        bool viaHotspot;
        bool stallHead;  // else stall after some body bytes
        qint64 limitMs;
        QString text;
    };
    // The limits differ by route: the cloud's head may take 300 s, its body may pause for 30 s,
    // and the hotspot's head gets 15 s.
    const Row rows[] = {
        {"cloud head", false, true, 300'000, u"请求超时(300 秒): 127.0.0.1"_s},
        {"cloud body", false, false, 30'000, u"download idle timeout"_s},
        {"hotspot head", true, true, 15'000, u"请求超时(15 秒): 127.0.0.1"_s},
    };
    // Counts only the rows that use the file host. Each of them makes one request, so `n` is also
    // the journal length to wait for.
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeviceMediaAsset asset;
        LocalDownloadOptions options;
        if (row.viaHotspot) {
            asset = hotspotAsset();
            options = hotspotOptions();
            hotspot.queueFileAction(devicesim::FileAction::stallBeforeHead());
        } else {
            cloudsim::FileServeOptions stall;
            if (row.stallHead) stall.stallBeforeHead = true;
            else stall.stallAfter = 50'000;
            const QString urlPath = u"/store/limit%1.bin"_s.arg(++n);
            files.addFile(urlPath, patternFile(200'000), stall);
            asset = cloudAsset(u"limit%1.bin"_s.arg(n), 200'000, files.url(urlPath).toString());
        }
        placeEarlierCopy(finalFileOf(asset));
        const int fileRequests = int(hotspot.journal(u"/file"_s).size());
        RunningDownload run(clock, asset, options);
        if (row.stallHead) {
            ASSERT_TRUE(waitUntil([&] {
                return row.viaHotspot ? hotspot.journal(u"/file"_s).size() > fileRequests
                                      : files.journal().size() == qsizetype(n);
            }));
        } else {
            // The idle limit runs from the last chunk received. The clock stands still until all
            // 50,000 bytes are in, so the whole limit is left when it starts to move.
            ASSERT_TRUE(waitUntil([&] { return run.progress->received == 50'000; }));
        }
        // Stops one millisecond short and then steps over the limit, which pins the limit itself
        // and not just the fact that there is one.
        clock.advance(row.limitMs - 1);
        pumpEvents(20);
        EXPECT_FALSE(run.done()) << "gave up early";
        clock.advance(1);
        ASSERT_TRUE(run.finish(2000));
        EXPECT_EQ(run.errorText(), row.text);
        expectEarlierCopyKept(finalFileOf(asset));
        if (row.viaHotspot) {
            EXPECT_EQ(hotspot.journal(u"/file"_s).size(), fileRequests + 1) << "nothing received: not resumed";
            // Asking whether the hotspot is still there belongs to a resumption, and without any
            // byte received there is nothing to resume.
            EXPECT_EQ(*reachabilityCalls, 0);
        }
        files.releaseStalls();
        hotspot.releaseStalls();
    }
}

// ---- the hotspot ----

TEST_F(LocalDownloadTransferTest, HotspotDownloadIsTheSourceClipWithItsSidecar) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    const DeviceMediaAsset asset = hotspotAsset();
    RunningDownload run(clock, asset, hotspotOptions());
    ASSERT_TRUE(run.finish());
    ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
    const QString final = finalFileOf(asset);
    EXPECT_EQ(run.file(), final);
    expectClipCopy(final);
    expectSidecar(final, asset);
    EXPECT_EQ(temporaries(), "");

    const auto requests = hotspot.journal(u"/file"_s);
    // A plain run needs a single request; this also makes the indexed checks below valid.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("X-Local-Token").value_or(QByteArray()), kPairCode.toUtf8());
    EXPECT_FALSE(requests[0].header("Authorization")) << "the account's token never goes to the device";
    // A Range belongs only to a resumption; the first request asks for the whole file.
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[0].queryValue(u"path"_s).value_or(QString()), kClipDevicePath);
    EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal saved job=job-h-7 file=%1"_s.arg(final)));
    // The saved line gets a note with the number of resumptions only when there were some.
    EXPECT_FALSE(printed(u"续传"_s));
}

// Runs the deletions already asked for (deleteLater) before every queued
// call is delivered, as an event loop that flushes deletions first may do,
// and as a busy machine's event order sometimes does: a reader resumed by a
// queued call then always finds deletions done ahead of it.
class DeletionsBeforeQueuedCalls final : public QObject {
public:
    // Installed on the application, the filter sees events for the objects of the main thread, so
    // it acts on Qt's own objects as well. It needs a running QCoreApplication and works for as
    // long as the instance lives.
    DeletionsBeforeQueuedCalls() { QCoreApplication::instance()->installEventFilter(this); }
    ~DeletionsBeforeQueuedCalls() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override {
        // MetaCall is the event by which queued signals and calls arrive. A null receiver together
        // with this type runs the pending deletions of all objects at once.
        if (event->type() == QEvent::MetaCall) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The event itself is never held back; only the deletions are moved ahead of it.
        return false;
    }
};

// A small file arrives whole, head, body and end at once, before the reader's
// next turn; deletions run first. The reply is still there to be read: the
// file is saved, not found empty or without a status.
TEST_F(LocalDownloadTransferTest, AReplyThatEndsBeforeItsReadersTurnIsReadWhole) {
    constexpr qint64 kBytes = 90'000;
    files.addFile(u"/store/small.mp4"_s, patternFile(kBytes));
    struct Row {
        const char *name;
        DeviceMediaAsset asset;
        LocalDownloadOptions options;
    };
    DeviceMediaAsset local = hotspotAsset();
    // Has to come after hotspotAsset, which registers the clip under the same path. The asset's
    // size is changed to match, otherwise 90,000 bytes would count as a cut file.
    hotspot.addFile(u"tf"_s, kClipDevicePath, patternFile(kBytes));  // in place of the clip
    local.totalSize = kBytes;
    const Row rows[] = {
        {"over the hotspot", local, hotspotOptions()},
        {"from the cloud copy", cloudAsset(u"small.mp4"_s, kBytes, files.url(u"/store/small.mp4"_s).toString()), {}},
    };
    // Made before the downloads and gone after them, so the changed order holds for their whole
    // run.
    DeletionsBeforeQueuedCalls deletionsFirst;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RunningDownload run(clock, row.asset, row.options);
        ASSERT_TRUE(run.finish());
        ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
        EXPECT_EQ(sha256Of(run.file()), sha256Of(patternFile(kBytes)));
    }
    // A response line with status 0 would mean that the reply was read after it had been deleted.
    EXPECT_FALSE(printed(u"status=0"_s));
}

// The line "downloadLocal response job= status=0 bytes=-1" of a download
// that went to the cloud at once: a device's short answer (an error page, or
// a head and then a closed connection) ended before the reader's turn, and
// the reply was read after it had been deleted, as no status. Deletions run
// first here, as then; each answer is read as what the device sent.
TEST_F(LocalDownloadTransferTest, AShortAnswerThatEndsBeforeItsReadersTurnKeepsItsStatus) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    struct Row {
        const char *name;
        devicesim::FileAction action;
        int httpStatus;  // of the failure; 0: not an HTTP failure
        QString text;
    };
    // The first two rows must fail with the status the device sent. The third got a good head and
    // no body, so it is an incomplete download and no HTTP failure; that is what its httpStatus 0
    // stands for.
    const Row rows[] = {
        {"the device has no such file", devicesim::FileAction::withStatus(404, "{}"), 404,
         u"Exception: 下载失败 HTTP 404"_s},
        {"the device is busy", devicesim::FileAction::busy(), 503, u"Exception: 下载失败 HTTP 503"_s},
        {"a head and then the connection closes", devicesim::FileAction::cutAfter(0), 0,
         u"下载不完整:收到 0/约 %1 字节"_s.arg(clip().size)},
    };
    const DeviceMediaAsset asset = hotspotAsset();
    DeletionsBeforeQueuedCalls deletionsFirst;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Copies of the last row's request must arrive before the queue is refilled, or one of
        // them could take this row's answer.
        settleFileRequests();
        LogBuffer::resetForTests();
        hotspot.clearFileActions();
        hotspot.queueFileAction(row.action);
        RunningDownload run(clock, asset, hotspotOptions());
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.errorText().toStdString(), row.text.toStdString());
        EXPECT_EQ(run.httpError() ? run.httpError()->statusCode() : 0, row.httpStatus);
        EXPECT_FALSE(printed(u"status=0"_s)) << printedLines().join(u'\n').toStdString();
    }
}

// Each row plans the device's answers and lists the waits, the Range headers and the result they
// must lead to. The waits drive the clock through passResumeWait, so a row needs as many waits as
// breaks that are followed by one.
TEST_F(LocalDownloadTransferTest, HotspotResumptionTable) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    using devicesim::FileAction;
    struct Row {
        const char *name;
        QList<FileAction> actions;
        QList<qint64> waitsMs;  // the wait before each resumption
        bool reachable;
        bool completes;
        QString text;            // the failure's text
        QStringList ranges;      // Range of each request, "" for none
    };
    // The count is what was received over all requests: in the row with three breaks the last two
    // bring nothing, so it stays at 1,000,000.
    const QString cutText = u"下载不完整:收到 1000000/约 %1 字节"_s.arg(clip().size);
    // At most two resumptions are made, 1 s after a break or 3 s after a 503, each from the byte
    // count reached so far. A resumed answer must be a 206 that starts at exactly that byte; a 200
    // from byte 0 or a 206 from byte 1000 would put wrong bytes into the file and is refused.
    // Other failure statuses end the download at once, and so does a break, or a 503, before the
    // first byte.
    const Row rows[] = {
        {"cut at 3,000,000 bytes, resumed from there",
         {FileAction::cutAfter(3'000'000), FileAction::normal()},
         {1000}, true, true, {}, {u""_s, u"bytes=3000000-"_s}},
        {"a resumption answered 200 is refused",
         {FileAction::cutAfter(3'000'000), FileAction::ignoreRange()},
         {1000}, true, false, u"Exception: 下载失败 HTTP 200"_s, {u""_s, u"bytes=3000000-"_s}},
        {"a 206 from another position is refused",
         {FileAction::cutAfter(3'000'000), FileAction::startAt(1000)},
         {1000}, true, false, u"Exception: 下载失败 HTTP 206"_s, {u""_s, u"bytes=3000000-"_s}},
        {"503 waits 3 s and resumes again",
         {FileAction::cutAfter(2'000'000), FileAction::busy(), FileAction::normal()},
         {1000, 3000}, true, true, {}, {u""_s, u"bytes=2000000-"_s, u"bytes=2000000-"_s}},
        {"the third break ends it",
         {FileAction::cutAfter(1'000'000), FileAction::cutAfter(0), FileAction::cutAfter(0)},
         {1000, 1000}, true, false, cutText, {u""_s, u"bytes=1000000-"_s, u"bytes=1000000-"_s}},
        {"a break before any byte is not resumed",
         {FileAction::cutAfter(0)},
         {}, true, false, u"下载不完整:收到 0/约 %1 字节"_s.arg(clip().size), {u""_s}},
        {"the hotspot is gone",
         {FileAction::cutAfter(1'000'000)},
         {1000}, false, false, cutText, {u""_s}},
        {"503 before any byte is a plain failure",
         {FileAction::busy()},
         {}, true, false, u"Exception: 下载失败 HTTP 503"_s, {u""_s}},
        {"a failure status on a resumption is not retried",
         {FileAction::cutAfter(1'000'000), FileAction::withStatus(404, "gone")},
         {1000}, true, false, u"Exception: 下载失败 HTTP 404"_s, {u""_s, u"bytes=1000000-"_s}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        settleFileRequests();  // copies of the last row's requests come first
        LogBuffer::resetForTests();
        // Cleared before the new plan, so that the marks count from the start of this row's
        // journal.
        hotspot.clearJournal();
        *reachabilityCalls = 0;
        setReachable(row.reachable);
        const DeviceMediaAsset asset = hotspotAsset();
        const QString final = finalFileOf(asset);
        QFile::remove(final);
        placeEarlierCopy(final);
        // After hotspotAsset and before the download, so the first answer is ready when the
        // request comes.
        planFileActions(row.actions);

        RunningDownload run(clock, asset, hotspotOptions());
        // Before wait i + 1 is over, exactly i + 1 requests of the download's own may have been
        // sent: the first one and i resumptions.
        for (int i = 0; i < row.waitsMs.size(); ++i) passResumeWait(i + 1, row.waitsMs[i], i + 1);
        ASSERT_TRUE(run.finish());
        // Late copies must be in the journal before it is read, so that they are checked against
        // the request they repeat.
        settleFileRequests();

        EXPECT_EQ(ownFileRanges().join(u" | "_s).toStdString(), row.ranges.join(u" | "_s).toStdString());
        if (row.completes) {
            ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
            expectClipCopy(final);
            expectSidecar(final, asset);
            EXPECT_EQ(temporaries(), "");
            // Each wait that passed led to one resumption, so the number in the saved line equals
            // the number of waits. The row with the 503 counts 2.
            EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal saved job=job-h-7 file=%1 (续传 %2 次)"_s.arg(final).arg(
                row.waitsMs.size())));
        } else {
            EXPECT_EQ(run.errorText(), row.text);
            expectEarlierCopyKept(final);
            EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal aborted job=job-h-7 error="_s + row.text));
        }
        // The question is asked once after each wait. When the answer is no the download ends
        // there, so an unreachable hotspot is asked once, or not at all when no wait took place.
        EXPECT_EQ(*reachabilityCalls, row.reachable ? row.waitsMs.size() : qsizetype(1) * !row.waitsMs.isEmpty());
    }
}

// One break and one refused resumption, to compare the printed lines in full. They are what a
// support case has to go by, so their numbers are checked too.
TEST_F(LocalDownloadTransferTest, HotspotResumptionLogsAndRefusalLines) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    const DeviceMediaAsset asset = hotspotAsset();
    planFileActions({devicesim::FileAction::cutAfter(3'000'000), devicesim::FileAction::startAt(1000)});
    RunningDownload run(clock, asset, hotspotOptions());
    passResumeWait(1, 1000, 1);
    ASSERT_TRUE(run.finish());
    const QStringList lines = printedLines();
    const QString size = QString::number(clip().size);
    EXPECT_TRUE(lines.contains(u"[APP-MEDIA] downloadLocal response job=job-h-7 status=200 bytes="_s + size));
    // The line names the break's cause, the bytes kept, and which of the two allowed resumptions
    // comes next.
    EXPECT_TRUE(lines.contains(
        u"[APP-MEDIA] downloadLocal 中途断了(下载不完整:收到 3000000/约 %1 字节),已收 3000000/%1,确认热点还在再续传 1/2"_s.arg(
            size)))
        << lines.join(u"\n"_s).toStdString();
    bool sawResumeResponse = false;
    // Only the two ends of the line are fixed here; the byte count between them is left open.
    for (const QString &l : lines)
        sawResumeResponse |= l.startsWith(u"[APP-MEDIA] downloadLocal response job=job-h-7 status=206 bytes="_s) &&
                             l.endsWith(u" resume_from=3000000"_s);
    EXPECT_TRUE(sawResumeResponse);
    // States both positions, the one the device answered from (1000) and the one asked for
    // (3,000,000). The last byte is the size less one, because ranges count from 0 and include
    // their end.
    EXPECT_TRUE(lines.contains(u"[APP-MEDIA] downloadLocal resume refused job=job-h-7 status=206 range=bytes 1000-%1/%2 want_from=3000000"_s
                                   .arg(clip().size - 1)
                                   .arg(clip().size)))
        << lines.join(u"\n"_s).toStdString();
    ASSERT_TRUE(run.httpError());
    // A fixed text takes the place of the answer's body in this failure.
    EXPECT_EQ(run.httpError()->body(), u"resume refused"_s);
}

TEST_F(LocalDownloadTransferTest, HotspotIdleBodyResumesAfterTwentySeconds) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    const DeviceMediaAsset asset = hotspotAsset();
    // Queued directly and not through planFileActions, as it is the only answer planned; nothing
    // is pending for the resumption.
    hotspot.queueFileAction(devicesim::FileAction::stallAfter(1'500'000));
    RunningDownload run(clock, asset, hotspotOptions());
    ASSERT_TRUE(waitUntil([&] { return run.progress->received == 1'500'000; }));
    // The hotspot's idle limit is 20 s, shorter than the 30 s of a cloud body. At 19,999 ms no
    // break may have been printed; the next millisecond brings it, and the usual 1 s wait follows.
    clock.advance(19'999);
    pumpEvents(20);
    EXPECT_FALSE(printed(u"中途断了"_s));
    clock.advance(1);
    passResumeWait(1, 1000, 1);
    ASSERT_TRUE(run.finish());
    ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
    EXPECT_TRUE(printed(u"中途断了(download idle timeout),已收 1500000/"_s));
    expectClipCopy(finalFileOf(asset));
    // The first answer is still stalled at the server and is let go here.
    hotspot.releaseStalls();
}

TEST_F(LocalDownloadTransferTest, DefaultReachabilityIsTheHotspotProbe) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    DeviceStorageApi::hotspotStillReachable = nullptr;
    const DeviceMediaAsset asset = hotspotAsset();
    planFileActions({devicesim::FileAction::cutAfter(1'000'000), devicesim::FileAction::normal()});
    RunningDownload run(clock, asset, hotspotOptions());
    passResumeWait(1, 1000, 1);
    ASSERT_TRUE(run.finish());
    ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
    // One break, so one probe.
    EXPECT_EQ(hotspot.journal(u"/api/info"_s).size(), 1);
    expectClipCopy(finalFileOf(asset));

    // A hotspot that no longer answers as the device ends the download.
    settleFileRequests();
    LogBuffer::resetForTests();
    hotspot.clearJournal();
    planFileActions({devicesim::FileAction::cutAfter(1'000'000)});
    // The probe now gets a 500. The file route would still work, so only the probe's answer can be
    // what ends the download.
    hotspot.queueReply(u"/api/info"_s, devicesim::CannedReply{500, "busy", "text/plain", false});
    placeEarlierCopy(finalFileOf(asset));
    RunningDownload gone(clock, asset, hotspotOptions());
    passResumeWait(1, 1000, 1);
    ASSERT_TRUE(gone.finish());
    // The failure reported is the break itself, not the failed probe that followed it.
    EXPECT_TRUE(gone.failedWith<HotspotTruncated>()) << gone.errorText().toStdString();
    settleFileRequests();
    // No request after the first: the answer to the probe is awaited before a resumption is sent.
    EXPECT_EQ(ownFileRanges().size(), 1);
    expectEarlierCopyKept(finalFileOf(asset));
}

// A device ends kept-alive connections when it likes: between two
// downloads, right after an answer whose head said keep-alive, or as the
// next request arrives. The next download still comes whole: Qt opens a new
// connection, or sends a GET that found its connection closed before any
// answer once more.
TEST_F(LocalDownloadTransferTest, AKeptAliveConnectionTheDeviceClosedDoesNotFailTheNextDownload) {
    // Ends the kept connection at three different moments and counts the requests, which tells
    // whether Qt opened a new connection straight away or had to send the GET again.
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    enum class Close { whileIdle, afterTheFirstAnswer, asTheNextRequestArrives };
    struct Row {
        const char *name;
        Close close;
        qsizetype requests;  // /file requests of both downloads
    };
    // The last row has three requests because the one that met the closing connection is in the
    // journal too: the first download's, the one closed without a head, and its repeat.
    const Row rows[] = {
        {"closed while idle between the downloads", Close::whileIdle, 2},
        {"closed after the first answer, whose head said keep-alive", Close::afterTheFirstAnswer, 2},
        {"closed as the next request arrives", Close::asTheNextRequestArrives, 3},
    };
    const DeviceMediaAsset asset = hotspotAsset();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        settleFileRequests();
        LogBuffer::resetForTests();
        hotspot.clearJournal();
        hotspot.clearFileActions();
        // Has to be queued before the first download, since it is that download's answer that ends
        // the connection.
        if (row.close == Close::afterTheFirstAnswer) hotspot.queueFileAction(devicesim::FileAction::closeAfterBody());
        {
            // The block ends the first download before the second starts, so only its connection
            // can carry over.
            RunningDownload first(clock, asset, hotspotOptions());
            ASSERT_TRUE(first.finish());
            ASSERT_FALSE(first.failed()) << first.errorText().toStdString();
        }
        if (row.close == Close::whileIdle) {
            // The first download's connection is still kept by the client.
            ASSERT_EQ(hotspot.closeIdleConnections(), 1);
        }
        // Queued only now, after the first download has ended, so that the second one meets it.
        if (row.close == Close::asTheNextRequestArrives)
            hotspot.queueFileAction(devicesim::FileAction::closeBeforeHead());
        RunningDownload second(clock, asset, hotspotOptions());
        ASSERT_TRUE(second.finish());
        ASSERT_FALSE(second.failed()) << second.errorText().toStdString();
        expectClipCopy(finalFileOf(asset));
        // The count below includes repeats, so late ones must have arrived first.
        settleFileRequests();
        const auto requests = hotspot.journal(u"/file"_s);
        ASSERT_EQ(requests.size(), row.requests);
        // The second download went over a new connection.
        EXPECT_NE(requests.last().connectionId, requests.first().connectionId);
        EXPECT_EQ(printedCount(u"[APP-MEDIA] downloadLocal saved job=job-h-7"_s), 2);
        EXPECT_FALSE(printed(u"status=0"_s));
    }
}

// A failure before any answer of the device, or an answer without an HTTP
// status, is a failure of the connection: it never passes for a status
// (0), which a caller would take for the device's refusal.
TEST_F(LocalDownloadTransferTest, NoAnswerOrAHeadWithoutAStatusIsAConnectionFailure) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    enum class Fault { nothingListens, everyTryClosedBeforeTheHead, headWithoutAStatus };
    struct Row {
        const char *name;
        Fault fault;
        QString detail;  // the failure's text after "网络请求失败(127.0.0.1): "
    };
    const Row rows[] = {
        {"nothing listens on the device's port", Fault::nothingListens, u"Connection refused"_s},
        {"the device closes every try before answering", Fault::everyTryClosedBeforeTheHead, u"Connection closed"_s},
        {"a head without an HTTP status", Fault::headWithoutAStatus, u"invalid HTTP status 0"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        settleFileRequests();
        LogBuffer::resetForTests();
        hotspot.clearJournal();
        hotspot.clearFileActions();
        // An optional, as only one row needs it.
        std::optional<QTcpServer> closedPort;
        if (row.fault == Fault::nothingListens) {
            // A port that was free a moment ago and that nobody listens on.
            closedPort.emplace();
            ASSERT_TRUE(closedPort->listen(QHostAddress(QHostAddress::LocalHost), 0));
            // hotspotAsset, called below, builds its link from this setting. The link therefore
            // points at the closed port, while the setting itself is put back right after.
            Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), closedPort->serverPort());
            closedPort->close();
        }
        // Several are queued because Qt sends a GET again by itself; a repeat must meet another
        // closed connection and not the file.
        if (row.fault == Fault::everyTryClosedBeforeTheHead)
            for (int i = 0; i < 6; ++i) hotspot.queueFileAction(devicesim::FileAction::closeBeforeHead());
        if (row.fault == Fault::headWithoutAStatus)
            hotspot.queueFileAction(devicesim::FileAction::raw("HTTP/1.1 000 None\r\nContent-Length: 3\r\n\r\nabc"));
        const DeviceMediaAsset asset = hotspotAsset();
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
        const QString final = finalFileOf(asset);
        QFile::remove(final);
        placeEarlierCopy(final);

        RunningDownload run(clock, asset, hotspotOptions());
        ASSERT_TRUE(run.finish());
        EXPECT_TRUE(run.failedWith<CloudTransportError>()) << run.errorText().toStdString();
        // The text after << is evaluated only when the check fails, and then httpError() has a
        // value.
        EXPECT_FALSE(run.httpError()) << "status " << run.httpError()->statusCode();
        EXPECT_EQ(run.errorText().toStdString(), (u"网络请求失败(127.0.0.1): "_s + row.detail).toStdString());
        EXPECT_TRUE(printed(u"[APP-MEDIA] downloadLocal aborted job=job-h-7 error=网络请求失败(127.0.0.1): "_s + row.detail));
        // Without a usable status there is no response line; only the aborted line tells of the
        // failure.
        EXPECT_FALSE(printed(u"[APP-MEDIA] downloadLocal response"_s)) << printedLines().join(u'\n').toStdString();
        EXPECT_FALSE(printed(u"status=0"_s));
        // Nothing was received: no resumption is tried.
        EXPECT_EQ(*reachabilityCalls, 0);
        expectEarlierCopyKept(final);
        // Closings that Qt's tries did not use up must not be met by the next row's request.
        hotspot.clearFileActions();
    }
}

// ---- where files go ----

TEST_F(LocalDownloadTransferTest, HostileNamesNeverWriteOutsideTheDownloadsFolder) {
    // Names with parent steps, names reserved on Windows, and a name of 200 characters. The file
    // may get another name for safe keeping, but it must lie directly in the downloads folder,
    // while its sidecar keeps the name as it came.
    files.addFile(u"/store/h.bin"_s, patternFile(5000));
    const QString url = files.url(u"/store/h.bin"_s).toString();
    const QStringList names = {u".."_s, u"CON"_s, u"CON.mp4"_s, u"a/../../b"_s, u"../../escape.mp4"_s,
                               QString(196, u'x') + u".mp4"_s};
    // Created before the tree is listed, so that the folders above it are not taken for something
    // a download wrote.
    QDir().mkpath(downloads());
    const QString parent = QFileInfo(downloads()).absolutePath();
    const QStringList before = treeBelow(home.root(), downloads());
    int n = 0;
    for (const QString &name : names) {
        SCOPED_TRACE(name.left(40).toStdString());
        DeviceMediaAsset asset = cloudAsset(name, 5000, url);
        asset.jobId = u"job-x-%1"_s.arg(++n);
        RunningDownload run(clock, asset);
        ASSERT_TRUE(run.finish());
        ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
        const QFileInfo written(run.file());
        EXPECT_EQ(written.absolutePath(), downloads());
        // Counted in characters; the longest name here comes in at 200 and has to be shortened.
        EXPECT_LE(written.fileName().size(), 120);
        EXPECT_EQ(readAll(run.file()), readAll(patternFile(5000)));
        const std::optional<OrderedJson> meta = OrderedJson::parse(readAll(DeviceStorageApi::localDownloadMetaFile(run.file())));
        ASSERT_TRUE(meta && meta->isObject()) << "no sidecar beside " << run.file().toStdString();
        EXPECT_EQ(meta->value(u"file_name"_s).toString(), name);
    }
    // The two listings are joined to text, so a difference shows the stray path by name.
    EXPECT_EQ(treeBelow(home.root(), downloads()).join(u"\n"_s).toStdString(), before.join(u"\n"_s).toStdString()) << "something was written outside " << parent.toStdString();
    EXPECT_EQ(temporaries(), "");
}

// Blocks the two steps that put a finished download in place, one after the other, and checks that
// each failure undoes what was done before it. The last part shows that nothing left behind
// hinders a later download.
TEST_F(LocalDownloadTransferTest, FailuresWhilePuttingInPlaceKeepTheEarlierPair) {
    files.addFile(u"/store/c.bin"_s, patternFile(20'000));
    const DeviceMediaAsset asset = cloudAsset(u"c.bin"_s, 20'000, files.url(u"/store/c.bin"_s).toString());
    const QString final = finalFileOf(asset);
    const QString sidecar = DeviceStorageApi::localDownloadMetaFile(final);

    // The sidecar cannot be written: a directory holds its temporary name.
    placeEarlierCopy(final);
    const QString metaBlock = DeviceStorageApi::_downloadMetaPartFile(final);
    // The folder is given content, because a non-empty folder can be neither opened as a file nor
    // removed like an empty one.
    ASSERT_TRUE(QDir().mkpath(metaBlock + u"/x"_s));
    {
        RunningDownload run(clock, asset);
        ASSERT_TRUE(run.finish());
        EXPECT_TRUE(run.errorText().contains(u"无法写入下载记录"_s)) << run.errorText().toStdString();
    }
    ASSERT_TRUE(QDir(metaBlock).removeRecursively());
    // Also shows that the body, which had arrived in full, was removed with the failed sidecar.
    expectEarlierCopyKept(final);

    // The file cannot replace what lies under its name (here a folder): the
    // earlier sidecar, moved aside meanwhile, is back.
    ASSERT_TRUE(QFile::remove(final));
    // A non-empty folder again, this time in the place of the final file, so the move into place
    // fails after the sidecar has been dealt with.
    ASSERT_TRUE(QDir().mkpath(final + u"/inside"_s));
    {
        RunningDownload run(clock, asset);
        ASSERT_TRUE(run.finish());
        EXPECT_TRUE(run.errorText().contains(u"无法保存下载文件"_s)) << run.errorText().toStdString();
    }
    // The earlier sidecar must be back under its name although the step after it failed.
    EXPECT_EQ(readAll(sidecar), kEarlierSidecar);
    EXPECT_TRUE(QFileInfo(final).isDir());
    EXPECT_EQ(temporaries(), "");
    ASSERT_TRUE(QDir(final).removeRecursively());

    // And once nothing is in the way the new pair replaces the earlier one.
    placeEarlierCopy(final);
    RunningDownload run(clock, asset);
    ASSERT_TRUE(run.finish());
    ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
    EXPECT_EQ(readAll(final), readAll(patternFile(20'000)));
    expectSidecar(final, asset);
    EXPECT_EQ(temporaries(), "");
}

// ---- another running copy of the client ----

// While a download writes, its temporary file is locked: another copy of the
// client (a second process) sees the lock, and a sweep of leftovers keeps the
// file. The lock lasts through a break and its resumption, and is given up
// once the file is in place.
TEST_F(LocalDownloadTransferTest, ARunningDownloadHoldsTheLockOfItsTemporaryFile) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    files.addFile(u"/store/clip.mp4"_s, clip().path);
    struct Row {
        const char *what;
        DeviceMediaAsset asset;
        LocalDownloadOptions options;
        bool breakOnce;
    };
    const std::vector<Row> rows = {
        {"the cloud copy", cloudAsset(kClipName, clip().size, files.url(u"/store/clip.mp4"_s).toString()), {}, false},
        // The same final name: this one replaces the first one's file.
        {"the hotspot, with a break and its resumption", hotspotAsset(), hotspotOptions(), true},
    };
    // The path of a small program, set by the build. It is run as a second process, since the
    // question is what another process sees of the lock.
    const QString probe = QStringLiteral(RAVO_FILE_LOCK_PROBE);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString final = finalFileOf(row.asset);
        const QString part = DeviceStorageApi::_downloadPartFile(final);
        // Filled by the hook while the download runs and checked after it has ended. `swept`
        // starts at -1, so a sweep that never ran is not taken for one that removed nothing.
        struct Seen {
            int chunks = 0;
            int locked = 0;
            QString otherCopySaw, otherCopySawAfterBreak;
            int swept = -1;
            bool partKept = false;
        };
        auto seen = std::make_shared<Seen>();
        if (row.breakOnce) hotspot.queueFileAction(devicesim::FileAction::stallAfter(1'500'000));
        RunningDownload run(clock, row.asset, row.options);
        // Looked at between two chunks: the download waits meanwhile.
        run.progress->onChunk = [seen, part, probe](qint64 received) {
            ++seen->chunks;
            // Looked at on every chunk, so even a short gap in the lock around the break would
            // make `locked` fall behind `chunks`.
            if (FileLock::isLocked(part)) ++seen->locked;
            // Once is enough for the second process and the sweep; starting a program at every
            // chunk would slow the test down.
            if (seen->chunks == 1) {
                seen->otherCopySaw = LockHolder::check(probe, part);
                seen->swept = DeviceStorageApi::sweepDownloadLeftovers();
                seen->partKept = QFileInfo(part).isFile();
            }
            // More than 1,500,000 bytes can only have been received after the resumption, so this
            // asks the other process about the lock a second time, after the break.
            if (received > 1'500'000 && seen->otherCopySawAfterBreak.isEmpty())
                seen->otherCopySawAfterBreak = LockHolder::check(probe, part);
        };
        if (row.breakOnce) {
            ASSERT_TRUE(waitUntil([&] { return run.progress->received == 1'500'000; }));
            // Runs out the 20 s idle limit, which counts as a break; passResumeWait then takes the
            // download through the 1 s wait.
            clock.advance(20'000);  // the body has been idle too long
            passResumeWait(1, 1000, 1);
        }
        ASSERT_TRUE(run.finish());
        ASSERT_FALSE(run.failed()) << run.errorText().toStdString();

        EXPECT_GT(seen->chunks, 1);
        EXPECT_EQ(seen->locked, seen->chunks) << "not locked at every chunk";
        EXPECT_EQ(seen->otherCopySaw, u"locked"_s);
        // The sweep ran on the first chunk, with the temporary file in place, and had to remove
        // nothing.
        EXPECT_EQ(seen->swept, 0);
        EXPECT_TRUE(seen->partKept) << "swept from under its download";
        EXPECT_TRUE(printed(u"[APP-MEDIA] download leftover in use, kept: "_s + part));
        if (row.breakOnce) {
            EXPECT_EQ(seen->otherCopySawAfterBreak, u"locked"_s);
        }

        expectClipCopy(final);
        expectSidecar(final, row.asset);
        EXPECT_EQ(temporaries(), "");
        // The file now lies under its final name; a lock that stayed on it would keep other
        // programs from using it.
        EXPECT_FALSE(FileLock::isLocked(final)) << "the lock outlived the download";
        EXPECT_FALSE(FileLock::isLocked(DeviceStorageApi::localDownloadMetaFile(final)));
    }
    hotspot.releaseStalls();
}

// A download of the same file that another copy of the client is writing
// takes nothing of that copy's temporary files and removes none of them; the
// earlier copy stays as it was.
TEST_F(LocalDownloadTransferTest, AnotherCopysTemporaryFilesAreNeitherTakenNorRemoved) {
    files.addFile(u"/store/same.bin"_s, patternFile(20'000));
    const DeviceMediaAsset asset = cloudAsset(u"same.bin"_s, 20'000, files.url(u"/store/same.bin"_s).toString());
    const QString final = finalFileOf(asset);
    struct Row {
        const char *what;
        QString held;
        QString error;
    };
    // The two temporary files are held in turn. A held body is found before anything is written
    // and has its own message; a held sidecar shows only when the record is to be written.
    const std::vector<Row> rows = {
        {"its body", DeviceStorageApi::_downloadPartFile(final), u"这个文件正在由另一个运行中的本程序下载，请等它完成后再试"_s},
        {"its sidecar", DeviceStorageApi::_downloadMetaPartFile(final), u"无法写入下载记录"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        placeEarlierCopy(final);
        writeAll(row.held, "theirs");
        LockHolder otherCopy(QStringLiteral(RAVO_FILE_LOCK_PROBE));
        // hold() gives an error text, so an empty one means that the other process has the lock.
        ASSERT_EQ(otherCopy.hold({row.held}), QString());
        {
            RunningDownload run(clock, asset);
            ASSERT_TRUE(run.finish());
            EXPECT_TRUE(run.errorText().contains(row.error)) << run.errorText().toStdString();
        }
        EXPECT_EQ(readAll(row.held), QByteArray("theirs")) << "another copy's file was taken or removed";
        // The held file itself is the one temporary allowed to remain. In the sidecar's row this
        // proves that the download removed its own body.
        EXPECT_EQ(temporaries(), QFileInfo(row.held).fileName().toStdString()) << "this download left something";
        EXPECT_EQ(readAll(final), QByteArray("an earlier complete copy"));
        EXPECT_EQ(readAll(DeviceStorageApi::localDownloadMetaFile(final)), kEarlierSidecar);
        // The other process ends first and gives up its lock; then its file is removed, so the
        // next row finds the folder without it.
        ASSERT_TRUE(otherCopy.end());
        QFile::remove(row.held);
    }
}

TEST_F(LocalDownloadTransferTest, RequestsGivenUpOnFreeTheirConnections) {
    ASSERT_TRUE(clip().error.isEmpty()) << clip().error.toStdString();
    const DeviceMediaAsset asset = hotspotAsset();
    // More silent devices than a client keeps connections to one host: each
    // head time-out or cancel must give its connection back, or the next
    // request would wait behind them for good.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        hotspot.queueFileAction(devicesim::FileAction::stallBeforeHead());
        // The journal grows over the rounds, so the arrival of this round's request is seen by
        // comparing with its length before.
        const qsizetype before = hotspot.journal(u"/file"_s).size();
        RunningDownload run(clock, asset, hotspotOptions());
        ASSERT_TRUE(waitUntil([&] { return hotspot.journal(u"/file"_s).size() > before; }));
        // Odd rounds cancel, even rounds let the 15 s head limit run out: both ways of giving up
        // have to free the connection.
        if (i % 2) {
            run.token->cancelled = true;
            clock.advance(250);
            ASSERT_TRUE(run.finish(2000));
            EXPECT_TRUE(run.failedWith<DownloadCancelledException>());
            // Given up on, the request still ends once its head time-out
            // has passed.
            clock.advance(15'000);
        } else {
            clock.advance(15'000);
            ASSERT_TRUE(run.finish(2000));
            EXPECT_TRUE(run.failedWith<CloudTimeoutError>()) << run.errorText().toStdString();
        }
        // Waits for the server's own count to reach 0, so a connection held in one round is not
        // hidden by the next.
        EXPECT_TRUE(waitUntil([&] { return hotspot.openConnections() == 0; })) << "connection still held";
    }
    // A plain download after eight abandoned ones; it could not start if they still held the
    // client's connections to this host.
    RunningDownload last(clock, asset, hotspotOptions());
    ASSERT_TRUE(last.finish());
    EXPECT_FALSE(last.failed()) << last.errorText().toStdString();
    expectClipCopy(finalFileOf(asset));
}

TEST_F(LocalDownloadTransferTest, ALongNameDownloadsAgainOverItsEarlierCopy) {
    // A name cut to the file system's limit still leaves room for every
    // name put beside it while an earlier copy is replaced.
    const QString longName = QString(90, QChar(0x884C)) + u".mp4"_s;  // 3 bytes each in UTF-8
    files.addFile(u"/store/long.bin"_s, patternFile(1000));
    const DeviceMediaAsset asset = cloudAsset(longName, 1000, files.url(u"/store/long.bin"_s).toString());
    // The second round finds the first one's file and sidecar and has to move them aside under
    // longer names.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        RunningDownload run(clock, asset);
        ASSERT_TRUE(run.finish());
        ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
        EXPECT_EQ(readAll(run.file()), readAll(patternFile(1000)));
        expectSidecar(run.file(), asset);
        EXPECT_EQ(temporaries(), "");
    }
}

TEST_F(LocalDownloadTransferTest, WithoutASidecarTheEarlierOneStays) {
    files.addFile(u"/store/nometa.bin"_s, patternFile(1000));
    const DeviceMediaAsset asset = cloudAsset(u"nometa.bin"_s, 1000, files.url(u"/store/nometa.bin"_s).toString());
    placeEarlierCopy(finalFileOf(asset));
    LocalDownloadOptions options;
    // With this off the download replaces only the file. The sidecar of the earlier copy is
    // neither removed nor rewritten.
    options.writeMeta = false;
    RunningDownload run(clock, asset, options);
    ASSERT_TRUE(run.finish());
    ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
    EXPECT_EQ(readAll(finalFileOf(asset)), readAll(patternFile(1000)));
    EXPECT_EQ(readAll(DeviceStorageApi::localDownloadMetaFile(finalFileOf(asset))),
              kEarlierSidecar);
    EXPECT_EQ(temporaries(), "");
}

TEST_F(LocalDownloadTransferTest, CallersOwnFileIsWrittenInPlaceAndRemovedOnFailure) {
    files.addFile(u"/store/p.bin"_s, patternFile(300'000));
    cloudsim::FileServeOptions cut;
    // Announces all 300,000 bytes and ends after 100,000, so this download fails with part of the
    // file written.
    cut.cutAfter = 100'000;
    files.addFile(u"/store/q.bin"_s, patternFile(300'000), cut);
    const QString own = home.temp() + u"/player/cache.h264"_s;
    QDir().mkpath(QFileInfo(own).absolutePath());

    LocalDownloadOptions options;
    // With a path of the caller's own the bytes go straight to it and not through a temporary file
    // in the downloads folder. A caller can read along, but a failure cannot bring an earlier file
    // back.
    options.outputOverride = own;
    options.writeMeta = false;
    bool thereWhileGrowing = false;
    {
        RunningDownload run(clock, cloudAsset(u"p.bin"_s, 300'000, files.url(u"/store/p.bin"_s).toString()), options);
        // The caller plays the file while it grows: it is there under its
        // own name from the first chunk on.
        run.progress->onChunk = [&](qint64) { thereWhileGrowing = thereWhileGrowing || QFileInfo::exists(own); };
        ASSERT_TRUE(run.finish());
        ASSERT_FALSE(run.failed()) << run.errorText().toStdString();
        EXPECT_EQ(run.file(), own);
    }
    EXPECT_TRUE(thereWhileGrowing);
    EXPECT_EQ(readAll(own), readAll(patternFile(300'000)));
    EXPECT_FALSE(QFileInfo::exists(DeviceStorageApi::localDownloadMetaFile(own)));
    EXPECT_FALSE(QFileInfo::exists(downloads() + u"/p.bin"_s));

    // `own` still holds the complete file of the first run. It is overwritten in place, so after
    // the failure nothing is left under that name.
    RunningDownload broken(clock, cloudAsset(u"q.bin"_s, 300'000, files.url(u"/store/q.bin"_s).toString()), options);
    ASSERT_TRUE(broken.finish());
    EXPECT_TRUE(broken.errorText().contains(u"收到 100000/300000"_s)) << broken.errorText().toStdString();
    EXPECT_FALSE(QFileInfo::exists(own));
}

TEST_F(LocalDownloadTransferTest, RefusedBeforeAnyRequest) {
    DeviceMediaAsset noUrl = cloudAsset(u"n.bin"_s, 10, {});
    // No link and an empty link mean the same: the copy is not ready yet. Both must fail with the
    // same text.
    noUrl.downloadUrl.reset();
    RunningDownload missing(clock, noUrl);
    ASSERT_TRUE(missing.finish());
    EXPECT_EQ(missing.errorText(), u"Exception: 文件尚未缓存完成"_s);
    DeviceMediaAsset empty = noUrl;
    empty.downloadUrl = QString();
    RunningDownload blank(clock, empty);
    ASSERT_TRUE(blank.finish());
    EXPECT_EQ(blank.errorText(), u"Exception: 文件尚未缓存完成"_s);

    files.addFile(u"/store/m.bin"_s, patternFile(10));
    // Static state of the client: while a device is being monitored, downloads are refused. It is
    // cleared as soon as the run has ended, so it does not reach the checks and tests that follow.
    DeviceStorageApi::activeMonitorUid = kLocalDownloadTransferUid;
    RunningDownload monitoring(clock, cloudAsset(u"m.bin"_s, 10, files.url(u"/store/m.bin"_s).toString()));
    ASSERT_TRUE(monitoring.finish());
    DeviceStorageApi::activeMonitorUid.reset();
    EXPECT_EQ(monitoring.errorText(), u"Exception: 正在播放最新视频，请先退出再下载文件"_s);
    // The file was there to be served, so an empty journal shows that the refusal came before any
    // request.
    EXPECT_TRUE(files.journal().isEmpty());
}

// The start position decides whether a resumed body fits the bytes already saved, so anything in
// doubt has to give -1 and not a guess. Extra spaces are accepted; another unit, a capital "B", an
// "=" after the unit, a "*" in place of the range and a number too large for 64 bits are not.
TEST(ContentRangeStartTest, FirstBytePositionOrMinusOne) {
    const std::pair<QByteArray, qint64> rows[] = {
        {"bytes 3000000-4235771/4235772", 3'000'000},
        {"  bytes   0-9/10", 0},
        {"bytes 12-", 12},
        {"bytes */4235772", -1},
        {"bytes=3000000-", -1},
        {"Bytes 5-9/10", -1},
        {"items 5-9/10", -1},
        {"bytes 99999999999999999999999-", -1},
        {"", -1},
    };
    for (const auto &[header, start] : rows)
        EXPECT_EQ(DeviceStorageApi::_contentRangeStart(header), start) << header.toStdString();
}

}  // namespace
