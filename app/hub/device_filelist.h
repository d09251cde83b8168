#pragma once

#include "core/hook_slot.h"
#include "core/ordered_json.h"
#include "library/filelist_request_manager.h"
#include "messaging/filelist_reply.h"
#include "models/device_media_asset.h"
#include "models/device_storage_source.h"
#include "models/media_filelist.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <optional>

// One received page of a device's file list, or the empty result of a fetch
// that timed out.
struct MediaFilelistResult {
    QList<MediaFilelistItem> items;
    qint64 total = 0;  // files the device reports in all
    // Cloud jobs by file key; the hub always leaves it empty.
    QMap<QString, DeviceMediaAsset> jobsByKey;
    std::optional<qint64> fetchedAtSec;  // seconds since the Unix epoch
    // False only in an empty result while some device's MCU is long offline.
    bool online = true;
    qint64 page = 0;
    std::optional<qint64> totalFiles;
    std::optional<bool> eof;
    DeviceStorageSource source = DeviceStorageSource::tf;
};

namespace DeviceStorageApi {

// ---- file-list requests and caches ------------------------------------
//
// Page numbers: -2 outline of everything, -3/-4/-5 outline of category
// 1/2/4, below -15 an hour of an outline, anything else a plain page.
// Outline keys are "<uid>/<tf|usb>/<attr or 0>" with the uid as passed.

inline constexpr int kOutlineAttrMapCap = 32;
inline constexpr int kOutlineTries = 20;
inline constexpr qint64 kOutlineRetryMs = 300;
inline constexpr int kFetchLooks = 32;
inline constexpr qint64 kFetchLookEveryMs = 250;
inline constexpr qint64 kHotspotFetchTimeoutMs = 12'000;

FilelistRequestKind _kindOf(qint64 page);
// The category an outline page asks for: 1, 2, 4 or none.
std::optional<int> _outlineAttrOfPage(qint64 page);
QString _outlineKey(const QString &uid, DeviceStorageSource source, std::optional<int> attr);
// This terminal's id in four lower-case hex digits and "-".
QString _filelistReqPrefix();
// The prefix, the wall time in base 36, "_" and the medium word; never
// the same as the previous id made in this process.
QString _newFilelistReqId(DeviceStorageSource source);

// Sends the request over the hotspot, else the MQTT command, else inside a
// presence frame; true when it went out, or when it was ended or replaced
// while the hotspot was looked up (it is then not sent). Never throws.
QCoro::Task<bool> requestFilelistPage(QString uid, DeviceStorageSource source, qint64 page, bool forceNew,
                                      bool quiet = false);
// Fetches the page over the hotspot and stores it; false (the link noted
// as failed where it is its fault) when the request has to go another way.
QCoro::Task<bool> _localFilelistFetch(QString uid, DeviceStorageSource source, qint64 page, QString reqId);
// Up to 20 tries 300 ms apart; outlineRequestSent turns true either way.
QCoro::Task<> requestFilelistOutline(QString uid, DeviceStorageSource source, std::optional<int> attr);
// Requests the page and waits about 8 s for it; the empty result after that.
QCoro::Task<MediaFilelistResult> fetchMediaFilelist(QString uid, bool forceRefresh, qint64 page,
                                                    DeviceStorageSource source);

FilelistRequestManager &managerFor(const QString &uid);
// None or empty counts as own.
bool isOwnFilelistReq(const std::optional<QString> &reqId);
std::optional<int> outlineAttrForReq(const std::optional<QString> &reqId);
// At most 32 are kept, the oldest dropped first.
void noteOutlineRequest(const QString &reqId, std::optional<int> attr);
// Sends the device's open request again under a new id.
void notifyMqttReconnected(const QString &uid);
void endFilelistRequest(const QString &uid, const QString &reason);
std::optional<QString> openFilelistReqId(const QString &uid);
std::optional<qint64> openFilelistPage(const QString &uid);

void noteFilelistPage(const QString &uid, DeviceStorageSource source, const QList<OrderedJson> &rawItems,
                      qint64 total, qint64 page, bool eof);
void noteFilelistOutline(const QString &uid, DeviceStorageSource source,
                         const QList<TeslaOutlineRow> &rows, qint64 total, std::optional<int> attr);
void noteFilelistItems(const QString &uid, DeviceStorageSource source,
                       const QList<MediaFilelistItem> &items, std::optional<int> attr);
// Fills only what nothing has filled yet: live data wins over disk.
void seedFilelistCaches(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                        const QList<MediaFilelistItem> &items,
                        const std::optional<QList<TeslaOutlineRow>> &rows);
std::optional<MediaFilelistResult> lastFilelistPage(const QString &uid);
std::optional<QList<MediaFilelistItem>> cachedFilelistItems(const QString &uid, DeviceStorageSource source,
                                                            std::optional<int> attr);
std::optional<QList<TeslaOutlineRow>> cachedFilelistOutline(const QString &uid, DeviceStorageSource source,
                                                            std::optional<int> attr);
bool outlineSeen(const QString &uid, DeviceStorageSource source, std::optional<int> attr);
bool outlineRequestSent(const QString &uid);
// Drops the device's caches in memory and on disk; its open request stays.
void forgetFilelistCaches(const QString &uid);

extern HookSlot<const QString & /*uid*/, const MediaFilelistResult &> onFilelistPage;
extern HookSlot<const QString & /*uid*/, DeviceStorageSource, const QList<TeslaOutlineRow> & /*rows*/,
                qint64 /*total*/, std::optional<int> /*attr*/>
    onFilelistOutline;

void _resetFilelistForTests();

}  // namespace DeviceStorageApi
