#pragma once

// The device's upload of a file to cloud storage: the cloud asks for it with
// the command "upload_media" on down/cmd (job_id, source, path, upload_url,
// upload_token), and the device POSTs the file in parts to upload_url, each
// with the headers X-Upload-Token, X-Upload-Offset and X-Upload-Total, while
// its status reports carry up_job, up_sent, up_total, up_kbps and
// up_progress. One upload at a time; later asks wait their turn. Written from
// the description of the wire; it never includes the client's code.

#include "device_sim.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace devicesim {

// What became of one ask, as the device saw it.
struct UploadLog {
    QString jobId;
    QString source;
    QString path;
    qint64 size = 0;
    qint64 sent = 0;  // bytes the cloud accepted
    int parts = 0;    // parts the cloud accepted
    // "" while running or waiting; "done", "nofile", "cancelled" (the app's
    // cancel_upload), "ended" (the cloud ended the job), "refused" (the cloud
    // refused the token or the address is not loopback), "error: <text>".
    QString outcome;
};

class CloudUploader : public QObject {
    Q_OBJECT
public:
    // Follows the commands `device` receives and reports through its status.
    explicit CloudUploader(DeviceSim &device, QObject *parent = nullptr);
    ~CloudUploader() override;

    // A file the device has, by medium and path (a leading "/" or none); a
    // file on disk is read part by part while it is uploaded.
    void addFile(const QString &source, const QString &path, const QByteArray &bytes);
    void addFileFromDisk(const QString &source, const QString &path, const QString &localPath);

    // The CA (PEM) the cloud's certificate chains to; the cloud is always
    // verified.
    bool setCaPath(const QString &path, QString *error = nullptr);
    // Parts of `partBytes`, `gapMs` apart (default: 64 KiB parts, no gap).
    void setPace(int partBytes, int gapMs);
    // A pace for about `kbps` kbit/s: about four parts a second.
    void setRateKbps(int kbps);

    QList<UploadLog> uploads() const { return _logs; }
    std::optional<UploadLog> upload(const QString &jobId) const;
    bool busy() const { return bool(_current); }

signals:
    void uploadEnded(const devicesim::UploadLog &log);

private:
    struct Ask {
        QString jobId, source, path, url, token;
    };
    struct FileRef {
        QByteArray bytes;
        QString localPath;  // empty: `bytes`
    };

    void onMessage(const ReceivedMessage &message);
    void startNext();
    void sendPart();
    void onReply(QNetworkReply *reply, qint64 partBytes);
    void finish(const QString &outcome);
    UploadLog *log(const QString &jobId);
    std::optional<QByteArray> readPart(const FileRef &file, qint64 offset, qint64 bytes, qint64 *size) const;
    void report();

    DeviceSim &_device;
    std::unique_ptr<QNetworkAccessManager> _client;
    QList<QSslCertificate> _ca;
    QHash<QString, FileRef> _files;  // "source|path" without a leading "/"
    int _partBytes = 64 * 1024;
    int _gapMs = 0;
    QList<Ask> _waiting;
    std::optional<Ask> _current;
    qint64 _offset = 0;
    qint64 _size = 0;
    QElapsedTimer _started;
    QTimer _gap;
    QList<UploadLog> _logs;
};

}  // namespace devicesim
