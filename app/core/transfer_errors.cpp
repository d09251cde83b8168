/*
 * Gives each transfer failure its two texts: the one AppException carries and the bare message
 * behind hubMessage(). The public constructor puts "Exception: " before the message; the typed
 * kinds pass both texts through the protected constructor, whose unused int merely tells the two
 * overloads apart.
 */
#include "core/transfer_errors.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

HubException::HubException(const QString &message) : AppException(u"Exception: "_s + message), _hubMessage(message) {}

HubException::HubException(const QString &text, const QString &hubMessage, int)
    : AppException(text), _hubMessage(hubMessage) {}

DeviceBusyException::DeviceBusyException(const QString &message) : HubException(message, message, 0) {}

namespace {
QString cancelledText() { return tr(u"下载已取消"_s); }
QString hotspotBusyText() { return tr(u"设备还在收尾上一条连接(503)"_s); }
}  // namespace

DownloadCancelledException::DownloadCancelledException() : HubException(cancelledText(), cancelledText(), 0) {}

DownloadSaveError::DownloadSaveError(const QString &message) : HubException(message) {}

// Here the two texts differ: status 404 gives a translated sentence with the number as the text
// and "HTTP 404" as hubMessage().
DownloadHttpException::DownloadHttpException(int statusCode, QString body)
    : HubException(trf(u"Exception: 下载失败 HTTP {0}"_s, {statusCode}), u"HTTP %1"_s.arg(statusCode), 0),
      _statusCode(statusCode), _body(std::move(body)) {}

HotspotBusy::HotspotBusy() : HubException(hotspotBusyText(), hotspotBusyText(), 0) {}

HotspotTruncated::HotspotTruncated(qint64 received, qint64 expected)
    : HubException(trf(u"下载不完整:收到 {0}/约 {1} 字节"_s, {received, expected}),
                   trf(u"下载不完整:收到 {0}/约 {1} 字节"_s, {received, expected}), 0),
      _received(received), _expected(expected) {}

RestartPushStale::RestartPushStale()
    : HubException(u"restartPush stale (P2P live active or caller gone)"_s,
                   u"restartPush stale (P2P live active or caller gone)"_s, 0) {}

const RestartPushStale &RestartPushStale::shared() {
    // Built at the first call and then shared by reference.
    static const RestartPushStale s;
    return s;
}
