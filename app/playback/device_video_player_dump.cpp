// The player screen as the stream dump check: no player; the clip URL is
// fetched into a file of the temporary folder, byte for byte, while MPEG-TS
// packets are counted by PID, so one can tell whether a connection carries
// real video at all and hand the file to a decoder.

#include "playback/device_video_player_page_state.h"

#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/l10n.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <cmath>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

// A transport stream is a row of packets of this size, each beginning with the sync byte.
constexpr qsizetype kTsPacket = 188;
constexpr char kTsSync = 0x47;
// The highest 13-bit PID, reserved by the standard for stuffing packets that carry no content.
constexpr int kNullPid = 0x1FFF;
// One day, 86,400,000 ms.
constexpr qint64 kDumpKeepMs = 24LL * 3600 * 1000;

// Must accept what _dumpFileName() produces, or sweepOldDumps() would leave the dumps lying.
const QRegularExpression &dumpNamePattern() {
    static const QRegularExpression pattern(u"^monitor_dump_[0-9]+\\.(flv|ts)$"_s);
    return pattern;
}

// Whether `path` names a regular file of this user, looked at without
// following a link; its modification time in ms since the epoch.
bool ownRegularFile(const QString &path, qint64 *modifiedMs) {
#ifdef Q_OS_UNIX
    struct stat st {};
    // lstat looks at the entry itself, so a link is seen as a link and refused by the next test.
    // `modifiedMs` is written only when the result is true.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return false;
    *modifiedMs = qint64(st.st_mtime) * 1000;
    return true;
#else
    // The temporary folder is the user's own here; a link or junction is
    // still never followed.
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction() || !info.isFile()) return false;
    *modifiedMs = info.lastModified().toMSecsSinceEpoch();
    return true;
#endif
}

}  // namespace

// Looks at the path alone, so a query does not disturb it: "/live/a.FLV?x=1" counts as FLV.
bool DeviceVideoPlayerPageState::_isCdnFlvUri(const QUrl &uri) { return uri.path().toLower().endsWith(u".flv"_s); }

// 1234 gives "monitor_dump_1234.ts", or ".flv" for an FLV address. The digits are the wall clock
// in milliseconds, which keeps names of different starts apart.
QString DeviceVideoPlayerPageState::_dumpFileName(qint64 wallMs, bool flv) {
    return u"monitor_dump_"_s + QString::number(wallMs) + (flv ? u".flv"_s : u".ts"_s);
}

// Stores the source text and its arguments apart; _dumpStatus() puts them together at each call,
// so the text is translated when it is drawn and not when the state changed.
void DeviceVideoPlayerPageState::_setDumpStatus(const QString &source, const QVariantList &args) {
    _dumpStatusSource = source;
    _dumpStatusArgs = args;
}

QString DeviceVideoPlayerPageState::_dumpStatus() const { return trf(_dumpStatusSource, _dumpStatusArgs); }

// Steps at 1024 and 1048576: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.00 MB".
QString DeviceVideoPlayerPageState::_fmtBytes(qint64 count) {
    if (count > 1048575) return QString::number(double(count) / 1048576.0, 'f', 2) + u" MB"_s;
    if (count < 1024) return QString::number(count) + u" B"_s;
    return QString::number(double(count) / 1024.0, 'f', 1) + u" KB"_s;
}

void DeviceVideoPlayerPageState::_startVerifyDump(const QUrl &url) {
    // 1. The file: a new one, the owner's only. Dumps hold private car video
    // and stay after the screen closes, in a temporary folder other users
    // share: a name taken already (a file, or a link planted there) fails the
    // start rather than being written through.
    const QString dir = AppPaths::tempDir();
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        _failDumpStart(u"temporary folder unavailable: "_s + QDir::toNativeSeparators(dir));
        return;
    }
    const QString path = QDir::toNativeSeparators(dir + u'/' + _dumpFileName(AppClock::nowMs(), _isCdnFlvUri(url)));
    // Set before the file is opened, so that the log line of a failed start can name it.
    _dumpPath = path;
    auto *file = new QFile(path, this);
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // The text has to be taken before the file object is deleted.
        const QString failure = file->errorString() + u": "_s + path;
        delete file;
        _failDumpStart(failure);
        return;
    }
    // 2.
    _dumpSink = file;
    // The monotonic clock, unlike the one in the file name, so that setting the system time does
    // not distort duration and rate.
    _dumpStartedAt = AppClock::monotonicMs();
    // 3.
    _dumpClient = new QNetworkAccessManager(this);
    _setDumpStatus(trMark(u"连接中…"_s));
    if (_alive()) _redraw();
    // 4. A plain GET; a cloud host is trusted through the cloud's CA bundle
    // as every cloud request is.
    QNetworkRequest request(url);
    if (CloudHttp::isCloudUrl(url)) request.setSslConfiguration(CloudHttp::sslConfiguration());
    QNetworkReply *reply = _dumpClient->get(request);
    _dumpSub = reply;
    // The head is looked for from all three handlers; _onDumpHead() acts on the first usable
    // answer and ignores later calls.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { _onDumpHead(); });
    connect(reply, &QNetworkReply::readyRead, this, [this] { _onDumpData(); });
    connect(reply, &QNetworkReply::finished, this, [this] { _onDumpEnd(); });
}

// Serves failures before the request exists as well as a request that ended without an answer, so
// each part is released only if it is there.
void DeviceVideoPlayerPageState::_failDumpStart(const QString &failure) {
    appPrint(u"[VERIFY] start failed path="_s + _dumpPath.value_or(u"-"_s) + u" err="_s + failure);
    _closeDumpSink();
    if (_dumpSub) {
        QNetworkReply *reply = _dumpSub;
        _dumpSub = nullptr;
        // Disconnected before abort(), which emits finished() at once and would lead back into
        // _onDumpEnd().
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    if (_alive()) {
        _setDumpStatus(trMark(u"启动失败: {0}"_s), {verbatim(failure)});
        _redraw();
    }
}

// Takes the status once and decides between receiving and refusal. `atEnd` says that the reply is
// over: a redirect status still standing then is the final answer and, being outside 200 to 299,
// counts as a refusal.
void DeviceVideoPlayerPageState::_onDumpHead(bool atEnd) {
    QNetworkReply *reply = _dumpSub;
    if (_dumpHeadSeen || !reply) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status line has arrived yet; a later signal tries again.
    if (!status.isValid()) return;
    // A redirect that is being followed is not the answer yet.
    const int code = status.toInt();
    if (!atEnd && code >= 300 && code < 400 && reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
        return;
    _dumpHeadSeen = true;
    _dumpStatusCode = status.toInt();
    const QByteArray contentType = reply->rawHeader("content-type");
    // 5.
    appPrint(u"[VERIFY] open path="_s + _dumpPath.value_or(QString()) + u" status="_s +
             QString::number(_dumpStatusCode) + u" contentType="_s +
             (contentType.isEmpty() ? u"-"_s : QString::fromLatin1(contentType)));
    if (!_alive()) return;  // teardown releases the rest
    // 6. A refusal: its body is read whole when the reply ends.
    if (_dumpStatusCode < 200 || _dumpStatusCode > 299) {
        // From here _onDumpData() leaves the body unread in the reply, where _onDumpEnd() collects
        // it for the message.
        _dumpRefused = true;
        return;
    }
    // 7.
    _setDumpStatus(trMark(u"接收中 (HTTP {0})"_s), {_dumpStatusCode});
    // Data arriving does not redraw by itself; this tick shows the new counts twice a second,
    // however many chunks come in.
    _dumpTick = new ClockTimer(this);
    _dumpTick->setInterval(500);
    connect(_dumpTick, &ClockTimer::timeout, this, [this] {
        if (_alive()) _redraw();
    });
    _dumpTick->start();
    _redraw();
}

void DeviceVideoPlayerPageState::_onDumpData() {
    QNetworkReply *reply = _dumpSub;
    if (!reply) return;
    // Data may be signalled before the head has been taken, and without the status it is unknown
    // whether these bytes are video or an error text.
    if (!_dumpHeadSeen) _onDumpHead();
    if (!_dumpHeadSeen || _dumpRefused || _disposed) return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty()) return;
    // Still 0 for the first chunk only, so this has to stand before the sum is raised.
    if (_dumpBytes == 0) {
        QStringList hex;
        for (qsizetype i = 0; i < qMin<qsizetype>(16, chunk.size()); ++i)
            hex << u"%1"_s.arg(uint(quint8(chunk.at(i))), 2, 16, QLatin1Char('0'));
        _firstBytesHex = hex.join(u' ');
    }
    _dumpBytes += chunk.size();
    if (_dumpSink) _dumpSink->write(chunk);
    // Counting works on the received chunk and does not read the file back.
    _feedTs(chunk);
}

// Ends in one of three ways: no answer at all, a refusal with its body as the message, or the end
// of a stream, which may itself be an error. `_dumpFinished` is set in the last two and later
// appears in the log line of _releaseDump().
void DeviceVideoPlayerPageState::_onDumpEnd() {
    QNetworkReply *reply = _dumpSub;
    if (!reply) return;
    if (!_dumpHeadSeen) _onDumpHead(true);
    if (!_dumpHeadSeen) {
        // No answer at all: the request itself failed.
        _failDumpStart(reply->errorString());
        return;
    }
    const QString path = _dumpPath.value_or(QString());
    if (_dumpRefused) {
        const QString body = QString::fromUtf8(reply->readAll()).trimmed();
        _dumpSub = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
        _dumpFinished = true;
        _closeDumpSink();
        _dumpClient->deleteLater();
        _dumpClient = nullptr;
        if (_alive()) {
            _setDumpStatus(trMark(u"连接被拒绝 (HTTP {0}) {1}"_s), {_dumpStatusCode, verbatim(body)});
            _redraw();
        }
        return;
    }
    // Fetches what is still in the reply. It needs `_dumpSub` and the open sink, so it must come
    // before both are given up.
    _onDumpData();
    _dumpSub = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    // Deletion waits for the event loop, so error() and errorString() may still be read below.
    reply->deleteLater();
    _dumpFinished = true;
    _closeDumpSink();
    if (reply->error() == QNetworkReply::NoError) {
        appPrint(u"[VERIFY] done path="_s + path + u" bytes="_s + QString::number(_dumpBytes) + u" tsTotal="_s +
                 QString::number(_tsTotal) + u" tsNull="_s + QString::number(_tsNull) + u" pids="_s + _pidCountsText());
        if (_alive()) {
            _setDumpStatus(trMark(u"流已结束 (EOF)"_s));
            _redraw();
        }
    } else {
        const QString error = reply->errorString();
        appPrint(u"[VERIFY] error path="_s + path + u" bytes="_s + QString::number(_dumpBytes) + u" err="_s + error);
        if (_alive()) {
            _setDumpStatus(trMark(u"出错: {0}"_s), {verbatim(error)});
            _redraw();
        }
    }
}

void DeviceVideoPlayerPageState::_closeDumpSink() {
    QFile *sink = _dumpSink;
    // Cleared first, so a second call finds nothing; the several ways to the end can all call
    // this.
    _dumpSink = nullptr;
    if (!sink) return;
    sink->close();
    delete sink;
}

// Cuts the stream into packets however the chunks fall. `_tsBuffer` and `_tsSynced` carry over
// between calls: a first chunk of 400 bytes with packets from its start gives two packets and
// leaves 24 bytes, and the next 164 bytes complete the third.
void DeviceVideoPlayerPageState::_feedTs(const QByteArray &bytes) {
    _tsBuffer.append(bytes);
    const qsizetype length = _tsBuffer.size();
    const char *data = _tsBuffer.constData();
    qsizetype p = 0;
    for (;;) {
        if (!_tsSynced) {
            const qsizetype found = _tsBuffer.indexOf(kTsSync, p);
            if (found < 0) {
                // No sync byte anywhere: the whole rest is dropped, so the buffer cannot grow on
                // data that is no transport stream.
                p = length;
                break;
            }
            p = found;
            _tsSynced = true;
        }
        // An incomplete packet stays in the buffer, with the sync kept, until more data comes.
        if (length - p < kTsPacket) break;
        if (data[p] != kTsSync) {
            // The byte after a packet is not a sync byte, so the packet grid is lost; the search
            // starts again one byte further on.
            _tsSynced = false;
            ++p;
            continue;
        }
        ++_tsTotal;
        // The PID is the low 5 bits of the second byte and all of the third: 41 00 gives 1 * 256 +
        // 0 = 256, and 1F FF gives the null PID. The mask removes three flag bits.
        const int pid = (quint8(data[p + 1]) & 0x1F) * 256 + quint8(data[p + 2]);
        if (pid == kNullPid) ++_tsNull;
        else ++_pidCounts[pid];
        p += kTsPacket;
    }
    // Removed once after the loop, because `data` points into the buffer while packets are read.
    _tsBuffer.remove(0, qMin(p, length));
}

QString DeviceVideoPlayerPageState::_pidCountsText() const {
    QStringList parts;
    for (auto it = _pidCounts.cbegin(); it != _pidCounts.cend(); ++it)
        parts << QString::number(it.key()) + u": "_s + QString::number(it.value());
    return u'{' + parts.join(u", "_s) + u'}';
}

// Builds the screen's text anew from the counters at each call. The last line is the verdict: a
// warning when packets came but all were null, waiting when there were none, and otherwise the
// good news. With 500 packets of which 500 are null, the warning appears; with 499 null, one real
// packet is enough for the good line.
QList<DeviceVideoPlayerPageState::DumpLine> DeviceVideoPlayerPageState::_dumpLines() const {
    const qint64 elapsedMs = _dumpStartedAt ? AppClock::monotonicMs() - *_dumpStartedAt : 0;
    const double seconds = double(elapsedMs) / 1000.0;
    // The average since the start, not the current speed; the test avoids dividing by zero before
    // any time has passed.
    const double rate = seconds > 0 ? double(_dumpBytes) / seconds : 0.0;
    QStringList pids;
    for (auto it = _pidCounts.cbegin(); it != _pidCounts.cend(); ++it)
        pids << u"0x"_s + QString::number(it.key(), 16).rightJustified(4, u'0') + u"×"_s + QString::number(it.value());
    QList<DumpLine> lines;
    lines.append({::tr(u"数据抓包验证（不播放，只存盘+统计）"_s), DumpLineKind::heading});
    lines.append({trf(u"状态: {0}"_s, {verbatim(_dumpStatus())}), DumpLineKind::plain});
    lines.append({trf(u"文件: {0}"_s, {verbatim(_dumpPath.value_or(u"-"_s))}), DumpLineKind::plain});
    lines.append({trf(u"已接收: {0}   速率: {1}/s   用时: {2}s"_s,
                      {verbatim(_fmtBytes(_dumpBytes)), verbatim(_fmtBytes(qint64(std::llround(rate)))),
                       verbatim(QString::number(seconds, 'f', 1))}),
                  DumpLineKind::plain});
    lines.append({trf(u"TS 包: 总={0}  空包(null)={1}  真实={2}"_s, {_tsTotal, _tsNull, _tsTotal - _tsNull}),
                  DumpLineKind::plain});
    lines.append({trf(u"各 PID 计数:\n{0}"_s, {verbatim(pids.isEmpty() ? ::tr(u"(暂无非空包)"_s) : pids.join(u"   "_s))}),
                  DumpLineKind::plain});
    lines.append({trf(u"首 16 字节: {0}"_s, {verbatim(_firstBytesHex)}), DumpLineKind::plain});
    if (_tsTotal == _tsNull && _tsTotal > 0)
        lines.append({::tr(u"⚠ 只收到空包(null)，没有真实视频 PID → 这条连接上没有真实视频数据，不是解码端的问题。"_s),
                      DumpLineKind::warning});
    else if (_tsTotal - _tsNull < 1)
        lines.append({::tr(u"等待数据…"_s), DumpLineKind::good});
    else
        lines.append({::tr(u"✓ 收到真实 PID 数据。把上面的文件拖进 VLC / 用 ffprobe 看能否解码，即可判断字节是否正确。"_s),
                      DumpLineKind::good});
    return lines;
}

// Deletes dumps whose last change is more than a day ago and returns how many went. The age comes
// from the file's modification time and not from the number in its name.
int DeviceVideoPlayerPageState::sweepOldDumps() {
    const QString dir = AppPaths::tempDir();
    if (dir.isEmpty()) return 0;
    const qint64 cutoff = AppClock::nowMs() - kDumpKeepMs;
    int removed = 0;
    // Names only: the entries are examined one by one, never through a link.
    const QStringList names = QDir(dir).entryList({u"monitor_dump_*"_s}, QDir::Files | QDir::System | QDir::Hidden);
    for (const QString &name : names) {
        // The wildcard above is wider than the names made here; this drops entries such as
        // "monitor_dump_old.ts".
        if (!dumpNamePattern().match(name).hasMatch()) continue;
        const QString path = dir + u'/' + name;
        qint64 modified = 0;
        // A file changed exactly at the cutoff is kept.
        if (!ownRegularFile(path, &modified) || modified >= cutoff) continue;
        // Removing a name never touches what a link would point to.
        if (QFile::remove(path)) ++removed;
        else appPrint(u"[VERIFY] old dump not removed: "_s + QDir::toNativeSeparators(path));
    }
    if (removed > 0) appPrint(u"[VERIFY] old dumps removed n="_s + QString::number(removed));
    return removed;
}

// Gives up whatever a dump still holds, in whatever state it is. Each pointer is cleared as it
// goes, so parts already released by _onDumpEnd() are skipped.
void DeviceVideoPlayerPageState::_releaseDump() {
    if (_dumpTick) {
        _dumpTick->stop();
        _dumpTick->deleteLater();
        _dumpTick = nullptr;
    }
    if (QNetworkReply *reply = _dumpSub) {
        // The reply is detached before it is aborted, so no handler runs while the rest is being
        // taken down.
        _dumpSub = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    _closeDumpSink();
    if (_dumpClient) {
        // Its replies have ended above; it goes once the loop lets it.
        _dumpClient->deleteLater();
        _dumpClient = nullptr;
    }
    // The start time is set only after the file was opened, so a start that failed before that
    // writes no such line.
    if (_dumpPath && _dumpStartedAt)
        appPrint(u"[VERIFY] dispose path="_s + *_dumpPath + u" bytes="_s + QString::number(_dumpBytes) + u" tsTotal="_s +
                 QString::number(_tsTotal) + u" tsNull="_s + QString::number(_tsNull) + u" pids="_s + _pidCountsText() +
                 u" finished="_s + (_dumpFinished ? u"true"_s : u"false"_s));
}
