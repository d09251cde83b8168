#include "stream/cloud_h264_playback.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/l10n.h"
#include "platform/file_lock.h"
#include "stream/h264_flv_streamer.h"
#include "stream/loopback_stream_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <qcoro/qcorosignal.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

void logLine(const QString &text) { appPrint(u"[CLOUD-H264] "_s + text); }

// In each playback's folder: the file whose lock says the folder is in use.
// Every running copy of the client shares the temporary root, and a copy's
// start clears only the folders nobody holds: a copy that ended (without
// teardown, or killed) leaves folders whose lock went with it.
constexpr QLatin1String kOwnerFile(".owner");
constexpr int kFolderAttempts = 5;

QString ownerFile(const QString &folder) { return folder + u'/' + kOwnerFile; }

// A request that cannot go on: the player went away, or the file could not
// be read.
class StreamBroken : public AppException {
public:
    using AppException::AppException;
};

// Resumes one waiting coroutine once: at the first wake(), or when `ms` have
// passed on the application clock.
class OneWait : public QObject {
    Q_OBJECT
public:
    explicit OneWait(qint64 ms) {
        _timer.setSingleShot(true);
        connect(&_timer, &ClockTimer::timeout, this, &OneWait::wake);
        _timer.start(ms);
    }
    void wake() {
        if (_woken) return;
        _woken = true;
        _timer.stop();
        emit done();
    }

signals:
    void done();

private:
    ClockTimer _timer;
    bool _woken = false;
};

// A download function that throws before it has a task fails like one whose
// task does.
QCoro::Task<QString> callDownload(CloudH264Download download, DeviceMediaAsset asset,
                                  std::shared_ptr<DownloadCancelToken> cancel, CloudH264Progress onProgress,
                                  QString uid, QString output) {
    QCoro::Task<QString> task =
        download(std::move(asset), std::move(cancel), std::move(onProgress), std::move(uid), std::move(output));
    co_return co_await std::move(task);
}

bool connected(const QPointer<QTcpSocket> &socket) {
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

QByteArray readPiece(const QString &path, qint64 offset, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StreamBroken(u"read "_s + file.errorString());
    QByteArray bytes;
    bool ok = file.seek(offset);
    if (ok) {
        bytes = file.read(size);
        ok = file.error() == QFileDevice::NoError;
    }
    const QString error = file.errorString();
    file.close();
    if (!ok) throw StreamBroken(u"read "_s + error);
    return bytes;
}

void writeChunk(const QPointer<QTcpSocket> &socket, const QByteArray &bytes) {
    if (!connected(socket)) throw StreamBroken(u"connection closed by the player"_s);
    const QByteArray framed = LoopbackStreamServer::chunkSizeLine(bytes.size()) + bytes + LoopbackStreamServer::crlf();
    if (socket->write(framed) != framed.size()) throw StreamBroken(u"write "_s + socket->errorString());
}

QString randomFolderName() {
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    return QString::number(a, 16).rightJustified(16, u'0') + QString::number(b, 16).rightJustified(16, u'0');
}

// Removes a playback folder whose owner file `held` holds: its contents
// first, the owner file last and the folder only once the lock is given up.
// Whoever locks the owner file next either finds the folder gone or makes a
// new owner file in it, which keeps the folder (it is no longer empty) and
// makes that one its owner. Returns false when something stayed.
bool removeHeldFolder(const QString &folder, FileLock &held) {
    bool whole = true;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() == kOwnerFile) continue;
        const bool link = entry.isSymLink() || entry.isJunction();
        if (!link && entry.isDir())
            whole = QDir(entry.absoluteFilePath()).removeRecursively() && whole;
        else
            whole = QFile::remove(entry.absoluteFilePath()) && whole;
    }
    whole = QFile::remove(ownerFile(folder)) && whole;
    held.release();
    return QDir().rmdir(folder) && whole;
}

// What earlier runs and copies that have ended left (the program ends
// without teardown): everything in the root but the folders whose owner file
// is locked, by a running playback of this copy or of another. Links are
// removed, never followed. Failures are left for a later start.
void clearLeftovers(const QString &root) {
    const QFileInfoList entries =
        QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const bool link = entry.isSymLink() || entry.isJunction();
        if (link || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
            continue;
        }
        const QString folder = entry.absoluteFilePath();
        // A running playback holds its lock for as long as it plays; asking
        // first costs nothing, taking a held lock waits a little.
        if (FileLock::isLocked(ownerFile(folder))) continue;
        // Held while the folder goes, so that its owner, should it be
        // starting just now, cannot take it meanwhile and tries another name.
        FileLock claim = FileLock::lockCreating(ownerFile(folder));
        if (!claim.held()) continue;
        removeHeldFolder(folder, claim);
    }
}

}  // namespace

// Fired once to wake every request that waits for more of the file. Not a
// child of the playback: a playback destroyed meanwhile still wakes its
// requests, which then find it gone.
class CloudH264Playback::Waker : public QObject {
    Q_OBJECT
signals:
    void fired();
};

CloudH264Playback::CloudH264Playback(DeviceMediaAsset asset, std::optional<double> durationSeconds, QString uid)
    : _asset(std::move(asset)), _uid(std::move(uid)), _durationSeconds(durationSeconds) {}

CloudH264Playback::~CloudH264Playback() {
    if (!_stopped) {
        _stopped = true;
        _cancelToken->cancelled = true;
    }
    _kick();
    if (_server) _server->close();
    _dropConnections();
    // Without a stop (or after one that could not remove them) the file and
    // folder go now if they can; else a later start clears them.
    if (_ownerLock && _ownerLock->held()) removeHeldFolder(_folder, *_ownerLock);
}

QString CloudH264Playback::tempRoot() { return AppPaths::tempDir() + u"/cloud_play"_s; }

QString CloudH264Playback::tempFileName(const DeviceMediaAsset &asset) {
    QString name = asset.fileName.isEmpty() ? asset.path : asset.fileName;
    name = name.mid(name.lastIndexOf(u'/') + 1);
    QString out;
    bool onlyDots = true;
    for (const char32_t c : name.toUcs4()) {
        const bool plain = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                           c == U'_' || c == U'.' || c == U'+' || c == U'-';
        out += plain ? QChar(char16_t(c)) : u'_';
        if (c != U'.') onlyDots = false;
    }
    // "." and ".." would name the folder itself or the one above it.
    if (out.isEmpty() || onlyDots) return u"clip.h264"_s;
    return out;
}

std::unique_ptr<CloudH264Playback> CloudH264Playback::start(DeviceMediaAsset asset,
                                                            std::optional<double> durationSeconds, QString uid,
                                                            CloudH264Download download) {
    std::unique_ptr<CloudH264Playback> playback(
        new CloudH264Playback(std::move(asset), durationSeconds, std::move(uid)));
    CloudH264Playback &p = *playback;

    const QString root = tempRoot();
    clearLeftovers(root);
    // Another copy clearing the root may take a folder that was just made
    // and not yet locked; then it is another name's turn.
    auto owner = std::make_unique<FileLock>();
    QString folder;
    for (int attempt = 0; attempt < kFolderAttempts && !owner->held(); ++attempt) {
        QString name;
        do {
            name = randomFolderName();
        } while (QFileInfo::exists(root + u'/' + name));
        folder = root + u'/' + name;
        if (!QDir().mkpath(folder)) break;
        *owner = FileLock::lockCreating(ownerFile(folder));
        if (!owner->held()) logLine(u"temp folder not taken: "_s + owner->errorText());
    }
    if (!owner->held())
        throw CloudH264PlaybackError(trf(u"无法准备播放用的临时文件夹：{0}"_s, {QDir::toNativeSeparators(root)}));
    p._ownerLock = std::move(owner);
    p._folder = folder;
    p._tempFile = folder + u'/' + tempFileName(p._asset);

    p._server = std::make_unique<LoopbackStreamServer>();
    connect(p._server.get(), &LoopbackStreamServer::serverError, &p,
            [](const QString &error) { logLine(u"server error: "_s + error); });
    p._server->onRequest = [&p](const LoopbackStreamRequest &request) { p._onRequest(request); };
    try {
        p._server->listen();
    } catch (const LoopbackServerError &error) {
        logLine(u"server error: "_s + error.message());
        throw;
    }

    p._startDownload(download);
    return playback;
}

QString CloudH264Playback::localUri() const { return _server ? _server->urlFor(u"/clip.flv"_s) : QString(); }

// ---------------------------------------------------------------- download

void CloudH264Playback::_startDownload(const CloudH264Download &download) {
    logLine(u"download start job=%1 -> %2"_s.arg(_asset.jobId, _tempFile));
    QPointer<CloudH264Playback> self(this);
    CloudH264Progress onProgress = [self](qint64 received, std::optional<qint64>) {
        if (!self) return;
        self->_receivedBytes = received;
        self->_kick();
    };
    QCoro::Task<QString> task = callDownload(download, _asset, _cancelToken, std::move(onProgress), _uid, _tempFile);
    startDetached(_runDownload(self, std::move(task)));
}

QCoro::Task<> CloudH264Playback::_runDownload(QPointer<CloudH264Playback> self, QCoro::Task<QString> download) {
    const qint64 startedMs = AppClock::monotonicMs();
    std::exception_ptr failure;
    try {
        co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure)
        logLine(u"download done %1KB in %2ms (temp)"_s.arg(self->_receivedBytes / 1024)
                    .arg(AppClock::monotonicMs() - startedMs));
    self->_downloadFinished(failure);
}

void CloudH264Playback::_downloadFinished(std::exception_ptr failure) {
    _downloadDone = true;
    if (failure) {
        _downloadError = failure;
        if (!_stopped)
            logLine(u"download failed after %1KB: %2"_s.arg(_receivedBytes / 1024).arg(errorMessage(failure)));
    }
    _kick();
    emit downloadEnded();
}

// ---------------------------------------------------------------- waking

void CloudH264Playback::_kick() {
    Waker *waker = _waker.data();
    _waker.clear();
    if (!waker) return;
    QMetaObject::invokeMethod(
        waker,
        [waker] {
            emit waker->fired();
            waker->deleteLater();
        },
        Qt::QueuedConnection);
}

CloudH264Playback::Waker *CloudH264Playback::_wakerForWait() {
    if (!_waker) _waker = new Waker;
    return _waker.data();
}

// Socket news is taken from the event loop, so that the waiter never runs
// inside the socket's own signal.
QCoro::Task<> CloudH264Playback::_waitForNews(Waker *waker, QTcpSocket *socket, qint64 ms) {
    OneWait wait(ms);
    if (waker) connect(waker, &Waker::fired, &wait, &OneWait::wake);
    if (socket) {
        connect(socket, &QTcpSocket::bytesWritten, &wait, &OneWait::wake, Qt::QueuedConnection);
        connect(socket, &QTcpSocket::disconnected, &wait, &OneWait::wake, Qt::QueuedConnection);
        connect(socket, &QTcpSocket::errorOccurred, &wait, &OneWait::wake, Qt::QueuedConnection);
    }
    co_await qCoro(&wait, &OneWait::done);
}

// ---------------------------------------------------------------- requests

void CloudH264Playback::_onRequest(const LoopbackStreamRequest &request) {
    QTcpSocket *socket = request.socket;
    if (_stopped) {
        LoopbackStreamServer::answer(socket, 410);
        return;
    }
    if (request.method != "GET" || request.path != "/clip.flv") {
        LoopbackStreamServer::answer(socket, 404);
        return;
    }
    const int number = ++_requestSeq;
    // An older request that waits for data ends now rather than at its next
    // wake-up.
    _kick();
    socket->setParent(this);
    _connections.append(socket);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    socket->write(LoopbackStreamServer::chunkedHead("video/x-flv", {{"cache-control", "no-cache"}}));
    startDetached(_serve(QPointer<CloudH264Playback>(this), QPointer<QTcpSocket>(socket), number));
}

QCoro::Task<> CloudH264Playback::_serve(QPointer<CloudH264Playback> self, QPointer<QTcpSocket> socket, int number) {
    H264FlvStreamer streamer(self->_durationSeconds);
    const QString path = self->_tempFile;
    const qint64 startedMs = AppClock::monotonicMs();
    qint64 offset = 0;
    qint64 sent = 0;
    const auto current = [&self, number] { return self && !self->_stopped && self->_requestSeq == number; };
    try {
        while (current()) {
            if (!connected(socket)) throw StreamBroken(u"connection closed by the player"_s);
            qint64 available = 0;
            if (QFileInfo::exists(path)) available = QFileInfo(path).size() - offset;
            if (available <= 0) {
                if (self->_downloadDone) break;
                Waker *waker = self->_wakerForWait();
                QTcpSocket *watched = socket.data();
                co_await _waitForNews(waker, watched, kWaitMs);
                continue;
            }
            const QByteArray piece = readPiece(path, offset, std::min(available, kReadBytes));
            if (piece.isEmpty()) {
                // Shorter than it said a moment ago: look again after a wait.
                Waker *waker = self->_wakerForWait();
                QTcpSocket *watched = socket.data();
                co_await _waitForNews(waker, watched, kWaitMs);
                continue;
            }
            offset += piece.size();
            const QByteArray out = streamer.add(piece);
            if (out.isEmpty()) continue;
            writeChunk(socket, out);
            sent += out.size();
            // Read no further than the player takes: wait until it has all
            // of this, or this request is over.
            while (connected(socket) && socket->bytesToWrite() > 0 && current()) {
                Waker *waker = self->_wakerForWait();
                QTcpSocket *watched = socket.data();
                co_await _waitForNews(waker, watched, kWaitMs);
            }
        }
        const bool failed = self && self->_downloadError;
        if (current() && self->_downloadDone && !failed) {
            const QByteArray tail = streamer.finish();
            if (!tail.isEmpty()) {
                writeChunk(socket, tail);
                sent += tail.size();
            }
        }
        logLine(u"stream end frames=%1 in=%2KB out=%3KB %4ms"_s.arg(streamer.frameCount())
                    .arg(offset / 1024)
                    .arg(sent / 1024)
                    .arg(AppClock::monotonicMs() - startedMs) +
                (failed ? u" (download failed)"_s : QString()));
    } catch (...) {
        if (self && !self->_stopped) logLine(u"stream ended: "_s + errorMessage(std::current_exception()));
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
    if (self) self->_connections.removeAll(socket);
    if (!socket) co_return;
    if (!connected(socket)) {
        socket->deleteLater();
        co_return;
    }
    // The last chunk and an orderly close; a player that does not take them
    // within 2 s is cut off.
    QTcpSocket *closing = socket.data();
    closing->setParent(nullptr);
    connect(closing, &QTcpSocket::disconnected, closing, &QObject::deleteLater);
    closing->write(LoopbackStreamServer::chunkEnd());
    closing->disconnectFromHost();
    ClockTimer::singleShot(2000, closing, [closing] {
        closing->abort();
        closing->deleteLater();
    });
}

void CloudH264Playback::_dropConnections() {
    const QList<QPointer<QTcpSocket>> connections = std::exchange(_connections, {});
    for (const QPointer<QTcpSocket> &socket : connections)
        if (socket) socket->abort();
}

// ---------------------------------------------------------------- stop

QCoro::Task<> CloudH264Playback::stop() {
    if (_stopped) co_return;
    _stopped = true;
    if (!_downloadDone) {
        logLine(u"stop before the download finished (%1KB) -> cancel"_s.arg(_receivedBytes / 1024));
        _cancelToken->cancelled = true;
    }
    _kick();
    if (_server) _server->close();
    _dropConnections();
    if (!_downloadDone) {
        QPointer<CloudH264Playback> self(this);
        OneWait wait(kStopWaitMs);
        connect(this, &CloudH264Playback::downloadEnded, &wait, &OneWait::wake, Qt::QueuedConnection);
        co_await qCoro(&wait, &OneWait::done);
        if (!self) co_return;
    }
    _removeTemp();
}

void CloudH264Playback::_removeTemp() {
    if (QFileInfo::exists(_tempFile)) {
        QFile file(_tempFile);
        if (!file.remove()) logLine(u"temp file not removed: "_s + file.errorString());
    }
    if (_ownerLock && _ownerLock->held() && !removeHeldFolder(_folder, *_ownerLock))
        logLine(u"temp folder not removed: "_s + _folder);
}

#include "cloud_h264_playback.moc"
