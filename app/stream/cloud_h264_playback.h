#pragma once

#include "core/error_guard.h"
#include "core/transfer_errors.h"
#include "models/device_media_asset.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class FileLock;
class LoopbackStreamServer;
class QTcpSocket;
struct LoopbackStreamRequest;

// The clip's temporary folder could not be prepared.
class CloudH264PlaybackError : public AppException {
public:
    using AppException::AppException;
};

// Bytes written so far and the expected total (none when unknown).
using CloudH264Progress = std::function<void(qint64 received, std::optional<qint64> total)>;
// Downloads `asset` into `outputFile`, writing it in place as the bytes
// arrive, and removes what it wrote when it fails or is cancelled. Its caller
// binds it to the hub's media download (no sidecar), which this layer may not
// reach itself.
using CloudH264Download =
    std::function<QCoro::Task<QString>(DeviceMediaAsset asset, std::shared_ptr<DownloadCancelToken> cancel,
                                       CloudH264Progress onProgress, QString uid, QString outputFile)>;

// Plays a raw H.264 clip of the cloud while it downloads: the clip goes to a
// temporary file, and what is already on disk is served, as FLV made by
// H264FlvStreamer, at /clip.flv on a loopback port. Only the newest request
// streams; it starts again at the clip's first byte, so a reconnecting player
// gets a new header and timestamps from 0. The end of the clip is sent only
// once the download has succeeded.
//
// Each playback keeps its file in a folder of its own under "cloud_play" in
// the temporary folder, so a playback of the same clip started while an
// earlier one is still being stopped never shares a path with it. The folder
// holds a lock on its owner file ".owner" while the playback lives. Every
// running copy of the client shares that root: start clears what earlier runs
// and ended copies left there (the program ends without teardown), and leaves
// every folder whose owner file is locked, by this copy or by another.
class CloudH264Playback : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kReadBytes = 262'144;
    static constexpr qint64 kWaitMs = 1000;
    static constexpr qint64 kStopWaitMs = 3000;

    ~CloudH264Playback() override;

    // Prepares the temporary file, binds the endpoint and starts the download,
    // which runs on. Raises CloudH264PlaybackError when the folder cannot be
    // made and LoopbackServerError when the endpoint cannot be bound.
    static std::unique_ptr<CloudH264Playback> start(DeviceMediaAsset asset, std::optional<double> durationSeconds,
                                                    QString uid, CloudH264Download download);

    // "http://127.0.0.1:<port>/clip.flv?t=<token>"
    QString localUri() const;
    // Cancels a running download, ends every request, closes the endpoint,
    // waits for the download to end (at most kStopWaitMs on the application
    // clock) and removes the temporary file and its folder. Once only.
    QCoro::Task<> stop();

    // Why the download failed (a DownloadCancelledException after a stop
    // that cancelled it); none while it runs and after a success.
    std::exception_ptr downloadError() const { return _downloadError; }
    bool isDownloadDone() const { return _downloadDone; }
    bool isStopped() const { return _stopped; }
    qint64 receivedBytes() const { return _receivedBytes; }
    const QString &tempFile() const { return _tempFile; }

    // The file name of the clip on disk: the asset's file name (else its
    // path) after the last "/", every character but ASCII letters, digits,
    // "_", ".", "+" and "-" replaced by "_"; "clip.h264" when that leaves
    // nothing or only dots.
    static QString tempFileName(const DeviceMediaAsset &asset);
    // tempDir() + "/cloud_play"
    static QString tempRoot();

signals:
    void downloadEnded();

private:
    class Waker;

    CloudH264Playback(DeviceMediaAsset asset, std::optional<double> durationSeconds, QString uid);

    void _startDownload(const CloudH264Download &download);
    static QCoro::Task<> _runDownload(QPointer<CloudH264Playback> self, QCoro::Task<QString> download);
    void _downloadFinished(std::exception_ptr failure);
    void _kick();
    Waker *_wakerForWait();
    // Until `waker` fires, `socket` has news (written, closed, failed) or
    // `ms` pass on the application clock.
    static QCoro::Task<> _waitForNews(Waker *waker, QTcpSocket *socket, qint64 ms);
    void _onRequest(const LoopbackStreamRequest &request);
    static QCoro::Task<> _serve(QPointer<CloudH264Playback> self, QPointer<QTcpSocket> socket, int number);
    void _dropConnections();
    void _removeTemp();

    DeviceMediaAsset _asset;
    QString _uid;
    std::optional<double> _durationSeconds;
    std::unique_ptr<LoopbackStreamServer> _server;
    std::unique_ptr<FileLock> _ownerLock;
    QString _folder;
    QString _tempFile;
    std::shared_ptr<DownloadCancelToken> _cancelToken = std::make_shared<DownloadCancelToken>();
    qint64 _receivedBytes = 0;
    bool _downloadDone = false;
    std::exception_ptr _downloadError;
    bool _stopped = false;
    bool _torndown = false;
    QPointer<Waker> _waker;
    int _requestSeq = 0;
    QList<QPointer<QTcpSocket>> _connections;
};
