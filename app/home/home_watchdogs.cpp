/*
 * Decides when a device card goes offline and how it comes back. A silence report enters at
 * _onMcuOffline, which either mends the presence link or lets _mcuOfflineVerdict tell a silent
 * device from a dead computer network; _markDeviceOffline then updates the card and starts
 * numbered probe rounds. The way back is a cloud status check, set off by a probe, a heartbeat or
 * the returning network. Beside this, one pass reconnects dropped main sessions and a timer sends
 * presence frames. Coroutines that use the page hold it by QPointer and test it after a wait.
 */
#include "home/home_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

QString flagText(bool b) { return b ? u"true"_s : u"false"_s; }

// Device numbers from the presence worker and the hub may differ in case and
// surrounding blanks from the card's.
QString uidKey(const QString &uid) { return uid.trimmed().toUpper(); }

// Stops a timer that may be the one whose signal is running.
void retire(std::unique_ptr<ClockTimer> &timer) {
    if (!timer) return;
    timer->stop();
    // release() empties the caller's pointer at once, so a new timer can be stored straight away,
    // while deleteLater keeps the old object alive until its running signal handler has returned.
    timer.release()->deleteLater();
}

// A presence frame sent without waiting for whether the session took it.
QCoro::Task<> sendPresence(QString uid) { co_await DeviceStorageApi::pingPresence(std::move(uid), true); }

}  // namespace

// ---- offline marking ------------------------------------------------------------

void HomePageState::_markDeviceOffline(const QString &cardId, const QString &reason) {
    if (!_mounted) return;
    const std::optional<DeviceItem> c = card(cardId);
    if (!c) return;
    const QString uid = c->uid;
    DeviceStorageApi::notifyMcuOnline(uid, false);

    if (const std::optional<QString> watched = DeviceStorageApi::activeMonitorUid) {
        if (uidKey(*watched) == uidKey(uid)) {
            startDetached(DeviceStorageApi::stopActiveMonitor());
        } else {
            // Another device's live view has nothing to do with this one going.
            appPrint(u"[HOME] offline deviceId=%1 uid=%2, keep live of %3"_s.arg(cardId, uid, *watched));
        }
    }
    // With the time gone, a later silence report for this card cannot take the "main link fresh"
    // way out of _onMcuOffline until a new status has been noted.
    _lastStatusAt.remove(cardId);

    // Only the device's own silence can be blamed on its signal; a reason
    // such as the computer's network being down never turns into it.
    const bool silence = reason.startsWith(u"设备已离线"_s) || reason.startsWith(::tr(u"设备已离线"_s));
    // The reason may arrive already translated, as from _mcuOfflineVerdict, so silence was tested
    // against both the source text and its translation. The signal is looked up only when that
    // test holds.
    const bool weak = silence && DeviceStorageApi::isWeakSignal(uid);
    if (weak) {
        const std::optional<qint64> csq = DeviceStorageApi::lastCsq(uid);
        appPrint(u"[HOME] offline with weak signal deviceId=%1 csq=%2 reason=%3"_s.arg(
            cardId, csq ? QString::number(*csq) : u"?"_s, reason));
    }
    const QString line = weak ? DeviceStorageApi::weakSignalMessage() : reason;
    // The lambda holds `line` by reference, so it has to run before this method returns.
    _updateCard(cardId, [&line](const DeviceItem &d) {
        return d.copyWith(
            {.tfCardPresent = false, .usbStoragePresent = false, .isConnected = false, .cloudStatusMessage = line});
    });
    if (weak) _showWeakSignalNotice(cardId);
    // This has to follow the card update: _startOfflineProbeLoop returns at once for a card that
    // still says connected.
    _startOfflineProbeLoop(cardId);
}

void HomePageState::_cancelStatusHandshake(const QString &cardId) { _handshakeIds.remove(cardId); }

// ---- offline probe ------------------------------------------------------------------

void HomePageState::_startOfflineProbeLoop(const QString &cardId) {
    const std::optional<DeviceItem> c = card(cardId);
    if (!c || c->isConnected || !c->isRegistered) return;
    const QString uid = c->uid.trimmed();
    if (uid.isEmpty()) return;
    // Each start takes a fresh number and overwrites the card's entry, which ends an older loop
    // without touching it. If loop 4 is sleeping when loop 5 starts, loop 4 finds 5 in the map on
    // waking and returns.
    const qint64 probeId = ++_offlineProbeSeq;
    _offlineProbeIds.insert(cardId, probeId);
    appPrint(u"[OFFLINE-PROBE] start deviceId=%1 uid=%2 probeId=%3"_s.arg(cardId, uid).arg(probeId));
    startDetached(_offlineProbeRounds(QPointer<HomePageState>(this), cardId, uid, probeId));
}

// Asks the cloud about one offline card, round after round, until the device is confirmed, the
// card is connected or gone, the rounds run out, or another loop takes over. The arguments are
// taken by value because the loop outlives the call that started it.
QCoro::Task<> HomePageState::_offlineProbeRounds(QPointer<HomePageState> self, QString cardId, QString uid,
                                                 qint64 probeId) {
    // Tested again after each wait, since the page, the account or the card's probe number may
    // have changed meanwhile. The test of self comes first and guards the two that follow.
    auto stillOurs = [&] {
        return self && self->_servesAccount() && self->_offlineProbeIds.value(cardId, -1) == probeId;
    };
    for (int round = 0;; ++round) {
        if (!stillOurs()) co_return;
        // Counting starts at 0, so a limit of 3 gives rounds 0, 1 and 2 and stops on the fourth
        // pass. Rounds that merely wait for the session count as well.
        if (round == kOfflineProbeRounds) {
            appPrint(u"[OFFLINE-PROBE] stop after %1 rounds deviceId=%2, wait for device heartbeat"_s.arg(round).arg(
                cardId));
            self->_cancelOfflineProbe(cardId);
            co_return;
        }
        const std::optional<DeviceItem> c = self->card(cardId);
        if (!c) co_return;
        if (c->isConnected) {
            self->_cancelOfflineProbe(cardId);
            co_return;
        }
        // Looked up anew in each round and not used after a wait, because the session may be
        // replaced or deleted in between.
        AppMqttSession *session = self->_sessions.value(cardId);
        if (session && session->isConnected()) {
            appPrint(u"[OFFLINE-PROBE] ping presence uid=%1 deviceId=%2"_s.arg(uid, cardId));
            // Named first: g++ 12 destroys a braced temporary inside a
            // co_await expression twice.
            PresencePing frame{.maxDelayMs = kOfflineProbeMaxDelayMs};
            co_await DeviceStorageApi::pingPresence(uid, true, std::move(frame));
            if (!stillOurs()) co_return;
            appPrint(u"[OFFLINE-PROBE] get_status uid=%1 deviceId=%2"_s.arg(uid, cardId));
            // Stays empty when the request throws, which then counts as "not confirmed" and leads
            // to the next round instead of ending the loop.
            std::optional<QJsonObject> reply;
            try {
                reply = co_await DeviceStorageApi::getStatusHandshake(uid);
            } catch (const std::exception &e) {
                appPrint(u"[OFFLINE-PROBE] get_status error deviceId=%1 err=%2"_s.arg(cardId,
                                                                                     QString::fromUtf8(e.what())));
            }
            if (!stillOurs()) co_return;
            // A missing or non-boolean device_online reads as false, so only an explicit true
            // brings the card back.
            if (reply && reply->value(u"device_online"_s).toBool(false)) {
                appPrint(u"[OFFLINE-PROBE] MCU confirmed online deviceId="_s + cardId);
                self->_cancelOfflineProbe(cardId);
                self->_cancelStatusHandshake(cardId);
                self->_applyMcuOnline(cardId, reply->value(u"status"_s));
                co_return;
            }
        } else {
            appPrint(u"[OFFLINE-PROBE] wait mqtt deviceId="_s + cardId);
        }
        // The pause comes last, so the first ping goes out without delay. It adds to the time the
        // ping and the request took, and the check at the top of the loop covers it.
        co_await AppClock::sleep(kOfflineProbeEveryMs);
    }
}

void HomePageState::_reprobeOfflineDevices(const QString &reason) {
    appPrint(u"[HOME] reprobe offline devices reason="_s + reason);
    // A copy is walked, so that work started inside the loop may change _devices without upsetting
    // the iteration.
    const QList<DeviceItem> cards = _devices;
    for (const DeviceItem &d : cards) {
        // A card that already has a probe is left alone; starting again would replace its number
        // and set its round count back to zero.
        if (!d.isRegistered || d.isConnected || _offlineProbeIds.contains(d.id)) continue;
        appPrint(u"[OFFLINE-PROBE] reprobe (%1) deviceId=%2"_s.arg(reason, d.id));
        _startOfflineProbeLoop(d.id);
    }
}

// ---- connection watchdog ------------------------------------------------------------

void HomePageState::_reconnectDeadMainSessions() {
    if (!_servesAccount()) return;
    const qint64 now = AppClock::nowMs();
    const QList<QString> cardIds = _sessions.keys();
    for (const QString &cardId : cardIds) {
        AppMqttSession *session = _sessions.value(cardId);
        if (!session || session->isConnected()) continue;
        if (_connectsInFlight.contains(cardId) || _watchdogReconnecting.contains(cardId)) continue;
        // A pending retry timer will make its own attempt, so the watchdog keeps out of its way.
        if (_connectRetryTimers.count(cardId) != 0) continue;
        // Holds back a card that was refused earlier. With 160000 stored, a pass at 130000 skips
        // the card and a pass at 160000 goes on.
        if (_connectNotBefore.contains(cardId) && _connectNotBefore.value(cardId) > now) continue;
        const std::optional<DeviceItem> c = card(cardId);
        if (!c) continue;
        appPrint(u"[MQTT-WD] 主连接断开 device=%1 uid=%2，看门狗重连"_s.arg(cardId, c->uid));
        // Both marks are set before the coroutine starts, because it begins running inside
        // startDetached and removes them itself. Set afterwards, they could stay behind and block
        // the card.
        _watchdogReconnecting.insert(cardId);
        // Also blocks _connectDevice: one connect of a session at a time.
        _connectsInFlight.insert(cardId);
        startDetached(_watchdogReconnect(QPointer<HomePageState>(this), cardId, c->uid, session));
    }
}

// Makes one connect attempt for a dropped session and sorts the result: let go, final, refused,
// failed or connected. A plain failure records nothing, so a later watchdog pass tries again.
QCoro::Task<> HomePageState::_watchdogReconnect(QPointer<HomePageState> self, QString cardId, QString uid,
                                                AppMqttSession *session) {
    // The session may be deleted during the connect; afterwards the guard serves only to compare
    // it with the card's present session.
    QPointer<AppMqttSession> guard(session);
    std::optional<AppMqttStatus> result;
    try {
        result = co_await session->connect();
    } catch (const std::exception &e) {
        appPrint(u"[MQTT-WD] 重连异常 device=%1 err=%2"_s.arg(cardId, QString::fromUtf8(e.what())));
    }
    if (!self) co_return;
    // Cleared ahead of the exits below, so that an exception in connect does not shut the card out
    // of later passes.
    self->_watchdogReconnecting.remove(cardId);
    // If the card has another session by now, the in-flight mark may belong to that session's
    // connect and must stay.
    if (guard && self->_sessions.value(cardId) == guard.data()) self->_connectsInFlight.remove(cardId);
    if (!result) co_return;
    const AppMqttStatus r = *result;
    appPrint(u"[MQTT-WD] 重连结果 device=%1 connected=%2 message=%3"_s.arg(cardId, flagText(r.connected), r.message));
    // As for a first connect: once the session or the account was let go,
    // nothing follows from what the reconnect learnt.
    if (r.abandoned || self->_disposed || self->_signingOut || self->_loginExpired) co_return;

    // A reconnect can learn what a first connect learns; it is answered the
    // same way, or the watchdog would knock every 5 s at a door that is shut.
    if (co_await _applyFinalConnectOutcome(self, cardId, uid, r)) co_return;
    if (!self) co_return;
    if (r.refused) {
        // A refusal at 1000000 with a 60000 ms wait stores 1060000, and _reconnectDeadMainSessions
        // skips the card until then.
        self->_connectNotBefore.insert(cardId, AppClock::nowMs() + kRefusedRetryMs);
        appPrint(u"[HOME] connect refused permanently device="_s + cardId + u" msg="_s + r.message +
                 u" -> retry in 60s"_s);
        co_return;
    }
    if (!r.connected || !self->_servesAccount()) co_return;
    // A working connection wipes the hold and the failure count, so the next drop starts from a
    // clean slate.
    self->_connectNotBefore.remove(cardId);
    self->_connectFailures.remove(cardId);
    self->_startStatusHandshake(cardId);
    // Does nothing if the card already says connected.
    self->_startOfflineProbeLoop(cardId);
    // The device's open file-list request went nowhere while the link was down.
    DeviceStorageApi::notifyMqttReconnected(uid);
}

// ---- presence heartbeat ---------------------------------------------------------------

void HomePageState::_startAppPresenceHeartbeat() {
    // Retiring the old timer first keeps a second call from leaving two timers ticking.
    retire(_presenceTimer);
    _presenceTimer = std::make_unique<ClockTimer>();
    _presenceTimer->setInterval(kPresenceTickMs);
    QObject::connect(_presenceTimer.get(), &ClockTimer::timeout, this, [this] { _presenceTick(); });
    _presenceTimer->start();
}

void HomePageState::_presenceTick() {
    if (!_servesAccount()) return;
    const bool grace = DeviceStorageApi::inConnectGrace();
    // The signal goes out only when the grace period begins or ends, not on every tick.
    if (grace != _connectGraceShown) {
        _connectGraceShown = grace;
        emit changed();
    }
    // Each device is told every second that the app is watching it.
    for (const DeviceItem &d : std::as_const(_devices))
        if (d.isRegistered) startDetached(sendPresence(d.uid));
}

// ---- presence worker's reports -----------------------------------------------------------

void HomePageState::_onMcuOffline(const QString &uid, qint64 elapsedMs) {
    if (!_servesAccount()) return;
    const QString key = uidKey(uid);
    std::optional<DeviceItem> c;
    for (const DeviceItem &d : std::as_const(_devices)) {
        if (uidKey(d.uid) == key) {
            c = d;
            break;
        }
    }
    // The blank test matters because a blank number would match a card whose own number is blank.
    if (!c || key.isEmpty()) return;
    // Seconds with one decimal for the texts: 12345 ms becomes "12.3".
    const QString x = QString::number(double(elapsedMs) / 1000.0, 'f', 1);
    const qint64 now = AppClock::nowMs();

    if (_lastStatusAt.contains(c->id) && now - _lastStatusAt.value(c->id) < kMainLinkFreshMs) {
        // The presence link went quiet, the main link did not: the device is
        // there, the presence link is the one to mend.
        const qint64 sinceMs = now - _lastStatusAt.value(c->id);
        AppPresenceHeartbeat &hb = AppPresenceHeartbeat::instance();
        bool rebuilt = false;
        // Limits rebuilding to once per kPresenceRebuildEveryMs for a number. The time is stored
        // only when reconnectUid reports success, so a declined rebuild does not use up the
        // interval.
        if (!_presenceRebuiltAt.contains(uid) || now - _presenceRebuiltAt.value(uid) >= kPresenceRebuildEveryMs) {
            rebuilt = hb.reconnectUid(uid, u"status silent "_s + x + u"s but main link fresh"_s);
            if (rebuilt) _presenceRebuiltAt.insert(uid, now);
        }
        if (!rebuilt) hb.noteStatusSeenElsewhere(uid);
        appPrint(u"[WATCHDOG] presence 连接 "_s + x + u"s 没收到 up/status,但主连接 "_s + QString::number(sinceMs) +
                 u"ms 前刚收到 — 设备在线,不判离线"_s +
                 (rebuilt ? u",已重建 presence 连接"_s : u",只重置判定计时"_s) + u" uid="_s + uid);
        return;
    }
    startDetached(_mcuOfflineVerdict(QPointer<HomePageState>(this), c->id, uid, x));
}

// Probes the computer's own network before blaming the device. Network up with live media or a
// watched monitor leaves the card as it is; network up without them marks the device offline;
// network down marks the card with a different reason and starts the recovery timer.
QCoro::Task<> HomePageState::_mcuOfflineVerdict(QPointer<HomePageState> self, QString cardId, QString uid,
                                                QString seconds) {
    const bool reachable = co_await DeviceStorageApi::probeLocalNetwork();
    if (!self || !self->_servesAccount()) co_return;
    if (reachable) {
        const bool liveRecent = DeviceStorageApi::liveMediaSeenRecently(uid);
        const bool watching = DeviceStorageApi::isWatchingMonitor(uid);
        if (liveRecent || watching) {
            appPrint(u"[WATCHDOG] MCU heartbeat stall uid=%1 silent=%2s liveRecent=%3 watching=%4 — congestion, not offline"_s
                         .arg(uid, seconds, flagText(liveRecent), flagText(watching)));
            co_return;
        }
        appPrint(u"[WATCHDOG] MCU 心跳超时 uid=%1 %2s — 判断掉线"_s.arg(uid, seconds));
        self->_lastStatusAt.remove(cardId);
        self->_cancelStatusHandshake(cardId);
        // The text has to begin with 设备已离线, since _markDeviceOffline looks for that prefix before
        // it considers a weak signal.
        self->_markDeviceOffline(cardId, trf(u"设备已离线（心跳超时 {0}s）"_s, {seconds}));
        co_return;
    }
    appPrint(u"[WATCHDOG] MCU 心跳超时 uid=%1 %2s — 本机网络不通，判定为本机断网（非设备离线）"_s.arg(uid, seconds));
    if (!DeviceStorageApi::localNetworkDown()) DeviceStorageApi::setLocalNetworkDown(true);
    self->_lastStatusAt.remove(cardId);
    self->_cancelStatusHandshake(cardId);
    self->_markDeviceOffline(cardId, ::tr(u"本机网络已断开，恢复后将自动重连…"_s));
    self->_startLocalNetRecoveryProbe(cardId);
}

void HomePageState::_onMcuAlive(const QString &uid) {
    if (!_servesAccount()) return;
    // A heartbeat that got through proves the computer's network works, so the flag and the
    // recovery timer go without another probe.
    if (DeviceStorageApi::localNetworkDown()) {
        DeviceStorageApi::setLocalNetworkDown(false);
        retire(_localNetRecoveryTimer);
    }
    appPrint(u"[WATCHDOG] MCU up/status 恢复 uid="_s + uid);
    const QString key = uidKey(uid);
    for (const DeviceItem &d : std::as_const(_devices)) {
        if (uidKey(d.uid) != key) continue;
        // The cloud confirms the device before the card says online.
        _startStatusHandshake(d.id);
        return;
    }
}

void HomePageState::_onCssReady(const QString &uid) {
    DeviceStorageApi::noteMonitorState(uid, u"css_ready"_s, /*pushed=*/true);
}

// ---- the computer's own network ---------------------------------------------------------

void HomePageState::_startLocalNetRecoveryProbe(const QString &cardId) {
    // The page has a single recovery timer: a later call replaces it, and its ticks then serve the
    // card passed last.
    retire(_localNetRecoveryTimer);
    _localNetRecoveryTimer = std::make_unique<ClockTimer>();
    _localNetRecoveryTimer->setInterval(kLocalNetRecoveryMs);
    // The lambda stops the very timer it belongs to, even if the member has come to hold another
    // one.
    ClockTimer *raw = _localNetRecoveryTimer.get();
    QObject::connect(raw, &ClockTimer::timeout, this, [this, raw, cardId] {
        if (!_servesAccount()) {
            // Only stopped, not destroyed, because this runs inside the timer's own signal.
            raw->stop();
            return;
        }
        startDetached(_localNetRecoveryTick(QPointer<HomePageState>(this), cardId));
    });
    raw->start();
}

// Without a network the tick simply ends and the timer asks again at its next interval. With one,
// the timer goes, the down flag is cleared and a handshake decides whether the device is online.
QCoro::Task<> HomePageState::_localNetRecoveryTick(QPointer<HomePageState> self, QString cardId) {
    const bool reachable = co_await DeviceStorageApi::probeLocalNetwork();
    if (!reachable || !self || !self->_servesAccount()) co_return;
    // The pointer may be empty by now, as when _onMcuAlive retired the timer during the probe;
    // retire accepts that.
    retire(self->_localNetRecoveryTimer);
    if (DeviceStorageApi::localNetworkDown()) DeviceStorageApi::setLocalNetworkDown(false);
    appPrint(u"[WATCHDOG] 本机网络已恢复，重新握手确认设备在线"_s);
    if (const std::optional<DeviceItem> c = self->card(cardId)) startDetached(sendPresence(c->uid));
    self->_startStatusHandshake(cardId);
}
