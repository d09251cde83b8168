#pragma once

#include "cloud/app_terminal.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "core/error_guard.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>

// A 2xx cloud reply whose body is no JSON at all: the parser's own error.
class ReplyFormatError : public AppException {
public:
    using AppException::AppException;
};

// The process-wide hub of device services. It is a namespace spread over
// one header per topic, so that a change of one topic recompiles only its
// users:
//   hub/device_storage_api.h   cloud addresses, headers and reply envelopes
//   hub/device_presence.h      presence commands, device ownership, live-view intent
//   hub/device_live_state.h    what each device reports of its live picture
//   hub/device_health_state.h  online state, signal, Wi-Fi, backup, upload progress
//   hub/device_cloud_calls.h   cloud device calls and live-monitor jobs
//   hub/device_media_jobs.h    cloud media jobs and cloud-save tracking
//   hub/device_filelist.h      file-list requests and caches
//   hub/local_downloads.h      downloads into the downloads folder
// Each topic keeps its private state in its own .cpp.
namespace DeviceStorageApi {

// This installation's terminal id and the shared network clients belong to
// the cloud layer below, which the MQTT sessions use too; they stay
// reachable here under their old names.
using AppTerminal::kTerminalIdKey;
using AppTerminal::_appSessionId;
using AppTerminal::loadAppFlag;
using CloudClients::kClientRenewMs;
using CloudClients::_client;
using CloudClients::_pingClient;

// A cloud address on the current host: the path as given (a '?' or '#'
// in it is encoded into the path, already percent-encoded segments stay
// as they are) and the query pairs in order.
QUrl _uri(const QString &path, const QList<QPair<QString, QString>> &queryParameters = {});
// The address of a media URL the cloud handed out: an http(s) URL as it
// stands, anything else a path on the current cloud host, which then
// carries `user_token` while a user is signed in.
QUrl absoluteUri(const QString &url);
// "Content-Type: application/json" when `json`, and the bearer token while
// signed in.
QMap<QString, QString> _authHeaders(bool json = false);
// A request to `url` with these headers. CloudHttp::send drops an
// "Authorization" header on its way to any address but a cloud host.
QNetworkRequest _request(const QUrl &url, const QMap<QString, QString> &headers);
// The reply envelope of a complete reply, or the failure it stands for:
// HubException (plain), DeviceBusyException, ReplyFormatError.
QJsonObject _decode(const CloudReply &response);

// Every topic's state, as in a fresh process.
void resetForTests();

}  // namespace DeviceStorageApi
