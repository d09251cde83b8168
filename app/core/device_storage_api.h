#pragma once

#include "core/cloud_http.h"
#include "core/error_guard.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QtGlobal>

class QNetworkAccessManager;

// A 2xx cloud reply whose body is no JSON at all: the parser's own error.
class ReplyFormatError : public AppException {
public:
    using AppException::AppException;
};

// The process-wide hub of device services. It grows with the services that
// use it; at start-up it reads this installation's terminal id.
class DeviceStorageApi final {
public:
    DeviceStorageApi() = delete;

    static constexpr const char *kTerminalIdKey = "app.flag.terminal_id";
    // A client idle for longer than this is replaced on its next use.
    static constexpr qint64 kClientRenewMs = 20'000;

    // This installation's terminal id, 1..65535, drawn from a secure random
    // source on first use.
    static int _appSessionId();
    // Replaces the drawn id by the stored one, or stores the drawn one.
    static void loadAppFlag();

    // A cloud address on the current host: the path as given (a '?' or '#'
    // in it is encoded into the path, already percent-encoded segments stay
    // as they are) and the query pairs in order.
    static QUrl _uri(const QString &path, const QList<QPair<QString, QString>> &queryParameters = {});
    // The address of a media URL the cloud handed out: an http(s) URL as it
    // stands, anything else a path on the current cloud host, which then
    // carries `user_token` while a user is signed in.
    static QUrl absoluteUri(const QString &url);
    // "Content-Type: application/json" when `json`, and the bearer token while
    // signed in.
    static QMap<QString, QString> _authHeaders(bool json = false);
    // A request to `url` with these headers. CloudHttp::send drops an
    // "Authorization" header on its way to any address but a cloud host.
    static QNetworkRequest _request(const QUrl &url, const QMap<QString, QString> &headers);
    // The reply envelope of a complete reply, or the failure it stands for:
    // HubException (plain), DeviceBusyException, ReplyFormatError.
    static QJsonObject _decode(const CloudReply &response);

    // The shared client for ordinary calls and the one for quick probes. One
    // idle for more than 20 s is replaced; the one replaced stays alive until
    // the requests running on it have finished.
    static QNetworkAccessManager *_client();
    static QNetworkAccessManager *_pingClient();

    static void resetForTests();
};
