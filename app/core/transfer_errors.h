#pragma once

#include "core/error_guard.h"

#include <QString>

// The general failure kind of the device service hub. A plain one carries a
// message only; its text is "Exception: " followed by the message.
class HubException : public AppException {
public:
    explicit HubException(const QString &message);
    // The message without the "Exception: " prefix.
    const QString &hubMessage() const { return _hubMessage; }

protected:
    // A failure of a typed kind, whose text is `text` as it stands.
    HubException(const QString &text, const QString &hubMessage, int);

private:
    QString _hubMessage;
};

// The device is occupied by another terminal (a non-2xx cloud reply with
// failure code 1409). Its text is the message that screens show.
class DeviceBusyException : public HubException {
public:
    explicit DeviceBusyException(const QString &message);
    const QString &busyMessage() const { return hubMessage(); }
};

// The cancel signal handed to a transfer: its owner sets `cancelled`, the
// transfer polls it. Never raised.
struct DownloadCancelToken {
    bool cancelled = false;
};

// A transfer found its cancel token set.
class DownloadCancelledException : public HubException {
public:
    DownloadCancelledException();
};

// A download could not be put on this computer: its file or sidecar could
// not be made, written, synced or moved into place, or its folder not made.
// A fault of the local disk, not of the source the bytes came from. Its text
// is that of a plain failure.
class DownloadSaveError : public HubException {
public:
    explicit DownloadSaveError(const QString &message);
};

// A local download got a non-2xx status or a refused resumption.
class DownloadHttpException : public HubException {
public:
    DownloadHttpException(int statusCode, QString body);
    int statusCode() const { return _statusCode; }
    const QString &body() const { return _body; }

private:
    int _statusCode;
    QString _body;
};

// A resumed hotspot download answered 503: the device is still closing the
// previous connection.
class HotspotBusy : public HubException {
public:
    HotspotBusy();
};

// A hotspot download whose body ended short.
class HotspotTruncated : public HubException {
public:
    HotspotTruncated(qint64 received, qint64 expected);
    qint64 received() const { return _received; }
    qint64 expected() const { return _expected; }

private:
    qint64 _received;
    qint64 _expected;
};

// A monitor push restart whose caller is gone or whose device a
// peer-to-peer live view took over. The text is for logs, not translated.
class RestartPushStale : public HubException {
public:
    RestartPushStale();
    static const RestartPushStale &shared();
};
