/*
 * Turns the messages of a device's MQTT session into changes on its home card and into notes for
 * the hub's per-device state. _handleCloudEvent is the entry and keeps exceptions in;
 * _applyCloudEvent settles presence and offline reports first, then does what live messages share,
 * then collects the fields of one event type and applies them to the card in a single step at the
 * end. The order matters, because the test for a late offline report relies on session and
 * sequence numbers recorded from earlier live messages. Cases that return from inside the switch
 * may feed the hub but leave the card as it was.
 */
#include "home/home_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "library/filelist_request_manager.h"
#include "messaging/app_mqtt_session.h"
#include "models/app_settings_store.h"
#include "models/device_storage_source.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

using EventType = AppDeviceCloudEventType;

QString flagText(bool b) { return b ? u"true"_s : u"false"_s; }

template <typename T>
QString orNull(const std::optional<T> &v) {
    if (!v) return u"null"_s;
    // The branch is chosen at compile time, since QString::number has no overload for a QString
    // and a plain if would not compile for text.
    if constexpr (std::is_same_v<T, QString>) return *v;
    else return QString::number(*v);
}

// The message carries a device number of its own (a blank one says nothing).
bool carriesUid(const AppDeviceCloudEvent &event) { return event.uid && !event.uid->trimmed().isEmpty(); }

// Wall-clock milliseconds of the moment the message arrived.
qint64 receivedAtMs(const AppDeviceCloudEvent &event) {
    // A message without a valid arrival time counts as having arrived now.
    return event.receivedAt.isValid() ? event.receivedAt.toMSecsSinceEpoch() : AppClock::nowMs();
}

// The value under "status" of an mcu_presence payload; undefined when the
// payload is no JSON object or has no such key.
QJsonValue presenceStatus(const QString &payload) {
    // Broken or empty text gives a null document, which is no object, so a parse failure ends in
    // the same undefined value as a missing key.
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
    if (!doc.isObject()) return QJsonValue(QJsonValue::Undefined);
    return doc.object().value(u"status"_s);
}

// The bridge fields of a status or an insert event: only what was reported
// replaces what the card holds.
void applyBridgeFields(DeviceItemChanges &ch, const AppDeviceCloudEvent &event) {
    // The mode and its known flag are set together, because _storageLine shows nothing unless both
    // are there.
    if (event.bridge_mode) {
        ch.bridgeMode = HomePageState::_bridgeModeWord(*event.bridge_mode);
        ch.bridgeModeKnown = true;
    }
    if (event.bridge_prefer) ch.bridgePrefer = HomePageState::_bridgeModeWord(*event.bridge_prefer);
}

// The get_wifi send runs on by itself; only a failure is looked at, so that
// the device's next online report asks again.
QCoro::Task<> askForPairCode(QPointer<HomePageState> self, QPointer<AppMqttSession> session, QString uid) {
    AppMqttCommandResult result;
    if (session) {
        result = co_await session->publishGetWifiCommand();
    } else {
        result.message = u"session gone"_s;
    }
    // The screen may be gone after the wait. After a success the number stays in
    // _localPairRequested, which holds back further requests.
    if (!self || result.ok) co_return;
    // `uid` is the normalised number that _maybeRequestLocalPair inserted; another spelling would
    // not be found and the device would not be asked again.
    self->_localPairRequested.remove(uid);
    appPrint(u"[LOCAL] get_wifi 没发出去("_s + result.message + u"),下次上线再问"_s);
}

}  // namespace

void HomePageState::_handleCloudEvent(const QString &cardId, const AppDeviceCloudEvent &event) {
    // A message that arrives after the screen was closed is dropped whole, hub notes included.
    if (!_mounted) return;
    // Called from the session's message slot: nothing may escape from here.
    try {
        // The card is written last, so an exception on the way leaves its fields alone, while hub
        // notes already made stay.
        _applyCloudEvent(cardId, event);
    } catch (const std::exception &e) {
        appPrint(u"[HOME] _handleCloudEvent failed deviceId="_s + cardId + u" err="_s + QString::fromUtf8(e.what()));
    } catch (...) {
        appPrint(u"[HOME] _handleCloudEvent failed deviceId="_s + cardId + u" err=unknown"_s);
    }
}

void HomePageState::_applyCloudEvent(const QString &cardId, const AppDeviceCloudEvent &event) {
    if (event.type != EventType::online)
        appPrint(u"[HOME] _handleCloudEvent deviceId="_s + cardId + u" type="_s + toString(event.type));
    // This is a copy of the card as it was before the message. The vehicle and disk-warning
    // comparisons below rely on it holding the old values.
    const std::optional<DeviceItem> found = card(cardId);
    if (!found) {
        appPrint(u"[HOME] device not found for incoming event, ignored"_s);
        return;
    }
    const DeviceItem &current = *found;
    // Every cache below is keyed by the card's device number. A payload that
    // names another device must not reach that device's state through this
    // card (the session drops such messages already; this holds for any
    // other path to the handler too).
    const QString uid = current.uid;
    // A message without a number passes and is taken to be about this card. Both sides are
    // normalised, so a mere difference in spelling does not drop it.
    if (carriesUid(event) && normalizedDeviceUid(*event.uid) != normalizedDeviceUid(uid)) {
        appPrint(u"[HOME] drop event naming another device deviceId="_s + cardId + u" uid="_s + *event.uid +
                 u" card_uid="_s + uid);
        return;
    }

    // Handled before the live/retained split, so a retained presence message counts as well.
    if (event.type == EventType::mcuPresence) {
        // Without the flag the message says neither online nor offline.
        if (!event.mcu_online) return;
        if (!*event.mcu_online) {
            appPrint(u"[HOME] mcu_presence offline deviceId="_s + cardId);
            _cancelStatusHandshake(cardId);
            _markDeviceOffline(cardId, ::tr(u"设备已离线"_s));
            return;
        }
        appPrint(u"[HOME] mcu_presence online deviceId="_s + cardId);
        _cancelStatusHandshake(cardId);
        // Being reported online is the moment to ask for a missing hotspot code.
        _maybeRequestLocalPair(cardId, uid);
        // The status may be undefined here, if the payload is no JSON object or lacks the key.
        _applyMcuOnline(cardId, presenceStatus(event.payload));
        return;
    }

    // `online` is optional, and an empty one does not equal false. A report without the flag
    // therefore goes on as an ordinary status.
    if (event.type == EventType::online && event.online == false) {
        // An offline report can arrive after newer messages. With session 5 and sequence 40 known,
        // one from session 5 with 38 is dropped, while one from session 6 is believed.
        if (_isStaleMcuMessage(cardId, event)) {
            // Looked up only for the log; the decision has already been made.
            const std::optional<qint64> knownSid =
                _mcuSessionIds.contains(cardId) ? std::optional<qint64>(_mcuSessionIds.value(cardId)) : std::nullopt;
            const std::optional<qint64> knownSeq =
                _mcuSeqs.contains(cardId) ? std::optional<qint64>(_mcuSeqs.value(cardId)) : std::nullopt;
            appPrint(u"[HOME] drop stale offline deviceId="_s + cardId + u" sid="_s + orNull(event.mcu_session_id) +
                     u" seq="_s + orNull(event.seq) + u" known_sid="_s + orNull(knownSid) + u" known_seq="_s +
                     orNull(knownSeq));
            return;
        }
        appPrint(u"[HOME] device reported offline deviceId="_s + cardId + u" retained="_s + flagText(event.retained));
        _cancelStatusHandshake(cardId);
        _markDeviceOffline(cardId, ::tr(u"设备已离线"_s));
        return;
    }

    // ---- what every other message does first ----
    const bool live = !event.retained;
    // A live message answers the question the handshake and the offline probe were waiting on, so
    // both are stopped.
    if (live) {
        _cancelStatusHandshake(cardId);
        _cancelOfflineProbe(cardId);
        // Only a topic with /up/ in it is passed to the hub as the device being online.
        if (event.topic.contains(u"/up/"_s)) DeviceStorageApi::notifyMcuOnline(uid, true);
        // Recorded after the offline branch, so a dropped late report cannot change the numbers it
        // was measured against.
        _noteMcuFreshness(cardId, event);
    }
    // A retained message is the broker's memory of an earlier run: it says
    // what the device is, not that it is there now.
    DeviceItemChanges ch{.isRegistered = true,
                         .mcuVersion = event.mcu_version,
                         .mcuBuildTime = event.mcu_build_time,
                         .pyVersion = event.py_version,
                         .pyBuildTime = event.py_build_time,
                         .vehicleModel = event.vehicle_model};
    if (live) ch.isConnected = true;
    // Stored as reported, even if parseVehicleModel does not know the word.
    if (event.vehicle_model) AppSettingsStore::saveVehicleForUid(uid, event.vehicle_model);
    const VehicleModel reported = parseVehicleModel(event.vehicle_model);
    // A model that reads as unknown is no evidence of a different car, so it does not cost the
    // cached listings.
    if (reported != VehicleModel::unknown && reported != current.vehicle()) {
        // Listings of one car's recorder say nothing about another's.
        appPrint(u"[HOME] vehicle "_s + current.vehicleModel.value_or(u"null"_s) + u" -> "_s + *event.vehicle_model +
                 u" deviceId="_s + cardId + u", 列表缓存作废"_s);
        // Done before the switch, so a listing page handled there lands in the emptied cache
        // instead of being wiped with it.
        DeviceStorageApi::forgetFilelistCaches(uid);
    }

    switch (event.type) {
    case EventType::online: {
        if (event.tf_present) {
            ch.tfCardPresent = *event.tf_present;
            ch.tfCardKnown = true;
        }
        if (event.usb_present) {
            ch.usbStoragePresent = *event.usb_present;
            ch.usbStorageKnown = true;
        }
        // Compared with the old value so that only a change is logged and stored. A reported empty
        // text counts as a change and clears an earlier warning.
        if (event.disk_warn && *event.disk_warn != current.diskWarn) {
            appPrint(u"[MEDIA] disk_warn uid="_s + uid + u" old="_s + current.diskWarn + u" new="_s + *event.disk_warn);
            ch.diskWarn = *event.disk_warn;
        }
        // A medium in use must be there, so the mode fills in a presence the report leaves out. TF
        // mode without tf_present marks the TF card present; with tf_present false, the explicit
        // word stands.
        if (event.bridge_mode) {
            if (*event.bridge_mode == AppBridgeMode::tfCard) {
                if (!event.tf_present) {
                    ch.tfCardPresent = true;
                    ch.tfCardKnown = true;
                }
            } else if (!event.usb_present) {
                ch.usbStoragePresent = true;
                ch.usbStorageKnown = true;
            }
        }
        applyBridgeFields(ch, event);
        // A retained report cannot vouch for the device being there now, so the card says its
        // state is being confirmed.
        ch.cloudStatusMessage = live ? _onlineStatusMessage(event.bridge_mode, event.bridge_prefer)
                                     : ::tr(u"正在确认设备状态…"_s);

        if (event.up_job && !event.up_job->isEmpty()) {
            const qint64 total = event.up_total.value_or(0);
            const qint64 progress = event.up_progress.value_or(-1);
            // A missing total reads as 0 and a missing progress as -1. A job name alone is
            // therefore not passed on, while a progress of 0 without a total is.
            if (total > 0 || progress >= 0)
                DeviceStorageApi::noteUploadProgress(*event.up_job, event.up_sent.value_or(0), total,
                                                     event.up_kbps.value_or(0), progress);
        }
        // These notes need a message that names its device. They are filed under the card's
        // number, which was matched above.
        if (carriesUid(event)) {
            const QString ms = event.monitor_state.value_or(QString());
            if (!ms.isEmpty()) DeviceStorageApi::noteMonitorState(uid, ms, event.pushed);
            // Handed over even when the message has no session id, as are the camera and clip
            // fields below; the other notes here wait for a value.
            DeviceStorageApi::noteMcuSession(uid, event.mcu_session_id);
            if (event.tl_st && !event.tl_st->isEmpty()) DeviceStorageApi::noteTeslaLiveSt(uid, *event.tl_st);
            DeviceStorageApi::noteTeslaLiveCams(uid, event.tl_cm);
            DeviceStorageApi::noteTeslaLiveClip(uid, event.tl_name, event.tl_cpos, event.tl_pts);
            // Tied to the monitor state being present at all, so an empty one still passes the
            // replay field on, although it was not noted as a state.
            if (event.monitor_state) DeviceStorageApi::noteReplay(uid, event.rp);
            if (event.live_ready) DeviceStorageApi::noteLiveReady(uid, event.live_ready, event.live_prebuf_kb);
            if (event.monitor_codec && !event.monitor_codec->isEmpty())
                DeviceStorageApi::noteMonitorCodec(uid, *event.monitor_codec);
            if (event.cmd_ack || event.cmd_last)
                DeviceStorageApi::noteCmdAck(uid, event.cmd_ack, event.cmd_last, event.cmd_ack_sid);
            if (event.live_owner || event.dl_owner)
                DeviceStorageApi::noteResourceOwners(uid, event.live_owner, event.dl_owner);
            if (event.csq) DeviceStorageApi::noteSignal(uid, *event.csq);
        }
        // Wi-Fi and backup come whole with every numbered report: one
        // without them says they are gone.
        if (live && event.seq && event.topic.endsWith(u"/up/status"_s)) {
            DeviceStorageApi::noteWifiStatus(uid, event.wifi);
            DeviceStorageApi::noteBackupStatus(uid, event.bk);
        }
        if (live) {
            _lastStatusAt.insert(cardId, receivedAtMs(event));
            // Busy means an upload job is named or the monitor state is something other than empty
            // or "idle". A report with neither gives false and so ends an earlier busy mark.
            const bool busy = (event.up_job && !event.up_job->isEmpty()) ||
                              (event.monitor_state && !event.monitor_state->isEmpty() &&
                               *event.monitor_state != u"idle"_s);
            _deviceBusy.insert(cardId, busy);
            // The card's own mark is set with every live report, the hub's only if the message
            // names the device.
            if (carriesUid(event)) DeviceStorageApi::noteMcuBusy(uid, busy);
        }
        break;
    }
    case EventType::bridgeModeUpdated:
        // Without the medium there is nothing to show; the card stays as it is.
        if (!event.bridge_mode) return;
        applyBridgeFields(ch, event);
        ch.cloudStatusMessage = _onlineStatusMessage(event.bridge_mode, event.bridge_prefer);
        break;
    case EventType::tfInserted:
        ch.tfCardPresent = true;
        ch.tfCardKnown = true;
        applyBridgeFields(ch, event);
        ch.cloudStatusMessage =
            event.bridge_mode ? trf(u"MQTT 已连接，TF 卡已插入，当前存储设备: {0}"_s, {_bridgeModeLabel(*event.bridge_mode)})
                              : ::tr(u"MQTT 已连接，TF 卡已插入"_s);
        break;
    case EventType::tfRemoved:
        // Bridge fields are not read on a removal, here or for USB; the mode on the card stays
        // until another report brings one.
        ch.tfCardPresent = false;
        ch.tfCardKnown = true;
        ch.cloudStatusMessage = ::tr(u"MQTT 已连接，TF 卡已拔出"_s);
        break;
    case EventType::usbInserted:
        ch.usbStoragePresent = true;
        ch.usbStorageKnown = true;
        applyBridgeFields(ch, event);
        ch.cloudStatusMessage =
            event.bridge_mode
                ? trf(u"MQTT 已连接，USB 存储已插入，当前存储设备: {0}"_s, {_bridgeModeLabel(*event.bridge_mode)})
                : ::tr(u"MQTT 已连接，USB 存储已插入"_s);
        break;
    case EventType::usbRemoved:
        ch.usbStoragePresent = false;
        ch.usbStorageKnown = true;
        ch.cloudStatusMessage = ::tr(u"MQTT 已连接，USB 存储已拔出"_s);
        break;
    case EventType::filelistPage: {
        // Other apps watching the same device get their replies on the same
        // topic; only our own requests' pages are ours to store.
        if (!DeviceStorageApi::isOwnFilelistReq(event.req_id)) {
            appPrint(u"[FLIST] 丢弃别的 App 的列表回包 req="_s + orNull(event.req_id) + u" page="_s + orNull(event.page));
            return;
        }
        if (!event.source || !event.files) return;
        const QList<OrderedJson> &items = *event.files;
        // Missing paging fields make the reply a complete listing: 12 files without them count as
        // total 12, page 0, last page.
        DeviceStorageApi::noteFilelistPage(uid, parseDeviceStorageSource(event.source), items,
                                           event.total_files.value_or(items.size()), event.page.value_or(0),
                                           event.eof.value_or(true));
        return;
    }
    case EventType::filelistOutline: {
        if (!DeviceStorageApi::isOwnFilelistReq(event.req_id)) {
            appPrint(u"[FLIST] 丢弃别的 App 的摘要回包 req="_s + orNull(event.req_id) + u" kind="_s + orNull(event.kind));
            return;
        }
        if (!event.source || !event.outline) return;
        // Matched for every accepted outline, so the pending request is
        // retired whatever decides the category.
        const std::optional<FilelistRequestContext> ctx =
            DeviceStorageApi::managerFor(uid).match(event.req_id.value_or(QString()));
        // Left empty, this stands for all categories.
        std::optional<int> attr;
        // The reply's own kind decides first, then the request it answers, then the lookup by
        // request id. Kind 0 leaves the category empty even if the request asked for 3; without a
        // kind, that 3 is used.
        if (event.kind) {
            // 0 is the outline of all categories, whatever was asked for.
            if (*event.kind != 0) attr = int(*event.kind);
        } else if (ctx && ctx->attr()) {
            attr = ctx->attr();
        } else {
            attr = DeviceStorageApi::outlineAttrForReq(event.req_id);
        }
        appPrint(u"[FLIST-DBG] outline 归类 kind="_s + orNull(event.kind) + u" ctx="_s +
                 (ctx ? ctx->toString() : u"null"_s) + u" -> attr="_s + orNull(attr));
        // An outline has no file list to count here, so a missing total is given as 0.
        DeviceStorageApi::noteFilelistOutline(uid, parseDeviceStorageSource(event.source), *event.outline,
                                              event.total_files.value_or(0), attr);
        return;
    }
    case EventType::wifiCfg: {
        if (!event.wifi_cfg) return;
        const AppWifiCfg &cfg = *event.wifi_cfg;
        // The configuration is noted whoever asked for it; only the pair code below depends on the
        // asker.
        DeviceStorageApi::noteWifiCfg(uid, cfg);
        // A pair code is handed to the terminal that asked for it; one meant
        // for another app is not ours to keep.
        if (!cfg.local_code.isEmpty() && cfg.local_sid == qint64(DeviceStorageApi::_appSessionId()))
            _collab.notePairCode(uid, cfg.local_code);
        return;
    }
    case EventType::unknown:
        // A status this app cannot read still shows that the device is there.
        if (live && event.topic.endsWith(u"/up/status"_s)) {
            // Only the time of the last status moves; the busy mark and the card stay as they
            // were.
            _lastStatusAt.insert(cardId, receivedAtMs(event));
            appPrint(u"[HOME] up/status 解析失败,仍记为心跳 deviceId="_s + cardId + u" len="_s +
                     QString::number(event.payload.size()));
        }
        return;
    case EventType::mcuPresence: return;  // handled above
    }

    // The changes go onto the card as it is now, not onto the copy taken at the start, and fields
    // left unset keep their values.
    _updateCard(cardId, [&ch](const DeviceItem &d) { return d.copyWith(ch); });
}

void HomePageState::_noteMcuFreshness(const QString &cardId, const AppDeviceCloudEvent &event) {
    _recordMcuFreshness(cardId, event.mcu_session_id, event.seq);
}

// Stale means not provably newer than what is known. With session 7 and sequence 20 known, session
// 6 is stale and session 8 is not; within session 7, 21 is fresh, while 20 or a missing sequence
// is stale.
bool HomePageState::_isStaleMcuMessage(const QString &cardId, const AppDeviceCloudEvent &event) const {
    // With no session id in the message, or none known for the card, there is nothing to compare
    // and the message is believed.
    if (!event.mcu_session_id || !_mcuSessionIds.contains(cardId)) return false;
    const qint64 knownSid = _mcuSessionIds.value(cardId);
    if (*event.mcu_session_id < knownSid) return true;
    if (*event.mcu_session_id > knownSid) return false;
    if (!_mcuSeqs.contains(cardId)) return false;
    const qint64 knownSeq = _mcuSeqs.value(cardId);
    return !event.seq || knownSeq >= *event.seq;
}

// Sends at most one request per device at a time, and none while a code is held. If the
// hasPairCode entry is empty, no code counts as held.
void HomePageState::_maybeRequestLocalPair(const QString &cardId, const QString &uid) {
    const QString n = normalizedDeviceUid(uid);
    if (n.isEmpty()) return;
    if (_collab.hasPairCode && _collab.hasPairCode(n)) return;
    if (_localPairRequested.contains(n)) return;
    AppMqttSession *session = _sessions.value(cardId);
    // Leaves before the number is marked, so the next online presence can try again.
    if (!session) return;
    // Marked before the send starts: a send that fails at once removes the mark, and inserting it
    // afterwards would leave the device blocked.
    _localPairRequested.insert(n);
    appPrint(u"[LOCAL] 本机没有 "_s + n + u" 的热点配对码,设备在线,发 get_wifi 领一个"_s);
    startDetached(askForPairCode(QPointer<HomePageState>(this), QPointer<AppMqttSession>(session), n));
}

DeviceMessageItem HomePageState::_buildMessage(qint64 at, const QString &cardId) {
    return DeviceMessageItem{.cardId = cardId, .at = at};
}

// Newest first, with the oldest dropped from the end beyond kMaxMessages. No change signal is sent
// from here, so the caller has to see to it, as _sendBridgeModeCommandTask does.
void HomePageState::_pushMessage(const QString &cardId) {
    _messages.prepend(_buildMessage(AppClock::nowMs(), cardId));
    while (_messages.size() > kMaxMessages) _messages.removeLast();
}
