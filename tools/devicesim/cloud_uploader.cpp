/*
 * Answers the app's upload_media commands by posting registered files to the given address, one
 * job at a time and in parts. onMessage() logs and queues a job, and startNext() takes the first
 * one that can run and enters it in the device state. sendPart() and onReply() then take turns,
 * with the _gap timer setting the pace, until finish() closes the job and calls startNext() again.
 * The offset moves only on the cloud's answer, and the device state doubles as the cancel switch:
 * a job whose id is no longer there ends before its next part.
 */
#include "cloud_uploader.h"

#include "cloud_https.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace devicesim {

namespace {

QString keyOf(const QString &source, const QString &path) {
    // Leading slashes are dropped on storing and on lookup, so "/a/b.mp4" and "a/b.mp4" from "tf"
    // both become "tf|a/b.mp4".
    QString p = path;
    while (p.startsWith(u'/')) p.remove(0, 1);
    return source + u'|' + p;
}

}  // namespace

CloudUploader::CloudUploader(DeviceSim &device, QObject *parent)
    : QObject(parent), _device(device), _client(std::make_unique<QNetworkAccessManager>()) {
    _gap.setSingleShot(true);
    connect(&_gap, &QTimer::timeout, this, &CloudUploader::sendPart);
    connect(&device, &DeviceSim::messageReceived, this, &CloudUploader::onMessage);
}

CloudUploader::~CloudUploader() = default;

void CloudUploader::addFile(const QString &source, const QString &path, const QByteArray &bytes) {
    _files.insert(keyOf(source, path), FileRef{bytes, {}});
}

void CloudUploader::addFileFromDisk(const QString &source, const QString &path, const QString &localPath) {
    _files.insert(keyOf(source, path), FileRef{{}, localPath});
}

bool CloudUploader::setCaPath(const QString &path, QString *error) { return readCaCertificates(path, &_ca, error); }

void CloudUploader::setPace(int partBytes, int gapMs) {
    // At least one byte, as the offset would never advance with empty parts.
    _partBytes = qMax(1, partBytes);
    _gapMs = qMax(0, gapMs);
}

// 800 kbit/s is 100000 bytes a second, so 25000 bytes and a pause of 250 ms. The pause begins only
// after the answer, which makes the rate an upper bound. From 8 kbit/s down the floor of 256 bytes
// applies.
void CloudUploader::setRateKbps(int kbps) {
    // No limit: parts of 64 KiB without a pause.
    if (kbps <= 0) return setPace(64 * 1024, 0);
    // kbit/s: kbps * 125 bytes a second, in four parts.
    setPace(qMax(256, kbps * 125 / 4), 250);
}

std::optional<UploadLog> CloudUploader::upload(const QString &jobId) const {
    for (qsizetype i = _logs.size() - 1; i >= 0; --i)
        if (_logs[i].jobId == jobId) return _logs[i];
    return std::nullopt;
}

// Returns the newest entry of the job; the pointer is good only until onMessage() appends another.
UploadLog *CloudUploader::log(const QString &jobId) {
    for (qsizetype i = _logs.size() - 1; i >= 0; --i)
        if (_logs[i].jobId == jobId) return &_logs[i];
    return nullptr;
}

void CloudUploader::onMessage(const ReceivedMessage &message) {
    if (message.kind() != u"cmd") return;
    const QJsonObject c = message.json();
    if (c.value(QStringLiteral("cmd")).toString() != u"upload_media") return;
    Ask ask{c.value(QStringLiteral("job_id")).toString(), c.value(QStringLiteral("source")).toString(QStringLiteral("tf")),
            c.value(QStringLiteral("path")).toString(), c.value(QStringLiteral("upload_url")).toString(),
            c.value(QStringLiteral("upload_token")).toString()};
    if (ask.jobId.isEmpty()) return;
    // Asked again for a job it is on or has queued: nothing new to do.
    if (_current && _current->jobId == ask.jobId) return;
    for (const Ask &w : std::as_const(_waiting))
        if (w.jobId == ask.jobId) return;
    // A job that has already ended passes the checks above and runs again with an entry of its
    // own.
    _logs.append(UploadLog{ask.jobId, ask.source, ask.path, 0, 0, 0, {}});
    _waiting.append(ask);
    // While a job is running, the new one waits until finish() calls startNext().
    if (!_current) startNext();
}

void CloudUploader::startNext() {
    // Jobs that cannot run get their outcome and are passed over; the loop ends once one becomes
    // current or the queue is empty.
    while (!_current && !_waiting.isEmpty()) {
        const Ask ask = _waiting.takeFirst();
        const auto file = _files.constFind(keyOf(ask.source, ask.path));
        if (file == _files.cend()) {
            log(ask.jobId)->outcome = QStringLiteral("nofile");
            emit uploadEnded(*log(ask.jobId));
            continue;
        }
        if (!isLoopbackHttps(QUrl(ask.url))) {
            log(ask.jobId)->outcome = QStringLiteral("refused");
            emit uploadEnded(*log(ask.jobId));
            continue;
        }
        qint64 size = 0;
        // Asks for zero bytes, just to learn the size and whether the file can be opened.
        if (!readPart(*file, 0, 0, &size)) {
            log(ask.jobId)->outcome = QStringLiteral("nofile");
            emit uploadEnded(*log(ask.jobId));
            continue;
        }
        _current = ask;
        _offset = 0;
        _size = size;
        log(ask.jobId)->size = size;
        _started.start();
        DeviceState &s = _device.state();
        // Has to be set before sendPart(), which takes a different id here as a cancel.
        s.upJob = ask.jobId;
        s.upSent = 0;
        s.upTotal = size;
        s.upKbps = 0;
        s.upProgress = 0;
        report();
        sendPart();
    }
}

// No value means the file could not be opened or positioned; an empty array is a valid result. A
// file on disk is opened anew for each part, so no handle stays open during the pauses.
std::optional<QByteArray> CloudUploader::readPart(const FileRef &file, qint64 offset, qint64 bytes,
                                                  qint64 *size) const {
    // Without a local path the bytes held in memory are the file.
    if (file.localPath.isEmpty()) {
        if (size) *size = file.bytes.size();
        return file.bytes.mid(offset, bytes);
    }
    QFile f(file.localPath);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    if (size) *size = f.size();
    if (bytes == 0) return QByteArray();
    if (!f.seek(offset)) return std::nullopt;
    return f.read(bytes);
}

void CloudUploader::sendPart() {
    if (!_current) return;
    // The app's cancel_upload clears the device's running job.
    if (_device.state().upJob != _current->jobId) return finish(QStringLiteral("cancelled"));
    // Looked up again for each part, because addFile() may have changed the table since the last
    // one.
    const auto file = _files.constFind(keyOf(_current->source, _current->path));
    // The last part is cut to what is left: 150000 bytes in parts of 65536 start at 0, 65536 and
    // 131072, and the last has 18928 bytes.
    const std::optional<QByteArray> part =
        file == _files.cend() ? std::nullopt : readPart(*file, _offset, qMin<qint64>(_partBytes, _size - _offset), nullptr);
    if (!part) return finish(QStringLiteral("nofile"));

    QNetworkRequest request = cloudRequest(QUrl(_current->url), _ca);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setRawHeader("X-Upload-Token", _current->token.toLatin1());
    request.setRawHeader("X-Upload-Offset", QByteArray::number(_offset));
    request.setRawHeader("X-Upload-Total", QByteArray::number(_size));
    QNetworkReply *reply = _client->post(request, *part);
    // The size actually read, which may be less than asked for; onReply() moves the offset by
    // exactly this much.
    const qint64 partBytes = part->size();
    connect(reply, &QNetworkReply::finished, this, [this, reply, partBytes] { onReply(reply, partBytes); });
}

void CloudUploader::onReply(QNetworkReply *reply, qint64 partBytes) {
    reply->deleteLater();
    if (!_current) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    const int code = answer.value(QStringLiteral("code")).toInt(-1);
    if (status == 200 && code == 0) {
        _offset += partBytes;
        UploadLog *l = log(_current->jobId);
        l->sent = _offset;
        ++l->parts;
        // An empty file is done after one empty part, since 0 >= 0.
        if (_offset >= _size) return finish(QStringLiteral("done"));
        DeviceState &s = _device.state();
        // The app may have cancelled while the part was under way; its cleared state must not be
        // filled in again, and the next sendPart() ends the job.
        if (s.upJob == _current->jobId) {
            s.upSent = _offset;
            // Rounded down: 65536 of 150000 bytes shows as 43.
            s.upProgress = _size > 0 ? _offset * 100 / _size : 0;
            // At least 1 ms, so the division below cannot be by zero.
            const qint64 ms = qMax<qint64>(1, _started.elapsed());
            s.upKbps = _offset * 8 / ms;  // bits per millisecond = kbit/s
            report();
        }
        _gap.start(_gapMs);
        return;
    }
    // Checked ahead of the general refusal, which would turn this 409 into "ended". Without a
    // numeric "received_bytes" there is no place to go on from, and the job ends that way.
    if (status == 409 && code == 3409 && answer.value(QStringLiteral("received_bytes")).isDouble()) {
        // A part arrived twice (a resent request): go on where the cloud is.
        _offset = qint64(answer.value(QStringLiteral("received_bytes")).toDouble());
        _gap.start(_gapMs);
        return;
    }
    finish(refusedPostOutcome(*reply, status));
}

void CloudUploader::finish(const QString &outcome) {
    if (!_current) return;
    const QString jobId = _current->jobId;
    // Cleared before the signal, so a listener does not find the ended job still current.
    _current.reset();
    _gap.stop();
    UploadLog *l = log(jobId);
    l->outcome = outcome;
    DeviceState &s = _device.state();
    // Resets the status only while it still shows this job; after a cancel the fields are no
    // longer its own.
    if (s.upJob == jobId) {
        s.upJob.clear();
        s.upSent = s.upTotal = s.upKbps = s.upProgress = 0;
        report();
    }
    emit uploadEnded(*l);
    // Comes last, so listeners hear of this end before the next job reports its start.
    startNext();
}

void CloudUploader::report() { _device.publishStatus(); }

}  // namespace devicesim
