/*
 * Gives the HTTPS senders their shared rules: which addresses are allowed, which CA is trusted,
 * and what a failed POST is called.
 */
#include "cloud_https.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUrl>

namespace devicesim {

bool isLoopbackHttps(const QUrl &url) {
    // QUrl lowercases scheme and host, so plain comparisons are enough.
    if (url.scheme() != u"https") return false;
    if (url.host() == u"localhost") return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

bool readCaCertificates(const QString &path, QList<QSslCertificate> *certs, QString *error) {
    const QList<QSslCertificate> found = QSslCertificate::fromPath(path, QSsl::Pem);
    // On failure `certs` is left alone, so a CA loaded earlier stays in use.
    if (found.isEmpty()) {
        if (error) *error = QStringLiteral("no PEM certificate in ") + path;
        return false;
    }
    *certs = found;
    return true;
}

QNetworkRequest cloudRequest(const QUrl &url, const QList<QSslCertificate> &ca) {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Replaces the default CA list instead of adding to it; with an empty list the defaults
    // remain.
    if (!ca.isEmpty()) tls.setCaCertificates(ca);
    request.setSslConfiguration(tls);
    return request;
}

QString refusedPostOutcome(const QNetworkReply &reply, int status) {
    if (status == 409) return QStringLiteral("ended");
    if (status == 403 || status == 404) return QStringLiteral("refused");
    // A reply without a network error can still be a refusal: status 200 with a bad answer code
    // gives "error: HTTP 200".
    return QStringLiteral("error: ") +
           (reply.error() != QNetworkReply::NoError ? reply.errorString() : QStringLiteral("HTTP %1").arg(status));
}

}  // namespace devicesim
