#pragma once

// A plain HTTPS client for talking to the cloud stand-in in its own tests:
// Qt's network access manager, trusting only the generated CA.

#include "support/cloudsim_fixture.h"
#include "support/task_runner.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <optional>

struct SimReply {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int status = 0;  // 0 when no HTTP answer came
    QByteArray contentType;
    QByteArray body;
    bool finished = false;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    int code() const { return json().value(QStringLiteral("code")).toInt(-12345); }
    QString message() const { return json().value(QStringLiteral("message")).toString(); }
};

class SimClient {
public:
    explicit SimClient(const TestCa &trusted = TestCa::shared()) : _tls(trusted.clientConfiguration()) {}
    ~SimClient() {
        // Close the kept-alive connections while the manager's worker thread
        // still runs, so their TLS state is freed rather than abandoned at exit.
        _nam.clearConnectionCache();
        pumpEvents(20);
    }

    // Sends one request and waits (real time, at most `timeoutMs`) for it to
    // finish; the limit is generous because sanitizer builds under a loaded
    // machine are slow. `transferTimeoutMs` > 0 lets the client give up itself.
    SimReply send(const QUrl &url, const QByteArray &method, const QByteArray &body = {},
                  const QList<QPair<QByteArray, QByteArray>> &headers = {}, int transferTimeoutMs = 0,
                  int timeoutMs = 20000) {
        QNetworkRequest request(url);
        request.setSslConfiguration(_tls);
        for (const auto &[k, v] : headers) request.setRawHeader(k, v);
        if (transferTimeoutMs > 0) request.setTransferTimeout(transferTimeoutMs);
        QNetworkReply *reply = _nam.sendCustomRequest(request, method, body);
        SimReply out;
        QObject::connect(reply, &QNetworkReply::finished, [&out] { out.finished = true; });
        waitUntil([&] { return out.finished; }, timeoutMs);
        if (!out.finished) reply->abort();
        out.error = reply->error();
        out.errorText = reply->errorString();
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.contentType = reply->rawHeader("Content-Type");
        if (reply->isOpen()) out.body = reply->readAll();
        reply->deleteLater();
        return out;
    }

    SimReply get(CloudSimInstance &cloud, const QString &path, const QByteArray &token = {}) {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!token.isEmpty()) headers.append({"Authorization", "Bearer " + token});
        return send(cloud.url(path), "GET", {}, headers);
    }

    SimReply post(CloudSimInstance &cloud, const QString &path, const QJsonObject &body, const QByteArray &token = {}) {
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        if (!token.isEmpty()) headers.append({"Authorization", "Bearer " + token});
        return send(cloud.url(path), "POST", QJsonDocument(body).toJson(QJsonDocument::Compact), headers);
    }

    QNetworkAccessManager &nam() { return _nam; }

private:
    QSslConfiguration _tls;
    QNetworkAccessManager _nam;
};

// One viewer of a stream the cloud stand-in serves: the bytes as they come,
// until the cloud ends the stream (or the viewer goes).
class StreamViewer {
public:
    StreamViewer(QNetworkAccessManager &nam, const QUrl &url) {
        QNetworkRequest request(url);
        request.setSslConfiguration(TestCa::shared().clientConfiguration());
        _reply = nam.get(request);
        QObject::connect(_reply, &QNetworkReply::readyRead, [this] { bytes += _reply->readAll(); });
        QObject::connect(_reply, &QNetworkReply::finished, [this] {
            bytes += _reply->readAll();
            status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            finished = true;
        });
    }
    ~StreamViewer() {
        if (_reply && !finished) _reply->abort();
        if (_reply) _reply->deleteLater();
    }
    StreamViewer(const StreamViewer &) = delete;
    StreamViewer &operator=(const StreamViewer &) = delete;

    QByteArray bytes;
    int status = 0;  // once finished
    bool finished = false;

private:
    QPointer<QNetworkReply> _reply;
};
