#pragma once

#include "core/error_guard.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

// One cloud host as the client reaches it: always HTTPS.
struct CloudEndpoint {
    QString host;
    int port = 443;
    bool operator==(const CloudEndpoint &) const = default;
};

// A complete HTTP reply: status, headers in arrival order, body bytes.
struct CloudReply {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name, compared without regard to case; empty
    // when absent.
    QByteArray header(const QByteArray &name) const;
};

// The exchange did not end within its deadline. Its late reply is ignored.
class CloudTimeoutError : public AppException {
public:
    using AppException::AppException;
};

// The exchange failed below HTTP: no connection, refused, TLS, protocol.
class CloudTransportError : public AppException {
public:
    using AppException::AppException;
};

// The TLS handshake failed: the certificate did not verify, or the peer
// broke off the handshake.
class CloudTlsError : public CloudTransportError {
public:
    using CloudTransportError::CloudTransportError;
};

// Settings and transport shared by every request to the cloud service.
//
// Addresses: the primary and backup hosts and ports are build-time defaults
// that the preferences override; the CA bundle, when set, is the whole set of
// certificate authorities trusted for the cloud (otherwise the system's).
// Certificates are always verified.
class CloudHttp final {
public:
    CloudHttp() = delete;

    static constexpr const char *kPrimaryHostKey = "app.cloud.primary_host";
    static constexpr const char *kPrimaryPortKey = "app.cloud.primary_port";
    static constexpr const char *kBackupHostKey = "app.cloud.backup_host";
    static constexpr const char *kBackupPortKey = "app.cloud.backup_port";
    static constexpr const char *kCaBundleKey = "app.cloud.ca_bundle";

    // Read anew on every call, so a changed preference takes effect from the
    // next request on.
    static CloudEndpoint primary();
    static CloudEndpoint backup();
    static CloudEndpoint defaultPrimary();
    static CloudEndpoint defaultBackup();
    // The CA bundle file, or empty for the system CAs.
    static QString caBundlePath();

    // Whether `url` is HTTPS to the primary or backup host on its port: the
    // only addresses that may see the user's token.
    static bool isCloudUrl(const QUrl &url);

    // TLS settings for a cloud request: peer verification on, trusted CAs
    // from the bundle when one is set. A set bundle that holds no
    // certificate trusts nothing, so every call fails rather than fall back.
    static QSslConfiguration sslConfiguration();

    // One outside value (a device number, an id) as one URL path segment:
    // '/', '?', '#', '%' and the like come out percent-encoded.
    static QString pathSegment(const QString &value);

    // Replaces the query of `url` by these name/value pairs, in this order.
    static void setQuery(QUrl &url, const QList<QPair<QString, QString>> &items);

    // The signed-in user's token (AppAuthApi::current); empty when signed
    // out. AppAuthApi registers it with the log mask.
    static QString userToken();

    // Whether the platform's transport may deliver a request a second time.
    // Qt sends a request again, on a new connection, when its connection
    // closes before any answer, and does so for every method, POST
    // included. That is harmless for a read and wrong for a change: the
    // first delivery may well have been carried out.
    enum class Resend {
        // GET and HEAD may be sent again; every other method reaches the
        // cloud at most once.
        byMethod,
        // May be sent again whatever its method: a POST that only reads.
        allowed,
    };

    // Whether a request with this method and rule reaches the cloud at most
    // once.
    static bool atMostOnce(const QByteArray &method, Resend resend);

    // Sends one request and waits for the whole reply, at most `timeoutMs` on
    // the application clock. HTTPS requests to a cloud host get the cloud's
    // TLS settings; an "Authorization" header is removed from a request to
    // any other address, and a request that carries one follows no
    // redirect. Any HTTP status is a reply; a failure below HTTP raises
    // CloudTransportError, the deadline CloudTimeoutError (the request is
    // then ended; its late reply never counts). A request sent at most once
    // (see Resend) whose connection closes before the answer raises
    // CloudTransportError rather than go out again: whether the cloud
    // carried it out is unknown, and only the caller can decide what to do.
    static QCoro::Task<CloudReply> send(QNetworkAccessManager *client, QByteArray method, QNetworkRequest request,
                                        QByteArray body, qint64 timeoutMs, Resend resend = Resend::byMethod);

    static void resetForTests();
};

// The host that the API host fail-over currently selects.
QString appServerHost();

// Addresses of the cloud service on the current host (see AppServerFailover).
QUrl buildAppApiUri(const QString &path);
QUrl buildAppLoginUri();
QUrl buildAppRegisterUri();
QUrl buildAppRegisterVerifyDeviceUri();
QUrl buildAppUserProfileUri();
QUrl buildAppUserDisplayNameUri();
QUrl buildAppUserChangePhoneUri();
QUrl buildAppChangePasswordUri();
QUrl buildAppDeleteAccountUri();
QUrl buildAppDeviceListUri();
QUrl buildAppDeviceBindUri();
QUrl buildAppDeviceUnbindUri();
QUrl buildAppDevicePasswordUri();
QUrl buildAppLogUploadUri(const std::optional<QString> &note, const std::optional<QString> &uid);
