// The transfer of local downloads: a device file from its cloud copy or
// straight from the device over its hotspot, streamed to disk chunk by chunk.
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "platform/file_lock.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSslError>
#include <QUrlQuery>

#include <coroutine>
#include <exception>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kMiB = 1'048'576;
constexpr qint64 kCancelLookMs = 250;
constexpr qint64 kCloudHeadMs = 300'000;
constexpr qint64 kHotspotHeadMs = 15'000;
constexpr qint64 kCloudIdleMs = 30'000;
constexpr qint64 kHotspotIdleMs = 20'000;
constexpr qint64 kErrorBodyMs = 5'000;
constexpr qint64 kHotspotBusyWaitMs = 3'000;
constexpr qint64 kHotspotRetryWaitMs = 1'000;
constexpr int kHotspotMaxRetries = 2;
// What one read hands to the file. The client's read buffer is left
// unlimited: with a limit, the bytes still in the socket when the peer
// closes are lost instead of ending the body. The body is drained at every
// turn of the loop, so it does not pile up.
constexpr qint64 kChunkBytes = 256 * 1024;
// An error page is read for the log only; more than this is not kept.
constexpr qint64 kErrorBodyCap = 64 * 1024;

using Token = std::shared_ptr<DownloadCancelToken>;

bool cancelled(const Token &token) { return token && token->cancelled; }

// Addresses in log lines: never a query (user_token, signed object-storage
// links) nor user info.
QString logUrl(const QUrl &url) {
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

// The expected total of a reply that starts at byte 0: its length when it
// gives one; else the asset's size, unless that is a whole number of MiB (the
// device rounds sizes it does not know exactly to whole MiB).
std::optional<qint64> expectedTotalOf(qint64 contentLength, qint64 totalSize) {
    if (contentLength >= 1) return contentLength;
    if (totalSize >= 1 && totalSize % kMiB != 0) return totalSize;
    return std::nullopt;
}

QString incompleteText(qint64 received, std::optional<qint64> expected, qint64 totalSize) {
    const QVariant total = expected ? QVariant(*expected) : QVariant(trf(u"约 {0}"_s, {totalSize}));
    return trf(u"下载不完整:收到 {0}/{1} 字节,已删除半成品，请重试"_s, {received, total});
}

// The request with the credential rules of every cloud request: the cloud's
// TLS settings for a cloud host; the account's token (header or query) only
// to a configured cloud host over https; a request that carries the header
// follows no redirect, so the token cannot travel on to another origin.
// The device's hotspot never redirects, and its pair code rides in a header
// of its own: a hotspot request follows none either.
QNetworkRequest downloadRequest(const QUrl &address, const QMap<QString, QString> &headers, bool mayRedirect) {
    QUrl url = address;
    const bool cloud = CloudHttp::isCloudUrl(url);
    if (!cloud) {
        QUrlQuery query(url);
        if (query.hasQueryItem(u"user_token"_s)) {
            query.removeAllQueryItems(u"user_token"_s);
            url.setQuery(query);
            appPrint(u"[HTTP] 非云端地址不带 user_token: "_s + url.host());
        }
    }
    QNetworkRequest request = DeviceStorageApi::_request(url, headers);
    if (cloud) {
        request.setSslConfiguration(CloudHttp::sslConfiguration());
    } else if (request.hasRawHeader("Authorization")) {
        request.setRawHeader("Authorization", QByteArray());
    }
    if (!mayRedirect || request.hasRawHeader("Authorization"))
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The bytes on the wire are the bytes of the file: no transparent
    // decompression that would make the length mean something else.
    if (!request.hasRawHeader("Accept-Encoding")) request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

enum class HeadWait { waiting, arrived, timedOut, gaveUp };

// One reply whose head has arrived and whose body is read chunk by chunk.
// Until the head arrives the reply may still fail, time out or be given up
// on; a reply given up on is not aborted: its head, should it come later, is
// dropped unread.
//
// The reply lives as long as this reader. It is not deleted when it finishes:
// its head and body may still be unread then, and a deferred deletion can run
// before the reader's next turn (an event loop that flushes deletions first,
// as a busy machine's timing allows), which would lose a whole small file
// that had already arrived.
class StreamedReply final : public QObject {
public:
    StreamedReply(QNetworkReply *reply, QString where) : _reply(reply), _where(std::move(where)) {
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            noteHead();
            poke();
        });
        connect(reply, &QNetworkReply::readyRead, this, &StreamedReply::poke);
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            for (const QSslError &e : errors) _sslProblems.append(e.errorString());
        });
        connect(reply, &QNetworkReply::finished, this, [this] {
            _finished = true;
            noteHead();
            if (_reply) {
                _error = _reply->error();
                _errorText = _reply->errorString();
            }
            poke();
        });
        connect(reply, &QObject::destroyed, this, [this] {
            _finished = true;
            if (_error == QNetworkReply::NoError && !_headSeen) _error = QNetworkReply::OperationCanceledError;
            poke();
        });
        _deadline.setSingleShot(true);
        connect(&_deadline, &ClockTimer::timeout, this, [this] {
            _deadlineHit = true;
            poke();
        });
        connect(&_look, &ClockTimer::timeout, this, [this] {
            _lookDue = true;
            poke();
        });
    }

    ~StreamedReply() override {
        if (!_reply) return;
        QNetworkReply *reply = _reply;
        QObject::disconnect(reply, nullptr, this, nullptr);
        if (_finished || _headSeen) {
            if (!_finished) reply->abort();
            reply->deleteLater();
            return;
        }
        // Given up on before its head came: drop the head unread when it does,
        // and end the request once its head time-out has passed: a client has
        // only a few connections per host, and requests to a device that no
        // longer answers would hold them all. Nobody reads it any more, so it
        // goes as soon as it ends.
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] { reply->abort(); });
        ClockTimer::singleShot(qMax<qint64>(0, _abortAtMs - AppClock::monotonicMs()), reply, [reply] { reply->abort(); });
    }

    // Waits for the status and headers: at most `timeoutMs`, looking at the
    // token every 250 ms.
    QCoro::Task<> waitHead(qint64 timeoutMs, Token token) {
        // A type of its own at namespace scope: g++ 12 crashes on a local
        // enumeration inside a coroutine once it inlines.
        HeadWait outcome = HeadWait::waiting;
        _deadlineHit = false;
        _lookDue = false;
        _deadline.start(timeoutMs);
        _abortAtMs = AppClock::monotonicMs() + timeoutMs;
        _look.setSingleShot(false);
        _look.start(kCancelLookMs);
        while (outcome == HeadWait::waiting) {
            if (_headSeen || _finished) outcome = HeadWait::arrived;
            else if (_deadlineHit) outcome = HeadWait::timedOut;
            else if (_lookDue && cancelled(token)) outcome = HeadWait::gaveUp;
            else {
                _lookDue = false;
                co_await Wake{this};
            }
        }
        _deadline.stop();
        _look.stop();
        if (outcome == HeadWait::timedOut) {
            // Nothing waits for it any more; its connection is freed for the
            // next request.
            if (_reply) _reply->abort();
            throw CloudTimeoutError(trf(u"请求超时({0} 秒): {1}"_s, {double(timeoutMs) / 1000.0, _where}));
        }
        if (outcome == HeadWait::gaveUp) throw DownloadCancelledException();
        if (!_headSeen) throwTransportFailure();
        // A head whose status is no HTTP status is a broken answer, a failure
        // of the connection like one without a head: never a status of its
        // own that a caller would take for the device's word.
        if (_status < 100 || _status > 599)
            throw CloudTransportError(trf(u"网络请求失败({0}): {1}"_s, {_where, u"invalid HTTP status %1"_s.arg(_status)}));
    }

    // The head as it arrived; known once waitHead() has returned.
    int status() const { return _status; }
    qint64 contentLength() const { return _contentLength; }
    QByteArray rawHeader(const QByteArray &name) const { return _reply ? _reply->rawHeader(name) : QByteArray(); }

    // The next piece of the body, or none at its end. No byte for `idleMs`
    // fails with "download idle timeout"; the token is looked at every
    // 250 ms while waiting, so a stalled body does not hold up a cancel.
    QCoro::Task<std::optional<QByteArray>> nextChunk(qint64 idleMs, Token token) {
        _deadlineHit = false;
        _lookDue = false;
        bool armed = false;
        for (;;) {
            if (_reply && _reply->bytesAvailable() > 0) {
                stopTimers();
                co_return _reply->read(kChunkBytes);
            }
            if (_finished) {
                stopTimers();
                // A peer that closes before the announced length is a short
                // body: the completeness rules say what it means.
                if (_error == QNetworkReply::NoError || _error == QNetworkReply::RemoteHostClosedError)
                    co_return std::nullopt;
                throwTransportFailure();
            }
            if (_deadlineHit) {
                stopTimers();
                throw CloudTimeoutError(u"download idle timeout"_s);
            }
            if (_lookDue && cancelled(token)) {
                stopTimers();
                throw DownloadCancelledException();
            }
            if (!armed) {
                armed = true;
                _deadline.start(idleMs);
                _look.setSingleShot(false);
                _look.start(kCancelLookMs);
            }
            _lookDue = false;
            co_await Wake{this};
        }
    }

    // The body as UTF-8 text, waiting at most `maxMs` (empty text after
    // that); a failure ends it with what had come.
    QCoro::Task<QString> readText(qint64 maxMs) {
        QByteArray body;
        _deadlineHit = false;
        _deadline.start(maxMs);
        for (;;) {
            if (_reply && _reply->bytesAvailable() > 0) {
                const QByteArray piece = _reply->read(kChunkBytes);
                if (body.size() < kErrorBodyCap) body += piece.left(kErrorBodyCap - body.size());
                continue;
            }
            if (_finished) break;
            if (_deadlineHit) {
                _deadline.stop();
                co_return QString();
            }
            co_await Wake{this};
        }
        _deadline.stop();
        co_return QString::fromUtf8(body);
    }

private:
    // Keeps the status and length of the head as it comes, so that they are
    // read from the head itself whatever becomes of the reply afterwards.
    void noteHead() {
        if (!_reply) return;
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;
        _headSeen = true;
        _status = status.toInt();
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        bool ok = false;
        const qint64 n = length.toLongLong(&ok);
        _contentLength = length.isValid() && ok ? n : -1;
    }

    // Suspends the reading coroutine until the next event of the reply or a
    // timer. It resumes from the event loop, never inside the reply's own
    // signal, and never twice for one wait.
    struct Wake {
        StreamedReply *reply;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { reply->_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    void poke() {
        if (!_waiter || _wakePosted) return;
        _wakePosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _wakePosted = false;
                if (std::coroutine_handle<> waiter = std::exchange(_waiter, {})) waiter.resume();
            },
            Qt::QueuedConnection);
    }

    void stopTimers() {
        _deadline.stop();
        _look.stop();
    }

    [[noreturn]] void throwTransportFailure() {
        if (!_sslProblems.isEmpty() || _error == QNetworkReply::SslHandshakeFailedError) {
            const QString detail = _sslProblems.isEmpty() ? _errorText : _sslProblems.join(u"; "_s);
            throw CloudTlsError(trf(u"证书校验失败({0}): {1}"_s, {_where, detail}));
        }
        const QString detail = _errorText.isEmpty() ? u"request cancelled"_s : _errorText;
        throw CloudTransportError(trf(u"网络请求失败({0}): {1}"_s, {_where, detail}));
    }

    QPointer<QNetworkReply> _reply;
    QString _where;
    bool _headSeen = false;
    int _status = 0;
    qint64 _contentLength = -1;
    bool _finished = false;
    QNetworkReply::NetworkError _error = QNetworkReply::NoError;
    QString _errorText;
    QStringList _sslProblems;
    ClockTimer _deadline;
    ClockTimer _look;
    bool _deadlineHit = false;
    bool _lookDue = false;
    std::coroutine_handle<> _waiter;
    bool _wakePosted = false;
    qint64 _abortAtMs = 0;  // monotonic: when a reply given up on is ended
};

// Sends a GET and gives the reply once its head has arrived. The wait is
// limited by `timeoutMs` (a time-out error) and ends at once with
// DownloadCancelledException when the token is found set, looked at every
// 250 ms; the request itself then runs on and its late reply is dropped.
QCoro::Task<std::unique_ptr<StreamedReply>> sendCancellable(QNetworkAccessManager *client, QNetworkRequest request,
                                                            qint64 timeoutMs, Token token) {
    const QString where = request.url().host();
    QNetworkReply *reply = client->get(request);
    // Whatever becomes of this call, the reader ends the reply and lets it go.
    auto streamed = std::make_unique<StreamedReply>(reply, where);
    co_await streamed->waitHead(timeoutMs, std::move(token));
    co_return streamed;
}

// ---- where the bytes go ----

// Where a download writes. Into the downloads folder it writes the file and
// its sidecar under temporary names and renames both into place once both
// are whole, so an earlier copy stays as it was until then. A file the
// caller names is written in place: its caller plays it while it grows.
//
// Every temporary name is locked (FileLock) from before the file exists
// until it no longer has that name, because another running copy of the
// client sweeps the temporaries it finds at its start and skips only locked
// ones. The lock of the body's file is taken in place of creating it and
// kept through the rename into place; it is shared by the copies of the
// target that the steps of one download pass along.
struct DownloadTarget {
    QString output;     // the file the caller gets
    QString writePath;  // where the body goes: `output` or its temporary name
    bool inPlace = false;
    std::shared_ptr<FileLock> partLock;  // of writePath; none when in place
};

QString savePathError(const QString &detail) { return trf(u"无法保存下载文件：{0}"_s, {detail}); }

// Checks a path of the downloads folder before anything is written or
// deleted there.
QString insideDownloadsOrThrow(const QString &path) {
    const std::optional<QString> inside = DeviceStorageApi::_insideDownloads(path);
    if (!inside) {
        appPrint(u"[APP-MEDIA] downloadLocal refused path outside downloads: "_s + path);
        throw HubException(tr(u"下载路径不在下载文件夹内，已拒绝保存"_s));
    }
    return *inside;
}

// Where an earlier sidecar waits while its file is replaced: a temporary
// name, so a start-up sweep removes it should the process stop right there.
QString sidecarAside(const QString &output) {
    // No longer than ".meta.json": names are cut to leave room for that.
    return output + u".mo"_s + QLatin1String(DeviceStorageApi::kDownloadPartSuffix);
}

// A file of the downloads folder, written through its temporary names.
DownloadTarget targetInDownloads(const QString &file) {
    DownloadTarget target;
    target.output = insideDownloadsOrThrow(file);
    target.partLock = std::make_shared<FileLock>();
    // Everything put beside it is checked too: the names only add suffixes,
    // but nothing is written on the strength of that alone.
    target.writePath = insideDownloadsOrThrow(DeviceStorageApi::_downloadPartFile(target.output));
    insideDownloadsOrThrow(DeviceStorageApi::_downloadMetaPartFile(target.output));
    insideDownloadsOrThrow(DeviceStorageApi::localDownloadMetaFile(target.output));
    insideDownloadsOrThrow(sidecarAside(target.output));
    return target;
}

QCoro::Task<DownloadTarget> resolveTarget(DeviceMediaAsset asset, QString uid, std::optional<QString> outputOverride) {
    DownloadTarget target;
    if (outputOverride) {
        target.output = *outputOverride;
        target.writePath = *outputOverride;
        target.inPlace = true;
        co_return target;
    }
    co_return targetInDownloads(DeviceStorageApi::_localDownloadWriteFileFor(uid, asset.fileName, asset.jobId));
}

// Removes what a failed download leaves: the file written in place, or the
// temporaries (an earlier complete copy and its sidecar stay). A temporary
// file that another download holds is not this one's to remove.
void discardTarget(const DownloadTarget &target) {
    if (target.inPlace) {
        if (QFileInfo::exists(target.output)) QFile::remove(target.output);
        return;
    }
    if (target.partLock->held()) QFile::remove(target.writePath);
    FileLock::removeUnlessLocked(DeviceStorageApi::_downloadMetaPartFile(target.output));
    target.partLock->release();
}

bool syncAndClose(QFile &file) {
    bool ok = file.flush();
#ifdef Q_OS_WIN
    ok = _commit(file.handle()) == 0 && ok;
#else
    ok = ::fsync(file.handle()) == 0 && ok;
#endif
    file.close();
    return ok && file.error() == QFileDevice::NoError;
}

void openForWriting(QFile &file, const DownloadTarget &target) {
    if (target.partLock) {
        // Created by taking its lock, so that no moment passes in which it
        // exists unlocked for another copy's sweep to take.
        *target.partLock = FileLock::lockCreating(target.writePath);
        if (target.partLock->state() == FileLock::State::busy)
            throw HubException(tr(u"这个文件正在由另一个运行中的本程序下载，请等它完成后再试"_s));
        if (!target.partLock->held()) throw DownloadSaveError(savePathError(target.partLock->errorText()));
    }
    file.setFileName(target.writePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw DownloadSaveError(savePathError(file.errorString()));
}

void writeChunk(QFile &file, const QByteArray &chunk) {
    if (file.write(chunk) != chunk.size()) throw DownloadSaveError(savePathError(file.errorString()));
}

void finishFile(QFile &file) {
    if (!syncAndClose(file)) throw DownloadSaveError(savePathError(file.errorString()));
}

// Renames in one step, replacing `to`.
bool replaceFile(const QString &from, const QString &to) {
    std::error_code ec;
    std::filesystem::rename(QFileInfo(from).filesystemFilePath(), QFileInfo(to).filesystemFilePath(), ec);
    return !ec;
}

// Puts a whole download into the downloads folder. The earlier sidecar is
// moved aside before the file replaces the earlier file, and the new sidecar
// follows it: whatever moment the process stops at, a file there never has a
// sidecar that describes another file (at worst, for that moment, none). A
// failed step puts the earlier pair back where the earlier file is still
// there; the temporaries go either way.
void commitTarget(const DownloadTarget &target, const std::optional<OrderedJson> &meta) {
    const QString sidecar = DeviceStorageApi::localDownloadMetaFile(target.output);
    const QString aside = sidecarAside(target.output);
    bool movedAside = false;
    // Locked before it is renamed to a temporary name and until it is back
    // or removed; the lock moves with the file.
    FileLock asideLock;
    // Without a new sidecar the earlier one stays where it is.
    if (meta && QFileInfo::exists(sidecar)) {
        asideLock = FileLock::lockExisting(sidecar);
        if (!asideLock.held() || !replaceFile(sidecar, aside))
            throw DownloadSaveError(trf(u"无法写入下载记录：{0}"_s, {sidecar}));
        movedAside = true;
    }
    try {
        DeviceStorageApi::_commitDownload(target.writePath, target.output, meta);
    } catch (...) {
        if (movedAside) {
            // Still the earlier file: its sidecar goes back. Gone: so is it.
            if (QFileInfo::exists(target.output)) replaceFile(aside, sidecar);
            else QFile::remove(aside);
        }
        throw;
    }
    if (movedAside) QFile::remove(aside);
}

// After the body: the sidecar and the commit into the downloads folder, or
// the sidecar beside a caller's own file.
QCoro::Task<> completeTarget(DownloadTarget target, bool withMeta, DeviceMediaAsset asset, QString uid) {
    if (target.inPlace) {
        if (withMeta) co_await DeviceStorageApi::_writeDownloadMeta(target.output, asset, uid);
        co_return;
    }
    std::optional<OrderedJson> meta;
    if (withMeta) meta = DeviceStorageApi::_downloadMetaJson(asset, uid);
    commitTarget(target, meta);
    // Its temporary name is gone: the lock has nothing left to keep.
    target.partLock->release();
}

// ---- the hotspot ----

// By default the hotspot counts as still there while its probe names a
// device.
QCoro::Task<bool> defaultHotspotStillReachable() {
    const std::optional<QString> uid = co_await LocalDeviceLink::probe();
    co_return uid && !uid->trimmed().isEmpty();
}

// Failures after which a hotspot download asks for the missing tail.
bool allowsResumption(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const HotspotBusy &) {
        return true;
    } catch (const HotspotTruncated &) {
        return true;
    } catch (const CloudTransportError &) {
        return true;  // connection, client and protocol failures
    } catch (const CloudTimeoutError &) {
        return true;  // no head in time, or an idle body
    } catch (...) {
        return false;
    }
}

template <typename E>
bool isA(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

QCoro::Task<QString> downloadFromHotspot(DeviceMediaAsset asset, DownloadTarget target, QUrl address, Token cancel,
                                         QMap<QString, QString> extraHeaders, DownloadProgress onProgress,
                                         QString uid) {
    qint64 received = 0;
    int retries = 0;
    std::optional<qint64> expected;
    QFile file;
    std::exception_ptr failure;

    try {
        for (;;) {
            std::exception_ptr tryFailure;
            try {
                const bool resuming = received > 0;
                QNetworkRequest request = downloadRequest(address, extraHeaders, false);
                if (resuming) request.setRawHeader("Range", "bytes=" + QByteArray::number(received) + '-');
                std::unique_ptr<StreamedReply> reply =
                    co_await sendCancellable(LocalDeviceLink::client(), request, kHotspotHeadMs, cancel);
                const int status = reply->status();
                const qint64 length = reply->contentLength();
                QString line = u"[APP-MEDIA] downloadLocal response job=%1 status=%2 bytes=%3"_s.arg(
                    asset.jobId, QString::number(status), QString::number(length));
                if (resuming) line += u" resume_from="_s + QString::number(received);
                appPrint(line);

                const bool success = status >= 200 && status <= 299;
                if (resuming && success) {
                    const QByteArray range = reply->rawHeader("Content-Range");
                    if (status != 206 || DeviceStorageApi::_contentRangeStart(range) != received) {
                        // Not the tail that was asked for: nothing of it may be
                        // appended. The reply is closed unread.
                        reply.reset();
                        appPrint(u"[APP-MEDIA] downloadLocal resume refused job=%1 status=%2 range=%3 want_from=%4"_s
                                     .arg(asset.jobId, QString::number(status), QString::fromLatin1(range),
                                          QString::number(received)));
                        throw DownloadHttpException(status, u"resume refused"_s);
                    }
                }
                if (!success) {
                    const QString body = co_await reply->readText(kErrorBodyMs);
                    appPrint(u"[APP-MEDIA] downloadLocal failed job=%1 status=%2 body=%3"_s.arg(
                        asset.jobId, QString::number(status), body));
                    if (resuming && status == 503) throw HotspotBusy();
                    throw DownloadHttpException(status, body);
                }
                if (!resuming) expected = expectedTotalOf(length, asset.totalSize);
                if (!file.isOpen()) openForWriting(file, target);

                for (;;) {
                    const std::optional<QByteArray> chunk = co_await reply->nextChunk(kHotspotIdleMs, cancel);
                    if (!chunk) break;
                    if (cancelled(cancel)) throw DownloadCancelledException();
                    writeChunk(file, *chunk);
                    received += chunk->size();
                    if (onProgress) onProgress(received, expected);
                }
                const bool complete =
                    received > 0 && (expected ? received >= *expected
                                              : (asset.totalSize <= kMiB || received >= asset.totalSize - kMiB));
                if (complete) break;
                throw HotspotTruncated(received, expected.value_or(asset.totalSize));
            } catch (...) {
                tryFailure = std::current_exception();
            }

            if (isA<DownloadCancelledException>(tryFailure) || isA<DownloadHttpException>(tryFailure))
                std::rethrow_exception(tryFailure);
            if (received == 0 || retries >= kHotspotMaxRetries) std::rethrow_exception(tryFailure);
            if (!allowsResumption(tryFailure)) std::rethrow_exception(tryFailure);

            QString line = u"[APP-MEDIA] downloadLocal 中途断了(%1),已收 %2"_s.arg(errorMessage(tryFailure),
                                                                                 QString::number(received));
            if (expected) line += u'/' + QString::number(*expected);
            line += u",确认热点还在再续传 %1/%2"_s.arg(QString::number(retries + 1), QString::number(kHotspotMaxRetries));
            appPrint(line);

            co_await AppClock::sleep(isA<HotspotBusy>(tryFailure) ? kHotspotBusyWaitMs : kHotspotRetryWaitMs);
            if (cancelled(cancel)) throw DownloadCancelledException();
            const auto stillReachable = DeviceStorageApi::hotspotStillReachable
                                            ? DeviceStorageApi::hotspotStillReachable
                                            : std::function<QCoro::Task<bool>()>(defaultHotspotStillReachable);
            const bool reachable = co_await stillReachable();
            if (!reachable) std::rethrow_exception(tryFailure);
            ++retries;
        }

        finishFile(file);
        if (expected && received != *expected) throw HubException(incompleteText(received, expected, asset.totalSize));
        co_await completeTarget(target, true, asset, uid);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (file.isOpen()) file.close();
        discardTarget(target);
        appPrint(u"[APP-MEDIA] downloadLocal aborted job=%1 error=%2"_s.arg(asset.jobId, errorMessage(failure)));
        std::rethrow_exception(failure);
    }
    QString saved = u"[APP-MEDIA] downloadLocal saved job=%1 file=%2"_s.arg(asset.jobId, target.output);
    if (retries > 0) saved += u" (续传 %1 次)"_s.arg(QString::number(retries));
    appPrint(saved);
    co_return target.output;
}

}  // namespace

qint64 DeviceStorageApi::_contentRangeStart(const QByteArray &header) {
    static const QRegularExpression pattern(u"^\\s*bytes\\s+(\\d+)-"_s);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch()) return -1;
    bool ok = false;
    const qint64 start = match.captured(1).toLongLong(&ok);
    return ok ? start : -1;
}

QCoro::Task<QString> DeviceStorageApi::downloadMediaToLocal(DeviceMediaAsset asset,
                                                            std::shared_ptr<DownloadCancelToken> cancel,
                                                            DownloadProgress onProgress, QString uid,
                                                            LocalDownloadOptions options) {
    if (const std::optional<QString> blocked = blockIfMonitoring()) throw HubException(*blocked);
    if (!asset.downloadUrl || asset.downloadUrl->isEmpty()) throw HubException(tr(u"文件尚未缓存完成"_s));
    if (!cancel) cancel = std::make_shared<DownloadCancelToken>();

    const DownloadTarget target = co_await resolveTarget(asset, uid, options.outputOverride);
    const QUrl address = absoluteUri(*asset.downloadUrl);
    appPrint(u"[APP-MEDIA] downloadLocal start job=%1 path=%2 url=%3 output=%4"_s.arg(asset.jobId, asset.path,
                                                                                       logUrl(address), target.output));

    if (asset.storageBackend == u"local"_s)
        co_return co_await downloadFromHotspot(asset, target, address, cancel, options.extraHeaders, onProgress, uid);

    // ---- the cloud copy ----
    QMap<QString, QString> headers = _authHeaders(false);
    for (auto it = options.extraHeaders.cbegin(); it != options.extraHeaders.cend(); ++it)
        headers.insert(it.key(), it.value());
    std::unique_ptr<StreamedReply> reply =
        co_await sendCancellable(_client(), downloadRequest(address, headers, true), kCloudHeadMs, cancel);
    const int status = reply->status();
    const qint64 length = reply->contentLength();
    appPrint(u"[APP-MEDIA] downloadLocal response job=%1 status=%2 bytes=%3"_s.arg(asset.jobId, QString::number(status),
                                                                                   QString::number(length)));
    if (status < 200 || status > 299) {
        const QString body = co_await reply->readText(kErrorBodyMs);
        appPrint(u"[APP-MEDIA] downloadLocal failed job=%1 status=%2 body=%3"_s.arg(asset.jobId, QString::number(status),
                                                                                body));
        throw DownloadHttpException(status, body);
    }

    QFile file;
    std::exception_ptr failure;
    try {
        openForWriting(file, target);
        const std::optional<qint64> expected = expectedTotalOf(length, asset.totalSize);
        qint64 received = 0;
        for (;;) {
            const std::optional<QByteArray> chunk = co_await reply->nextChunk(kCloudIdleMs, cancel);
            if (!chunk) break;
            if (cancelled(cancel)) throw DownloadCancelledException();
            writeChunk(file, *chunk);
            received += chunk->size();
            if (onProgress) onProgress(received, expected);
        }
        reply.reset();
        finishFile(file);
        const bool complete = expected ? received == *expected
                                       : !(received == 0 ||
                                           (asset.totalSize > kMiB && received < asset.totalSize - kMiB));
        if (!complete) throw HubException(incompleteText(received, expected, asset.totalSize));
        co_await completeTarget(target, options.writeMeta, asset, uid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (file.isOpen()) file.close();
        discardTarget(target);
        appPrint(u"[APP-MEDIA] downloadLocal aborted job=%1 error=%2"_s.arg(asset.jobId, errorMessage(failure)));
        std::rethrow_exception(failure);
    }
    appPrint(u"[APP-MEDIA] downloadLocal saved job=%1 file=%2"_s.arg(asset.jobId, target.output));
    co_return target.output;
}


void DeviceStorageApi::_commitDownloadBytes(const QString &file, const QByteArray &bytes, const DeviceMediaAsset &asset,
                                            const QString &uid, const std::optional<QString> &via) {
    const DownloadTarget target = targetInDownloads(file);
    QFile out;
    try {
        openForWriting(out, target);
        writeChunk(out, bytes);
        finishFile(out);
        commitTarget(target, _downloadMetaJson(asset, uid, via));
        target.partLock->release();
    } catch (...) {
        if (out.isOpen()) out.close();
        discardTarget(target);
        throw;
    }
}
