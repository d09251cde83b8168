// File-list requests of the service hub and the in-memory caches of what the
// devices answered.

#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "library/filelist_disk_cache.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/device_cloud_event.h"

#include <QHash>
#include <QNetworkRequest>
#include <QPointer>

#include <exception>
#include <map>

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

// Runs last in noteFilelistPage, once the page is stored, so a listener that calls
// lastFilelistPage already gets the new one.
HookSlot<const QString & /*uid*/, const MediaFilelistResult &> onFilelistPage;
// Runs last in noteFilelistOutline, after the memory and disk caches have the rows. Seeding the
// caches does not run it.
HookSlot<const QString & /*uid*/, DeviceStorageSource, const QList<TeslaOutlineRow> & /*rows*/, qint64 /*total*/,
         std::optional<int> /*attr*/>
    onFilelistOutline;

}  // namespace DeviceStorageApi

namespace {

// Everything the file-list calls share. Requests, pages and managers are keyed by the bare uid;
// outlines, items and seen marks by _outlineKey, which adds medium and attr.
struct FilelistState {
    // The open request of a device. A request that is still waiting compares its own id with this
    // entry to learn that it was ended or replaced.
    QHash<QString, QString> reqId;
    // Written and removed together with reqId; notifyMqttReconnected needs both to send a request
    // again.
    QHash<QString, qint64> page;
    std::map<QString, FilelistRequestManager> managers;  // stable references for the process
    // Insertion order matters: the oldest entry goes first.
    QList<std::pair<QString, std::optional<int>>> outlineAttrByReq;
    // One page per device, whatever its medium or number: a newer page of the other medium takes
    // its place. Readers must therefore compare page and source.
    QHash<QString, MediaFilelistResult> lastPage;
    QHash<QString, QList<TeslaOutlineRow>> lastOutline;
    QHash<QString, QList<MediaFilelistItem>> lastItems;
    // Filled only by noteFilelistOutline, so it tells rows that came in as an outline from rows
    // that were merely seeded.
    QSet<QString> outlineSeenKeys;
    // Also takes a uid whose outline request was given up after the last try; see
    // requestFilelistOutline.
    QSet<QString> outlineSentUids;
    qint64 lastIdMs = 0;
};

// Built on first use, so it does not depend on the order in which globals of other source files
// are set up.
FilelistState &st() {
    static FilelistState s;
    return s;
}

// The word goes into request ids and cache keys, and notifyMqttReconnected reads the medium back
// from an id's "_usb" ending. A changed word must be changed there too.
QString word(DeviceStorageSource source) { return deviceStorageSourceWord(source); }


// Arguments are taken by value because the detached coroutine can outlive its caller; references
// would dangle after the first wait. The ping's result is dropped.
QCoro::Task<> pingDetached(QString uid, PresencePing args) {
    co_await DeviceStorageApi::pingPresence(uid, true, std::move(args));
}

// By value for the same reason as pingDetached. Whether the request went out is not reported, so
// callers learn of an answer only through the caches and hooks.
QCoro::Task<> requestDetached(QString uid, DeviceStorageSource source, qint64 page, bool forceNew) {
    co_await DeviceStorageApi::requestFilelistPage(uid, source, page, forceNew);
}

// A frame with both request keys empty ends any request presence carries.
PresencePing clearingPing() {
    PresencePing args;
    args.filelistReqId = QString();
    args.filelistSource = QString();
    return args;
}

}  // namespace

FilelistRequestKind DeviceStorageApi::_kindOf(qint64 page) { return filelistRequestKindOfPage(page); }

// The reverse of the page choice in requestFilelistOutline; the two must change together. Page -2,
// the outline without an attr, falls to the default like all other pages.
std::optional<int> DeviceStorageApi::_outlineAttrOfPage(qint64 page) {
    switch (page) {
    case -3: return 1;
    case -4: return 2;
    case -5: return 4;
    default: return std::nullopt;
    }
}

// For uid AB12 on USB, attr 4 gives "AB12/usb/4" and no attr gives "AB12/usb/0", so an attr of 0
// and a missing one share an entry. The uid comes first because forgetFilelistCaches drops entries
// by that prefix.
QString DeviceStorageApi::_outlineKey(const QString &uid, DeviceStorageSource source, std::optional<int> attr) {
    return uid + u'/' + word(source) + u'/' + QString::number(attr.value_or(0));
}

// The session id in lower-case hex, padded to at least four digits: 0x2a gives "002a-".
// isOwnFilelistReq knows this session's requests by it.
QString DeviceStorageApi::_filelistReqPrefix() {
    return u"%1-"_s.arg(_appSessionId(), 4, 16, QLatin1Char('0')).toLower();
}

// With a last value of 1000 and a clock at 1000, ms becomes 1001, "rt" in base 36, and the id
// reads like "002a-rt_usb". A clock that is set back is covered the same way. The counter is
// shared by all devices, so ids differ between them too.
QString DeviceStorageApi::_newFilelistReqId(DeviceStorageSource source) {
    // Two requests in the same millisecond would share an id, and a reply to
    // the older one would then pass for the newer.
    const qint64 ms = std::max(AppClock::nowMs(), st().lastIdMs + 1);
    st().lastIdMs = ms;
    return _filelistReqPrefix() + QString::number(ms, 36) + u'_' + word(source);
}

// Makes the manager on first use. The std::map keeps the returned reference valid while other
// devices are added; only the reset for tests ends it.
FilelistRequestManager &DeviceStorageApi::managerFor(const QString &uid) { return st().managers[uid]; }

// A reply without an id cannot be matched to a session and counts as our own; otherwise the
// session prefix decides.
bool DeviceStorageApi::isOwnFilelistReq(const std::optional<QString> &reqId) {
    if (!reqId || reqId->isEmpty()) return true;
    return reqId->startsWith(_filelistReqPrefix());
}

// No value means either an id that is not on the list or an outline that was asked for without an
// attr; the caller cannot tell the two apart.
std::optional<int> DeviceStorageApi::outlineAttrForReq(const std::optional<QString> &reqId) {
    if (!reqId) return std::nullopt;
    for (const auto &[id, attr] : st().outlineAttrByReq)
        if (id == *reqId) return attr;
    return std::nullopt;
}

// A known id is updated in place and keeps its age, so retries under one id do not push other
// entries out. A new id goes to the end, and beyond the cap the oldest ones are dropped.
void DeviceStorageApi::noteOutlineRequest(const QString &reqId, std::optional<int> attr) {
    auto &entries = st().outlineAttrByReq;
    for (auto &entry : entries) {
        if (entry.first == reqId) {
            entry.second = attr;
            return;
        }
    }
    entries.append({reqId, attr});
    while (entries.size() > kOutlineAttrMapCap) entries.removeFirst();
}

// Tries three ways in turn: the hotspot, the MQTT command, then the presence heartbeat. True means
// answered over the hotspot, handed over for sending, or no longer wanted; false means the
// heartbeat failed as well and the caller may try again. Except over the hotspot, the answer comes
// later, through the note functions.
QCoro::Task<bool> DeviceStorageApi::requestFilelistPage(QString uid, DeviceStorageSource source, qint64 page,
                                                        bool forceNew, bool quiet) {
    QString id;
    // An open id names its medium, and a reconnect re-sends on the medium the
    // id names: an id of the other medium is not reused.
    const std::optional<QString> open = openFilelistReqId(uid);
    if (!forceNew && open && open->endsWith(u'_' + word(source))) {
        id = *open;
    } else {
        id = _newFilelistReqId(source);
    }
    // Without this, fetchMediaFilelist could take the old page for the answer to a forced refresh.
    // It has to happen before the first wait below.
    if (forceNew) st().lastPage.remove(uid);
    // Set before the first co_await, so that a later request or endFilelistRequest can overtake
    // this one while it waits.
    st().reqId.insert(uid, id);
    st().page.insert(uid, page);

    const FilelistRequestKind kind = _kindOf(page);
    const std::optional<int> attr = kind == FilelistRequestKind::outline ? _outlineAttrOfPage(page) : std::nullopt;
    managerFor(uid).note(attr, kind, page, id);
    // Lets outlineAttrForReq find the attr later from the request id alone.
    if (kind == FilelistRequestKind::outline) noteOutlineRequest(id, attr);
    if (!quiet) appPrint(u"[APP-FLIST] request page uid=%1 req=%2 page=%3"_s.arg(uid, id).arg(page));

    const bool hotspot = co_await LocalDeviceLink::ready(uid);
    // The hotspot is looked up on a worker: a request that was ended or
    // replaced meanwhile is not sent. Nothing is left to send for its caller,
    // which therefore does not try again.
    if (st().reqId.value(uid) != id) {
        if (!quiet)
            appPrint(u"[APP-FLIST] request page dropped uid=%1 req=%2 (ended or replaced meanwhile)"_s.arg(uid, id));
        co_return true;
    }
    // A failed hotspot fetch is not final: the same id and page go on to MQTT.
    if (hotspot && co_await _localFilelistFetch(uid, source, page, id)) co_return true;

    // Without a session the command step is skipped and the heartbeat carries the request.
    QPointer<AppMqttSession> session = mqttSessionFor(uid);
    if (session) {
        AppMqttCommandResult result;
        try {
            // An exception becomes a failed result, so that a publish error leads to the heartbeat
            // below instead of leaving this method.
            result = co_await session->publishFilelistCommand(page, id, word(source));
        } catch (const AppException &e) {
            result = AppMqttCommandResult{false, e.message()};
        } catch (const std::exception &e) {
            result = AppMqttCommandResult{false, QString::fromUtf8(e.what())};
        }
        if (result.ok) {
            // The command has gone out, so presence need not carry a request any longer. Detached,
            // because the caller's result does not depend on this ping.
            startDetached(pingDetached(uid, clearingPing()));
            co_return true;
        }
        if (!quiet)
            appPrint(u"[APP-FLIST] 命令通道未就绪(%1),回落心跳 uid=%2 page=%3"_s.arg(result.message, uid).arg(page));
    }

    // Last resort: the heartbeat itself carries id, medium and page.
    PresencePing args;
    args.filelistReqId = id;
    args.filelistSource = word(source);
    args.filelistPage = page;
    const bool sent = co_await pingPresence(uid, true, args);
    if (!sent && !quiet)
        appPrint(u"[APP-FLIST] request page NOT SENT uid=%1 page=%2 (presence 发布失败,等调用方补发)"_s.arg(uid).arg(page));
    co_return sent;
}

// Fetches the list over HTTP from the device's hotspot and feeds the reply to noteFilelistPage or
// noteFilelistOutline, so caches and hooks are served before it returns true. False sends the
// caller on to MQTT. reqId is used for the log alone; it is not part of the HTTP request.
QCoro::Task<bool> DeviceStorageApi::_localFilelistFetch(QString uid, DeviceStorageSource source, qint64 page,
                                                        QString reqId) {
    const qint64 started = AppClock::monotonicMs();
    QString failure;
    try {
        QNetworkRequest request(LocalDeviceLink::filelistUri(page, word(source)));
        const QMap<QString, QString> headers = LocalDeviceLink::headers(uid);
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
        // Named, not `{}` inside the co_await: g++ 12 destroys braced
        // aggregates there twice, and the rule is kept for every type.
        const QByteArray noBody;
        const CloudReply reply =
            co_await CloudHttp::send(LocalDeviceLink::client(), "GET", request, noBody, kHotspotFetchTimeoutMs);
        const QString body = QString::fromUtf8(reply.body);
        // A 403 is noted as a failure of the link. Another status, such as 500, is only logged and
        // gives up this one fetch, without a mark against the link.
        if (reply.status != 200) {
            if (reply.status == 403)
                LocalDeviceLink::noteFailure(uid, u"filelist HTTP 403 "_s + body);
            else
                appPrint(u"[APP-FLIST] 热点直取 page=%1 HTTP %2,这次退回 MQTT"_s.arg(page).arg(reply.status));
            co_return false;
        }
        // The parser wants a topic beside the body; an HTTP reply has none, so a local one is
        // built from the uid.
        const AppDeviceCloudParseResult parsed = parseAppDeviceCloudEvent(body, u"local/"_s + uid + u"/up/filelist"_s);
        // Must stay ahead of the dereference of parsed.event below.
        if (parsed.rejected()) {
            LocalDeviceLink::noteFailure(uid, u"filelist "_s + parsed.rejection);
            co_return false;
        }
        const AppDeviceCloudEvent &event = *parsed.event;
        if (event.type == AppDeviceCloudEventType::filelistOutline) {
            // The parser gives an empty row list for a reply without "hh";
            // only an "hh" array is an outline (an empty one included).
            const std::optional<OrderedJson> json = OrderedJson::parse(reply.body);
            if (!event.outline || !json || !(*json)[u"hh"_s].isArray()) {
                LocalDeviceLink::noteFailure(uid, tr(u"outline 回包无 hh"_s));
                co_return false;
            }
            // A reply without a kind takes the attr of the page asked for, so page -4 gives 2.
            // Kind 0 means no attr, and any other kind is the attr itself.
            std::optional<int> attr;
            if (!event.kind)
                attr = _outlineAttrOfPage(page);
            else if (*event.kind != 0)
                attr = int(*event.kind);
            noteFilelistOutline(uid, source, *event.outline, event.total_files.value_or(0), attr);
        } else if (event.type == AppDeviceCloudEventType::filelistPage) {
            if (!event.files) {
                LocalDeviceLink::noteFailure(uid, tr(u"filelist 回包无 files"_s));
                co_return false;
            }
            // Missing fields are filled so that the reply stands for a whole list: 20 files and
            // nothing else give total 20, the page asked for, and eof true.
            noteFilelistPage(uid, source, *event.files, event.total_files.value_or(event.files->size()),
                             event.page.value_or(page), event.eof.value_or(true));
        } else {
            // A well-formed reply of another type is still no file list and counts against the
            // link.
            LocalDeviceLink::noteFailure(uid, trf(u"filelist 回包类型 {0}"_s, {toString(event.type)}));
            co_return false;
        }
        LocalDeviceLink::noteSuccess(uid);
        appPrint(u"[APP-FLIST] 热点直取 page=%1 src=%2 %3B %4ms req=%5"_s.arg(page)
                     .arg(word(source))
                     .arg(body.size())
                     .arg(AppClock::monotonicMs() - started)
                     .arg(reqId));
        co_return true;
    } catch (const AppException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // Both catch branches end here. No exception derived from std::exception, nor an AppException,
    // reaches requestFilelistPage, which can then go on to MQTT.
    LocalDeviceLink::noteFailure(uid, u"filelist "_s + failure);
    co_return false;
}

// Repeats the request until it goes out or kOutlineTries is used up. It does not wait for the
// outline itself, which arrives through noteFilelistOutline.
QCoro::Task<> DeviceStorageApi::requestFilelistOutline(QString uid, DeviceStorageSource source,
                                                       std::optional<int> attr) {
    // Must match _outlineAttrOfPage. An attr other than 1, 2 or 4, or none, asks for the plain
    // outline, page -2.
    const qint64 page = attr == 1 ? -3 : attr == 2 ? -4 : attr == 4 ? -5 : -2;
    // Cleared first, so outlineRequestSent answers false while the tries are running.
    st().outlineSentUids.remove(uid);
    const qint64 started = AppClock::monotonicMs();
    for (int attempt = 1; attempt <= kOutlineTries; ++attempt) {
        const bool first = attempt == 1;
        // The first try forces a new id and is logged. Later ones are quiet and go on with the
        // open id if it names the same medium, so one outline request does not use up an id per
        // try.
        if (co_await requestFilelistPage(uid, source, page, first, !first)) {
            st().outlineSentUids.insert(uid);
            if (!first)
                appPrint(u"[APP-FLIST] outline 第 %1 次尝试发出 page=%2 等待=%3ms"_s.arg(attempt)
                             .arg(page)
                             .arg(AppClock::monotonicMs() - started));
            co_return;
        }
        // No pause after the last try, since nothing follows it but giving up.
        if (attempt < kOutlineTries) co_await AppClock::sleep(kOutlineRetryMs);
    }
    // Set although nothing was sent: code that waits for outlineRequestSent would otherwise be
    // held up for as long as the link stays down.
    st().outlineSentUids.insert(uid);
    appPrint(u"[APP-FLIST] outline 重试 %1 次仍未发出 page=%2 耗时=%3ms,放行兜底(链路迟迟没就绪,通常是 bootstrap 慢)"_s
                 .arg(kOutlineTries)
                 .arg(page)
                 .arg(AppClock::monotonicMs() - started));
}

// Starts a request and then looks at lastPage at intervals until the wanted page is there. Without
// forceRefresh a stored page that matches is returned on the first look, while the new request
// still runs and updates the cache later.
QCoro::Task<MediaFilelistResult> DeviceStorageApi::fetchMediaFilelist(QString uid, bool forceRefresh, qint64 page,
                                                                      DeviceStorageSource source) {
    appPrint(u"[APP-FLIST] fetch uid=%1 source=%2 page=%3"_s.arg(uid, word(source)).arg(page));
    // The request runs eagerly up to its first wait, so the id and the drop
    // of the last page are in place before the first look.
    startDetached(requestDetached(uid, source, page, forceRefresh));
    for (int look = 0; look < kFetchLooks; ++look) {
        // Looked up afresh on each round: the hash can change during the sleep, which would leave
        // a kept iterator invalid.
        const auto it = st().lastPage.constFind(uid);
        // Both must match, as the entry may belong to another page or to the other medium.
        if (it != st().lastPage.cend() && it->page == page && it->source == source) co_return *it;
        co_await AppClock::sleep(kFetchLookEveryMs);
    }
    AppMqttSession *session = mqttSessionFor(uid);
    const QString mqtt = !session ? u"no-session"_s : session->isConnected() ? u"connected"_s : u"disconnected"_s;
    const auto last = st().lastPage.constFind(uid);
    const bool hasLast = last != st().lastPage.cend();
    appPrint(u"[APP-FLIST] fetch timeout uid=%1 page=%2 mqtt=%3 lastPage=%4 lastSource=%5"_s.arg(uid)
                 .arg(page)
                 .arg(mqtt)
                 .arg(hasLast ? QString::number(last->page) : u"null"_s)
                 .arg(hasLast ? toString(last->source) : u"null"_s));
    // A time-out is no exception: the caller gets a result without items that names the page and
    // medium asked for. Its online flag comes from the device's health state, not from the missing
    // answer.
    MediaFilelistResult empty;
    empty.online = !mcuLongOffline();
    empty.page = page;
    empty.source = source;
    co_return empty;
}

// Sends the open request again after a reconnect, under a new id; a device with no open request is
// left alone. The forced request also drops the last page.
void DeviceStorageApi::notifyMqttReconnected(const QString &uid) {
    if (!st().page.contains(uid) || !st().reqId.contains(uid)) return;
    const qint64 page = st().page.value(uid);
    // The medium is not stored separately; the id's ending tells it. "002a-rt_usb" gives usb, and
    // every other ending counts as tf.
    const DeviceStorageSource source =
        st().reqId.value(uid).endsWith(u"_usb"_s) ? DeviceStorageSource::usb : DeviceStorageSource::tf;
    appPrint(u"[APP-FLIST] mqtt reconnected, re-request filelist uid=%1 page=%2"_s.arg(uid).arg(page));
    startDetached(requestDetached(uid, source, page, true));
}

void DeviceStorageApi::endFilelistRequest(const QString &uid, const QString &reason) {
    // Copied before the removal below, because the log and the check for a clearing ping still
    // need the old values.
    const std::optional<QString> id = openFilelistReqId(uid);
    const std::optional<qint64> page = openFilelistPage(uid);
    appPrint(u"[APP-FLIST] endFilelistRequest uid=%1 reason=%2 clearing req=%3 page=%4"_s.arg(
        uid, reason, id.value_or(u"(无)"_s), page ? QString::number(*page) : u"(无)"_s));
    // Removing the id also stops a requestFilelistPage that is still waiting for the hotspot
    // lookup: it finds its id gone and sends nothing. Cached pages and outlines stay.
    st().page.remove(uid);
    st().reqId.remove(uid);
    // The clearing ping goes out only if a request was open and there is a session for the device.
    if (id && mqttSessionFor(uid)) {
        startDetached(pingDetached(uid, clearingPing()));
        appPrint(u"[APP-FLIST] end heartbeat request uid=%1"_s.arg(uid));
    }
}

std::optional<QString> DeviceStorageApi::openFilelistReqId(const QString &uid) {
    const auto it = st().reqId.constFind(uid);
    if (it == st().reqId.cend()) return std::nullopt;
    return *it;
}

// Negative while an outline request is open, as those use pages -2 to -5.
std::optional<qint64> DeviceStorageApi::openFilelistPage(const QString &uid) {
    const auto it = st().page.constFind(uid);
    if (it == st().page.cend()) return std::nullopt;
    return *it;
}

// Turns raw entries into items, makes them the device's last page and tells the listeners.
// fetchMediaFilelist finds its answer through the entry stored here.
void DeviceStorageApi::noteFilelistPage(const QString &uid, DeviceStorageSource source,
                                        const QList<OrderedJson> &rawItems, qint64 total, qint64 page, bool eof) {
    MediaFilelistResult result;
    result.items.reserve(rawItems.size());
    for (const OrderedJson &raw : rawItems) {
        // A copy, since the medium has to be added before parsing and the caller's list is const.
        OrderedJson object = raw;
        object.insert(u"source"_s, word(source));
        // One malformed entry must not cost the rest of the page.
        try {
            result.items.append(MediaFilelistItem::fromJson(object));
        } catch (const AppException &e) {
            appPrint(u"[FLIST] page entry skipped uid=%1 page=%2: %3"_s.arg(uid).arg(page).arg(e.message()));
        }
    }
    // The total as given, not the number of items kept: if one of 20 entries is skipped, items
    // holds 19 and total does not change.
    result.total = total;
    result.fetchedAtSec = AppClock::nowMs() / 1000;
    result.online = true;
    result.page = page;
    result.totalFiles = total;
    result.eof = eof;
    result.source = source;
    st().lastPage.insert(uid, result);
    appPrint(u"[FLIST] page received uid=%1 source=%2 page=%3 chunk=%4 total=%5 eof=%6"_s.arg(uid, toString(source))
                 .arg(page)
                 .arg(result.items.size())
                 .arg(total)
                 .arg(logFlag(eof)));
    onFilelistPage(uid, result);
}

// Replaces the rows held for this uid, medium and attr. An empty list is stored and marked as seen
// too, so an outline without recordings differs from one that has not come.
void DeviceStorageApi::noteFilelistOutline(const QString &uid, DeviceStorageSource source,
                                           const QList<TeslaOutlineRow> &rows, qint64 total, std::optional<int> attr) {
    const QString key = _outlineKey(uid, source, attr);
    st().lastOutline.insert(key, rows);
    FilelistDiskCache::recordOutline(uid, source, attr, rows, total);
    st().outlineSeenKeys.insert(key);
    appPrint(u"[FLIST-DBG] outline 缓存写入 key=%1 rows=%2"_s.arg(key).arg(rows.size()));
    appPrint(u"[FLIST] outline received uid=%1 source=%2 rows=%3 total=%4"_s.arg(uid, toString(source))
                 .arg(rows.size())
                 .arg(total));
    onFilelistOutline(uid, source, rows, total, attr);
}

void DeviceStorageApi::noteFilelistItems(const QString &uid, DeviceStorageSource source,
                                         const QList<MediaFilelistItem> &items, std::optional<int> attr) {
    // An empty list does not wipe the items known so far, in memory or on disk.
    if (items.isEmpty()) return;
    st().lastItems.insert(_outlineKey(uid, source, attr), items);
    FilelistDiskCache::recordItems(uid, source, attr, items);
}

// Fills gaps only, so rows or items that are already in memory win over the seed. It neither marks
// an outline as seen nor writes to disk nor runs a hook.
void DeviceStorageApi::seedFilelistCaches(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                                          const QList<MediaFilelistItem> &items,
                                          const std::optional<QList<TeslaOutlineRow>> &rows) {
    const QString key = _outlineKey(uid, source, attr);
    // Rows that are given but empty are seeded as a known empty outline, whereas an empty item
    // list below is ignored.
    if (rows && !st().lastOutline.contains(key)) st().lastOutline.insert(key, *rows);
    if (!items.isEmpty() && !st().lastItems.contains(key)) st().lastItems.insert(key, items);
}

std::optional<MediaFilelistResult> DeviceStorageApi::lastFilelistPage(const QString &uid) {
    const auto it = st().lastPage.constFind(uid);
    if (it == st().lastPage.cend()) return std::nullopt;
    return *it;
}

std::optional<QList<MediaFilelistItem>> DeviceStorageApi::cachedFilelistItems(const QString &uid,
                                                                              DeviceStorageSource source,
                                                                              std::optional<int> attr) {
    const auto it = st().lastItems.constFind(_outlineKey(uid, source, attr));
    if (it == st().lastItems.cend()) return std::nullopt;
    return *it;
}

// No value means nothing is cached; an empty list is an outline that is known to have no rows.
std::optional<QList<TeslaOutlineRow>> DeviceStorageApi::cachedFilelistOutline(const QString &uid,
                                                                              DeviceStorageSource source,
                                                                              std::optional<int> attr) {
    const auto it = st().lastOutline.constFind(_outlineKey(uid, source, attr));
    if (it == st().lastOutline.cend()) return std::nullopt;
    return *it;
}

// Stays false for rows that were only seeded; it takes a noted outline to make it true.
bool DeviceStorageApi::outlineSeen(const QString &uid, DeviceStorageSource source, std::optional<int> attr) {
    return st().outlineSeenKeys.contains(_outlineKey(uid, source, attr));
}

// True also when the request was given up, so it does not prove that the device was asked.
bool DeviceStorageApi::outlineRequestSent(const QString &uid) { return st().outlineSentUids.contains(uid); }

// Drops what is known of the device's files, in memory and on disk. The open request, its manager
// and the sent mark are kept.
void DeviceStorageApi::forgetFilelistCaches(const QString &uid) {
    // With the slash, AB1 never takes AB12's entries along.
    const QString prefix = uid + u'/';
    const auto dropPrefixed = [&prefix](auto &hash) {
        for (auto it = hash.begin(); it != hash.end();) {
            // erase returns the next valid iterator, so it moves on only in the other branch;
            // doing both would skip an entry.
            if (it.key().startsWith(prefix))
                it = hash.erase(it);
            else
                ++it;
        }
    };
    dropPrefixed(st().lastOutline);
    dropPrefixed(st().lastItems);
    for (auto it = st().outlineSeenKeys.begin(); it != st().outlineSeenKeys.end();) {
        if (it->startsWith(prefix))
            it = st().outlineSeenKeys.erase(it);
        else
            ++it;
    }
    // Keyed by the bare uid, so the prefix does not apply here.
    st().lastPage.remove(uid);
    // Memory is clear on return, but the disk part is detached and may finish later.
    startDetached(FilelistDiskCache::forget(uid));
}

void DeviceStorageApi::_resetFilelistForTests() {
    // Also destroys the managers, so a reference from managerFor must not be kept across this
    // call.
    st() = FilelistState();
    onFilelistPage.clear();
    onFilelistOutline.clear();
    LocalDeviceLink::resetForTests();
}
