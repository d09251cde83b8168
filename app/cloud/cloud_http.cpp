#include "cloud/cloud_http.h"

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/prefs.h"

#include <QFileInfo>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <qcoro/qcorosignal.h>

#include <cstring>
#include <memory>

using namespace Qt::Literals::StringLiterals;

#ifndef RAVO_CLOUD_PRIMARY_HOST
#define RAVO_CLOUD_PRIMARY_HOST "api.veyra.invalid"
#endif
#ifndef RAVO_CLOUD_PRIMARY_PORT
#define RAVO_CLOUD_PRIMARY_PORT 443
#endif
#ifndef RAVO_CLOUD_BACKUP_HOST
#define RAVO_CLOUD_BACKUP_HOST "api-backup.veyra.invalid"
#endif
#ifndef RAVO_CLOUD_BACKUP_PORT
#define RAVO_CLOUD_BACKUP_PORT 443
#endif

namespace {

struct CaCache {
    QString path;
    QDateTime modified;
    qint64 size = -1;
    QList<QSslCertificate> certificates;
};
CaCache &caCache() {
    static CaCache c;
    return c;
}

QString prefString(const char *key, const QString &fallback) {
    const std::optional<QString> v = Prefs::getString(QString::fromLatin1(key));
    return v && !v->trimmed().isEmpty() ? v->trimmed() : fallback;
}

int prefPort(const char *key, int fallback) {
    const std::optional<qint64> v = Prefs::getInt(QString::fromLatin1(key));
    return v && *v > 0 && *v <= 65535 ? int(*v) : fallback;
}

bool sameEndpoint(const QUrl &url, const CloudEndpoint &ep) {
    return !ep.host.isEmpty() && url.host().compare(ep.host, Qt::CaseInsensitive) == 0 && url.port(443) == ep.port;
}

// A request body that can be read once and never rewound. Before Qt sends a
// request again on a new connection it rewinds the body; this one refuses,
// so the reply ends with ContentReSendError instead of a second delivery.
// Qt reads the body straight from here only when told not to buffer it and
// given its length (a buffered copy would rewind), and as a device of its
// own kind, not a QBuffer (whose bytes Qt would take over).
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : _data(std::move(data)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _data.size() - _read + QIODevice::bytesAvailable(); }
    bool reset() override { return false; }

protected:
    qint64 readData(char *out, qint64 max) override {
        const qint64 n = qMin(max, qint64(_data.size()) - _read);
        if (n <= 0) return -1;  // the end: a sequential device says so with -1
        memcpy(out, _data.constData() + _read, size_t(n));
        _read += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _data;
    qint64 _read = 0;
};

// Settles once: the reply finished (or vanished with its client) or the
// deadline passed, whichever comes first. What the reply brought is copied
// out at once: the awaiting coroutine resumes through a queued call, after
// the reply may already be gone.
class ExchangeWait : public QObject {
    Q_OBJECT
public:
    enum Outcome { pending, finished, timedOut, vanished };
    Outcome outcome = pending;
    bool atMostOnce = false;
    QVariant status;
    CloudReply reply;
    QString errorText;
    bool tlsFailed = false;
    QStringList sslProblems;

    void settle(Outcome o) {
        if (outcome != pending) return;
        outcome = o;
        emit settled();
    }
    void takeFrom(QNetworkReply *r) {
        status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            reply.status = status.toInt();
            for (const auto &pair : r->rawHeaderPairs()) reply.headers.append(pair);
            reply.body = r->readAll();
        } else if (atMostOnce && (r->error() == QNetworkReply::ContentReSendError ||
                                  r->error() == QNetworkReply::RemoteHostClosedError)) {
            // Either Qt wanted to send it again and the body refused, or its
            // connection had no tries left: the same event in other words.
            errorText = u"connection closed before the answer; not sent again"_s;
        } else {
            errorText = r->errorString();
            tlsFailed = r->error() == QNetworkReply::SslHandshakeFailedError;
        }
        settle(finished);
    }
signals:
    void settled();
};

}  // namespace

QByteArray CloudReply::header(const QByteArray &name) const {
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    }
    return {};
}

CloudEndpoint CloudHttp::defaultPrimary() {
    return {QStringLiteral(RAVO_CLOUD_PRIMARY_HOST), RAVO_CLOUD_PRIMARY_PORT};
}

CloudEndpoint CloudHttp::defaultBackup() { return {QStringLiteral(RAVO_CLOUD_BACKUP_HOST), RAVO_CLOUD_BACKUP_PORT}; }

CloudEndpoint CloudHttp::primary() {
    const CloudEndpoint d = defaultPrimary();
    return {prefString(kPrimaryHostKey, d.host), prefPort(kPrimaryPortKey, d.port)};
}

CloudEndpoint CloudHttp::backup() {
    const CloudEndpoint d = defaultBackup();
    return {prefString(kBackupHostKey, d.host), prefPort(kBackupPortKey, d.port)};
}

QString CloudHttp::caBundlePath() { return prefString(kCaBundleKey, QString()); }

bool CloudHttp::isCloudUrl(const QUrl &url) {
    if (url.scheme().compare(u"https"_s, Qt::CaseInsensitive) != 0) return false;
    return sameEndpoint(url, primary()) || sameEndpoint(url, backup());
}

QSslConfiguration CloudHttp::sslConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString path = caBundlePath();
    if (path.isEmpty()) return config;
    // Read again only when the file changed: every request asks for this.
    const QFileInfo info(path);
    CaCache &cache = caCache();
    if (cache.path != path || cache.modified != info.lastModified() || cache.size != info.size()) {
        cache.path = path;
        cache.modified = info.lastModified();
        cache.size = info.size();
        cache.certificates = QSslCertificate::fromPath(path, QSsl::Pem);
        if (cache.certificates.isEmpty()) appPrint(u"[HTTP] CA 文件无可用证书: "_s + path);
    }
    config.setCaCertificates(cache.certificates);
    return config;
}

QString CloudHttp::pathSegment(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

void CloudHttp::setQuery(QUrl &url, const QList<QPair<QString, QString>> &items) {
    if (items.isEmpty()) {
        url.setQuery(QString());
        return;
    }
    // Every reserved character is encoded, '+', '&' and '=' included, so a
    // value reads back exactly as given whatever the server's decoder.
    QByteArray query;
    for (const auto &[name, value] : items) {
        if (!query.isEmpty()) query += '&';
        query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
}

QString CloudHttp::userToken() {
    const auto &session = AppAuthApi::current();
    return session ? session->userToken() : QString();
}

bool CloudHttp::atMostOnce(const QByteArray &method, Resend resend) {
    return resend == Resend::byMethod && method != "GET" && method != "HEAD";
}

QCoro::Task<CloudReply> CloudHttp::send(QNetworkAccessManager *client, QByteArray method, QNetworkRequest request,
                                        QByteArray body, qint64 timeoutMs, Resend resend) {
    const QUrl url = request.url();
    const QString where = url.host();
    if (isCloudUrl(url)) {
        request.setSslConfiguration(sslConfiguration());
    } else if (request.hasRawHeader("Authorization")) {
        request.setRawHeader("Authorization", QByteArray());
        appPrint(u"[HTTP] 非云端地址不带 Authorization: "_s + where);
    }
    // A redirect could carry the token to another host.
    if (request.hasRawHeader("Authorization"))
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    const bool once = atMostOnce(method, resend);
    QPointer<QNetworkReply> reply;
    if (method == "HEAD") {
        // A HEAD sent as a custom verb makes Qt wait for the body its
        // Content-Length announces, which never comes.
        reply = client->head(request);
    } else if (once) {
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        // Over HTTP/2 Qt repeats requests by rules of its own (a stream the
        // server refused goes out again on a new connection); the refusal
        // to rewind is known to hold over HTTP/1.1, so these keep to it.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        auto *device = new OneShotBody(std::move(body));
        reply = client->sendCustomRequest(request, method, device);
        // Qt reads the body until the reply has finished; it goes with it.
        device->setParent(reply);
    } else {
        reply = client->sendCustomRequest(request, method, body);
    }
    // Whatever happens to this call, the reply cleans itself up once it ends.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);

    ExchangeWait wait;
    wait.atMostOnce = once;
    ClockTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::sslErrors, &wait, [&wait](const QList<QSslError> &errors) {
        for (const QSslError &e : errors) wait.sslProblems.append(e.errorString());
    });
    QObject::connect(reply, &QNetworkReply::finished, &wait, [&wait, reply] {
        if (reply) wait.takeFrom(reply);
    });
    QObject::connect(reply, &QObject::destroyed, &wait, [&wait] { wait.settle(ExchangeWait::vanished); });
    QObject::connect(&deadline, &ClockTimer::timeout, &wait, [&wait] { wait.settle(ExchangeWait::timedOut); });
    deadline.start(timeoutMs);

    if (wait.outcome == ExchangeWait::pending) co_await qCoro(&wait, &ExchangeWait::settled);
    deadline.stop();
    if (reply) QObject::disconnect(reply, nullptr, &wait, nullptr);

    switch (wait.outcome) {
    case ExchangeWait::timedOut:
        // Ended rather than left to run: a client has only a few connections
        // per host, and a host that never answers would end up holding them
        // all, so that nothing else gets through.
        if (reply) reply->abort();
        throw CloudTimeoutError(trf(u"请求超时({0} 秒): {1}"_s, {double(timeoutMs) / 1000.0, where}));
    case ExchangeWait::vanished:
    case ExchangeWait::pending:
        throw CloudTransportError(trf(u"网络请求失败({0}): {1}"_s, {where, u"request cancelled"_s}));
    case ExchangeWait::finished:
        break;
    }
    if (!wait.status.isValid()) {
        if (!wait.sslProblems.isEmpty() || wait.tlsFailed) {
            const QString detail = wait.sslProblems.isEmpty() ? wait.errorText : wait.sslProblems.join(u"; "_s);
            throw CloudTlsError(trf(u"证书校验失败({0}): {1}"_s, {where, detail}));
        }
        throw CloudTransportError(trf(u"网络请求失败({0}): {1}"_s, {where, wait.errorText}));
    }
    co_return std::move(wait.reply);
}

void CloudHttp::resetForTests() {
    caCache() = CaCache();
}

// ---- Addresses ----

QString appServerHost() { return AppServerFailover::instance().current().host; }

QUrl buildAppApiUri(const QString &path) {
    const CloudEndpoint ep = AppServerFailover::instance().current();
    QUrl url;
    url.setScheme(u"https"_s);
    url.setHost(ep.host);
    if (ep.port != 443) url.setPort(ep.port);
    url.setPath(path, QUrl::TolerantMode);
    return url;
}

QUrl buildAppLoginUri() { return buildAppApiUri(u"/api/app/login"_s); }
QUrl buildAppRegisterUri() { return buildAppApiUri(u"/api/app/user/register"_s); }
QUrl buildAppRegisterVerifyDeviceUri() { return buildAppApiUri(u"/api/app/register/verify-device"_s); }
QUrl buildAppUserProfileUri() { return buildAppApiUri(u"/api/app/user/profile"_s); }
QUrl buildAppUserDisplayNameUri() { return buildAppApiUri(u"/api/app/user/display-name"_s); }
QUrl buildAppUserChangePhoneUri() { return buildAppApiUri(u"/api/app/user/change-phone"_s); }
QUrl buildAppChangePasswordUri() { return buildAppApiUri(u"/api/app/user/change-password"_s); }
QUrl buildAppDeleteAccountUri() { return buildAppApiUri(u"/api/app/user/delete-account"_s); }

QUrl buildAppDeviceListUri() {
    QUrl url = buildAppApiUri(u"/api/app/device/list"_s);
    CloudHttp::setQuery(url, {{u"scope"_s, u"bound"_s}});
    return url;
}

QUrl buildAppDeviceBindUri() { return buildAppApiUri(u"/api/app/device/bind"_s); }
QUrl buildAppDeviceUnbindUri() { return buildAppApiUri(u"/api/app/device/unbind"_s); }
QUrl buildAppDevicePasswordUri() { return buildAppApiUri(u"/api/app/device/password"_s); }

QUrl buildAppLogUploadUri(const std::optional<QString> &note, const std::optional<QString> &uid) {
    QUrl url = buildAppApiUri(u"/api/app/log/upload"_s);
    QList<QPair<QString, QString>> query;
    if (uid && !uid->isEmpty()) query.append({u"uid"_s, *uid});
    if (note && !note->isEmpty()) query.append({u"note"_s, *note});
    CloudHttp::setQuery(url, query);
    return url;
}

#include "cloud_http.moc"
