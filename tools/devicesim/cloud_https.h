#pragma once

// What the device's uploads and its live push to the cloud have in common:
// HTTPS to loopback only, trusting the cloud's CA when one is given, and how
// a refused POST ends them.

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QString>

class QNetworkReply;
class QUrl;

namespace devicesim {

// Only https to a loopback host: the stand-ins never send anything off the
// machine, whatever address a command or frame names.
bool isLoopbackHttps(const QUrl &url);

// The PEM certificates in `path`; false with a reason when there are none.
bool readCaCertificates(const QString &path, QList<QSslCertificate> *certs, QString *error);

// A request to `url` that verifies the peer, against `ca` when it is not empty.
QNetworkRequest cloudRequest(const QUrl &url, const QList<QSslCertificate> &ca);

// How a POST the cloud did not take ends the work: "ended" (409, the cloud
// ended it), "refused" (403, 404), else "error: " and the reason.
QString refusedPostOutcome(const QNetworkReply &reply, int status);

}  // namespace devicesim
