// The presence side of the device hub: which devices have a session, what the
// app tells each device in its presence frames, numbered presence commands
// and their acknowledgements, ownership between terminals and the live-view
// intent.

#include "hub/device_cloud_calls.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"

#include <QPointer>
#include <QSet>
#include <qcoro/qcorosignal.h>

#include <memory>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

// The device whose live view counts as active; unset and an empty string both mean none. It is
// separate from watchingMonitorUids, which follows what the presence frames say.
std::optional<QString> activeMonitorUid;
MonitorStopRoutine p2pMonitorStop;
// Start times from AppClock::nowMs, so they must not be compared with the monotonic times kept in
// PresenceState.
QHash<QString, qint64> monitorSessionStartedAt;

}  // namespace DeviceStorageApi

namespace {

// Settles once: acknowledged (true) or given up (false). The awaiting
// coroutine resumes through a queued call.
class CmdCompletion : public QObject {
    Q_OBJECT
public:
    bool settled = false;
    bool acked = false;
    // Set just before settle(false), so that runPresenceCmd logs a timeout but not a sign-out,
    // which ends in the same false result.
    bool timedOut = false;
    bool dropped = false;  // ended by a sign-out: nothing follows it

    void settle(bool ok) {
        // The first outcome stands. An acknowledgement after the timeout, or a timer firing after
        // the acknowledgement, changes nothing and emits no second signal.
        if (settled) return;
        settled = true;
        acked = ok;
        // Emitted last, so that a listener already sees the final flags.
        emit done();
    }

signals:
    void done();
};

// The one command a device still has to acknowledge. Until it is settled, pingPresence copies its
// fields into each frame for the device, so a lost first frame is made good by the next one. A
// newer command replaces the entry; the older one can then no longer be acknowledged and ends by
// its timer.
struct PendingPresenceCmd {
    int cmdId = 0;
    int code = 0;
    bool online = true;
    // Unset for a command that says nothing about the live view; frames then leave that state
    // alone as well.
    std::optional<bool> watchingMonitor;
    bool cancelUpload = false;
    std::optional<QString> monitorJobId;
    std::optional<qint64> monitorMediaSeq;
    std::optional<QString> monitorRtmpUrl;
    std::shared_ptr<CmdCompletion> completion;
    qint64 issuedAtMs = 0;  // monotonic
};

struct PresenceState {
    // A QMap, so that walks over the sessions go in the order of the device numbers. The guarded
    // pointers turn null when a session is destroyed, so an entry may outlive its session.
    QMap<QString, QPointer<AppMqttSession>> mqttSessions;
    bool localNetworkDown = false;
    // Devices last pinged as online, with or without a session. signalAllDevicesStopMedia falls
    // back on them when no session is alive.
    QSet<QString> activePingUids;
    QSet<QString> watchingMonitorUids;
    QHash<QString, PendingPresenceCmd> pendingCmd;
    QHash<QString, int> cmdIdByUid;
    // The last failure logged per device. The same message is not logged again until a frame
    // succeeds or the message changes, which keeps a long outage from filling the log.
    QHash<QString, QString> lastPresFailMsg;
    QHash<QString, qint64> lastPendingOverrideLogAt;  // monotonic
    QSet<QString> takenOver;
    QHash<QString, bool> ownedByUs;
    std::optional<qint64> connectGraceUntil;  // monotonic
};

PresenceState &st() {
    static PresenceState s;
    return s;
}

constexpr qint64 kPendingOverrideLogEveryMs = 5'000;
constexpr qint64 kCmdFrameMaxDelayMs = 10'000;
constexpr qint64 kMediaStopTimeoutMs = 4'000;
// Ids run from 1 to 63 per device and then start again at 1. Zero is not used, and noteCmdAck
// ignores an acknowledgement that carries it.
constexpr int kMaxCmdId = 63;


QString optFlag(const std::optional<bool> &v) { return v ? logFlag(*v) : u"null"_s; }

QString optInt(const std::optional<qint64> &v) { return v ? QString::number(*v) : u"null"_s; }

// Registered sessions still alive, in the order of their device numbers.
QList<std::pair<QString, QPointer<AppMqttSession>>> liveSessions() {
    // Returns a copy, so callers can loop over it while sessions are registered or removed. The
    // pointers are live when it returns; code that suspends in its loop has to test them again.
    QList<std::pair<QString, QPointer<AppMqttSession>>> out;
    for (auto it = st().mqttSessions.cbegin(); it != st().mqttSessions.cend(); ++it) {
        if (it.value()) out.append({it.key(), it.value()});
    }
    return out;
}

// Turns a task with a result into one without, for sends that are started detached and whose
// outcome nobody reads.
QCoro::Task<> discardResult(QCoro::Task<AppMqttCommandResult> task) { co_await std::move(task); }

QString errorText(std::exception_ptr error, QString *trace) {
    try {
        // Rethrown to find out its type. AppException has to be caught before std::exception, its
        // base, or its own message and trace would be lost.
        std::rethrow_exception(error);
    } catch (const AppException &e) {
        *trace = e.trace();
        return e.message();
    } catch (const std::exception &e) {
        *trace = currentStackTrace();
        return QString::fromUtf8(e.what());
    } catch (...) {
        *trace = currentStackTrace();
        return u"unknown error"_s;
    }
}

// The command that issuePresenceCmd sends, with its id already drawn.
// `dropped`, when given, tells whether a sign-out ended it.
QCoro::Task<bool> runPresenceCmd(QString uid, PresenceCmdCode code, PresenceCmdOptions options, int id,
                                 bool *dropped = nullptr) {
    const int c = int(code);
    // Shared between this coroutine and the pending entry, so it survives when a newer command
    // replaces the entry or a sign-out empties the table.
    auto completion = std::make_shared<CmdCompletion>();
    std::optional<bool> watching;
    if (code == PresenceCmdCode::monOn) watching = true;
    if (code == PresenceCmdCode::monOff || code == PresenceCmdCode::mediaStop) watching = false;
    // mediaStop closes the live view and cancels the upload in one command. cancelUpload leaves
    // the live view open to question, so the frame does not claim that it was closed.
    const bool cancel = code == PresenceCmdCode::cancelUpload || code == PresenceCmdCode::mediaStop;

    PendingPresenceCmd pending;
    pending.cmdId = id;
    pending.code = c;
    pending.online = options.online;
    pending.watchingMonitor = watching;
    pending.cancelUpload = cancel;
    pending.monitorJobId = options.monitorJobId;
    pending.monitorMediaSeq = options.monitorMediaSeq;
    pending.monitorRtmpUrl = options.monitorRtmpUrl;
    pending.completion = completion;
    pending.issuedAtMs = AppClock::monotonicMs();
    // Entered before the first frame goes out: an acknowledgement can arrive while the publish is
    // still being awaited, and noteCmdAck has to find the entry by then.
    st().pendingCmd.insert(uid, pending);

    appPrint(u"[CMD] issue uid=%1 cmd_id=%2 cmd=%3 online=%4"_s.arg(uid).arg(id).arg(c).arg(logFlag(options.online)));

    const auto cleanUp = [&] {
        auto it = st().pendingCmd.find(uid);
        // Erased only if the entry is still this command's. If command 5 times out after command 6
        // has taken its place, the entry of 6 must stay.
        if (it != st().pendingCmd.end() && it->cmdId == id) st().pendingCmd.erase(it);
    };
    try {
        // The first frame may not get through; the heartbeats carry the
        // command again, so it is awaited all the same.
        // Named first: g++ 12 destroys a braced temporary argument of a
        // co_await twice, and the texts in it lose a reference too many.
        PresencePing frame{.watchingMonitor = watching,
                           .monitorJobId = options.monitorJobId,
                           .monitorMediaSeq = options.monitorMediaSeq,
                           .monitorRtmpUrl = options.monitorRtmpUrl,
                           .cancelUpload = cancel,
                           .cmdId = id,
                           .cmd = c,
                           .maxDelayMs = kCmdFrameMaxDelayMs};
        co_await DeviceStorageApi::pingPresence(uid, options.online, std::move(frame));
        // The acknowledgement may have come during the publish. Its signal is then already past,
        // and the timer would do nothing for a settled completion, so waiting here would never
        // end.
        if (!completion->settled) {
            // Lives in this block of the coroutine, so it is destroyed, and with it stopped, once
            // the wait is over.
            ClockTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &ClockTimer::timeout, completion.get(), [raw = completion.get()] {
                if (raw->settled) return;
                raw->timedOut = true;
                raw->settle(false);
            });
            // The time runs from here, after the publish has returned, so a slow first frame does
            // not use up the wait for the acknowledgement.
            timer.start(options.timeoutMs);
            co_await qCoro(completion.get(), &CmdCompletion::done);
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    if (completion->timedOut) appPrint(u"[CMD] timeout uid=%1 cmd_id=%2 cmd=%3"_s.arg(uid).arg(id).arg(c));
    cleanUp();
    // Written before the coroutine returns, so the caller can read it after its co_await; the
    // variable has to live that long.
    if (dropped) *dropped = completion->dropped;
    co_return completion->acked;
}

}  // namespace

// ---- session registry and app link -----------------------------------------

void DeviceStorageApi::registerMqttSession(const QString &uid, AppMqttSession *session) {
    // The session sits below the hub and cannot call it: the hub listens.
    if (session)
        QObject::connect(session, &AppMqttSession::linkChanged, &appLinkEpoch(), &EpochNotifier::bump,
                         Qt::UniqueConnection);
    // Must come before claimOwnership, which looks the session up to resume its presence. A null
    // session is stored too and counts as no session everywhere below.
    st().mqttSessions.insert(uid, QPointer<AppMqttSession>(session));
    claimOwnership(uid, u"session-start"_s);
}

void DeviceStorageApi::unregisterMqttSession(const QString &uid) {
    // A session already destroyed needs no disconnect, as Qt has dropped its connections; the
    // entry is removed either way.
    if (AppMqttSession *session = mqttSessionFor(uid))
        QObject::disconnect(session, &AppMqttSession::linkChanged, &appLinkEpoch(), &EpochNotifier::bump);
    st().mqttSessions.remove(uid);
}

AppMqttSession *DeviceStorageApi::mqttSessionFor(const QString &uid) {
    const auto it = st().mqttSessions.constFind(uid);
    // Null both for an unknown device and for a session that has been destroyed, so callers need a
    // single check.
    return it == st().mqttSessions.cend() ? nullptr : it.value().data();
}

bool DeviceStorageApi::isMqttLinkUp(const QString &uid) {
    AppMqttSession *s = mqttSessionFor(uid);
    return s && s->isConnected();
}

bool DeviceStorageApi::appLinkUp() {
    // A local network known to be down outranks the sessions, which may go on reporting a
    // connection for a while.
    if (st().localNetworkDown) return false;
    for (const auto &entry : liveSessions()) {
        if (entry.second->isConnected()) return true;
    }
    return false;
}

bool DeviceStorageApi::localNetworkDown() { return st().localNetworkDown; }

void DeviceStorageApi::setLocalNetworkDown(bool down) {
    // Unchanged values are dropped, so that listeners on appLinkEpoch are woken by real changes
    // alone.
    if (st().localNetworkDown == down) return;
    st().localNetworkDown = down;
    noteAppLinkChanged();
}

void DeviceStorageApi::noteAppLinkChanged() { appLinkEpoch().bump(); }

EpochNotifier &DeviceStorageApi::appLinkEpoch() {
    // Never destroyed: screens may still hold connections while the process ends.
    static EpochNotifier *const n = new EpochNotifier;
    return *n;
}

// ---- presence frames and commands -------------------------------------------

QCoro::Task<bool> DeviceStorageApi::pingPresence(QString uid, bool online, PresencePing args) {
    // Recorded before the session check, so the wish to be online or offline is known even when no
    // frame can be sent.
    if (online)
        st().activePingUids.insert(uid);
    else
        st().activePingUids.remove(uid);

    QPointer<AppMqttSession> session = mqttSessionFor(uid);
    if (!session) {
        appPrint(u"[PRESENCE] pingPresence skipped: no MQTT session uid=%1 online=%2"_s.arg(uid, logFlag(online)));
        co_return false;
    }

    // While another terminal owns the device, routine pings are dropped without a log line.
    // Opening the live view, a command, a file list request or an upload cancel counts as the user
    // acting and takes the device back. A frame from runPresenceCmd carries an id, so an issued
    // command reclaims ownership too.
    if (st().takenOver.contains(uid)) {
        const bool userAction = args.watchingMonitor.value_or(false) || args.cmdId || args.cmd ||
                                args.filelistReqId || args.cancelUpload;
        if (!userAction) co_return false;
        claimOwnership(uid, u"user-action"_s);
    }

    // The pending command fills what the caller left open.
    const auto pendingIt = st().pendingCmd.constFind(uid);
    // Points into the hash, so it may be used just up to the co_await on the publish; after that
    // the entry can have been erased or replaced.
    const PendingPresenceCmd *p = pendingIt == st().pendingCmd.cend() ? nullptr : &pendingIt.value();
    // What the caller sets wins, and the pending command fills the gaps. A heartbeat without a
    // command, sent while monOn with id 7 is pending, goes out with id 7, the monOn code and
    // watching true, and so repeats the command.
    const std::optional<qint64> cmdId = args.cmdId ? args.cmdId : p ? std::optional<qint64>(p->cmdId) : std::nullopt;
    const std::optional<qint64> cmd = args.cmd ? args.cmd : p ? std::optional<qint64>(p->code) : std::nullopt;
    const std::optional<bool> watching = args.watchingMonitor ? args.watchingMonitor
                                         : p                  ? p->watchingMonitor
                                                              : std::nullopt;
    // Either side can ask for the cancel, and a caller cannot withdraw one that is pending, since
    // false here means no more than not asked for.
    const bool cancelUpload = args.cancelUpload || (p && p->cancelUpload);
    const std::optional<QString> jobId = args.monitorJobId ? args.monitorJobId : p ? p->monitorJobId : std::nullopt;
    const std::optional<qint64> mediaSeq = args.monitorMediaSeq ? args.monitorMediaSeq
                                           : p                  ? p->monitorMediaSeq
                                                                : std::nullopt;
    const std::optional<QString> rtmpUrl = args.monitorRtmpUrl ? args.monitorRtmpUrl
                                           : p                 ? p->monitorRtmpUrl
                                                               : std::nullopt;
    // The other way round from the fields above: the pending command's value beats the caller's. A
    // ping with online=true during a pending stop issued with online=false still goes out as
    // offline, so the repeated frame does not contradict the command.
    const bool appOnline = p ? p->online : online;

    if (p && p->online != online) {
        // The override would come up on every heartbeat while the command is pending, so it is
        // logged at most once in 5 s per device.
        const qint64 now = AppClock::monotonicMs();
        const auto last = st().lastPendingOverrideLogAt.constFind(uid);
        if (last == st().lastPendingOverrideLogAt.cend() || now - last.value() >= kPendingOverrideLogEveryMs) {
            st().lastPendingOverrideLogAt.insert(uid, now);
            appPrint(u"[PRESENCE] pending overrides online (%1 -> %2) uid=%3 pending_cmd=%4 cmd_id=%5 age=%6ms"_s
                         .arg(logFlag(online), logFlag(p->online), uid)
                         .arg(p->code)
                         .arg(p->cmdId)
                         .arg(now - p->issuedAtMs));
        }
    }

    // A frame that tells the device the live view is closed, from the caller
    // or from a pending stop, ends the watch.
    if (watching) {
        if (*watching)
            st().watchingMonitorUids.insert(uid);
        else
            st().watchingMonitorUids.remove(uid);
    }

    // Whatever goes wrong from here on is logged and becomes false, so a failed ping does not
    // break off the caller. runPresenceCmd relies on this when it goes on to wait for the
    // acknowledgement.
    try {
        AppPresenceState state;
        state.online = appOnline;
        state.watchingMonitor = watching;
        state.watchingStorage = args.watchingStorage;
        state.monitorJobId = jobId;
        state.monitorMediaSeq = mediaSeq;
        state.monitorRtmpUrl = rtmpUrl;
        // While the live view is open the stored camera comes first, so a frame carrying an older
        // choice does not switch the picture back.
        state.monitorCam = resolveMonitorCam(uid, args.monitorCam, watching.value_or(false));
        state.cancelUpload = cancelUpload;
        state.monitorFrames = args.monitorFrames;
        state.appSessionId = _appSessionId();
        state.maxDelayMs = args.maxDelayMs;
        state.cmdId = cmdId;
        state.cmd = cmd;
        state.filelistReqId = args.filelistReqId;
        state.filelistSource = args.filelistSource;
        state.filelistPage = args.filelistPage;

        const AppMqttCommandResult result = co_await session->publishPresenceState(state);
        if (result.ok) {
            // Forgotten on success, so that the same failure is logged again if it returns later.
            st().lastPresFailMsg.remove(uid);
            co_return true;
        }
        const auto last = st().lastPresFailMsg.constFind(uid);
        if (last == st().lastPresFailMsg.cend() || last.value() != result.message) {
            st().lastPresFailMsg.insert(uid, result.message);
            appPrint(u"[PRESENCE] pingPresence failed uid=%1 online=%2 watchingMonitor=%3 cmd_id=%4 cmd=%5 msg=%6"_s
                         .arg(uid, logFlag(online), optFlag(watching), optInt(cmdId), optInt(cmd), result.message));
        }
        co_return false;
    } catch (...) {
        QString trace;
        const QString error = errorText(std::current_exception(), &trace);
        appPrint(u"[PRESENCE] pingPresence threw uid=%1 online=%2 error=%3\n%4"_s.arg(uid, logFlag(online), error, trace));
        co_return false;
    }
}

int DeviceStorageApi::_nextCmdId(const QString &uid) {
    int id = st().cmdIdByUid.value(uid, 0) + 1;
    // After 63 the sum is 64, which becomes 1. A device without an entry begins at 1.
    if (id > kMaxCmdId || id < 1) id = 1;
    st().cmdIdByUid.insert(uid, id);
    return id;
}

QCoro::Task<bool> DeviceStorageApi::issuePresenceCmd(QString uid, PresenceCmdCode code, PresenceCmdOptions options) {
    const int id = _nextCmdId(uid);
    co_return co_await runPresenceCmd(uid, code, std::move(options), id);
}

void DeviceStorageApi::noteCmdAck(const QString &uid, std::optional<qint64> ackId, std::optional<qint64> lastCode,
                                  std::optional<qint64> ackTerminal) {
    // Reports come in with or without an acknowledgement, so a missing or zero id is normal and
    // ignored.
    if (!ackId || *ackId <= 0) return;
    // Ids are counted separately in each app, so number 5 of another terminal could match ours. A
    // report that names no terminal is taken as meant for us.
    if (ackTerminal && *ackTerminal != _appSessionId()) return;
    const auto it = st().pendingCmd.constFind(uid);
    // Just the command now pending can be acknowledged; an id from an earlier, replaced command
    // matches nothing and is dropped.
    if (it == st().pendingCmd.cend() || it->cmdId != *ackId || it->completion->settled) return;
    appPrint(u"[CMD] ack uid=%1 cmd_id=%2 cmd=%3"_s.arg(uid).arg(*ackId).arg(lastCode.value_or(it->code)));
    // Keep the completion alive through its own signal.
    const std::shared_ptr<CmdCompletion> completion = it->completion;
    // The entry is left in place: runPresenceCmd removes it when it resumes.
    completion->settle(true);
}

QCoro::Task<> DeviceStorageApi::signalMcuStopMedia(QString uid, bool online, QString reason) {
    appPrint(u"[PRESENCE] signalMcuStopMedia uid=%1 online=%2 reason=%3"_s.arg(uid, logFlag(online), reason));
    // Drawn here instead of through issuePresenceCmd, because the id is needed after the wait to
    // see whether a newer command has been issued.
    const int id = _nextCmdId(uid);
    PresenceCmdOptions options{.online = online, .timeoutMs = kMediaStopTimeoutMs};
    bool dropped = false;
    const bool acked = co_await runPresenceCmd(uid, PresenceCmdCode::mediaStop, std::move(options), id, &dropped);
    // After a sign-out no further frame may go out, so dropped ends the routine just as an
    // acknowledgement does.
    if (acked || dropped) co_return;
    const int latest = st().cmdIdByUid.value(uid, 0);
    // A different latest id means that someone issued a command during the wait, perhaps to open
    // the live view again, and a late stop would undo it. Testing for inequality also works across
    // the wrap, where 63 is followed by 1.
    if (latest != id) {
        appPrint(u"[PRESENCE] mediaStop id=%1 not acked, but newer cmd id=%2 superseded it -> no fallback stop"_s.arg(id)
                     .arg(latest));
        co_return;
    }
    // One last frame under the same id, this time without a pending entry: nothing repeats it and
    // nobody waits for its acknowledgement.
    PresencePing frame{.watchingMonitor = false, .cancelUpload = true, .cmdId = id,
                       .cmd = int(PresenceCmdCode::mediaStop)};
    co_await pingPresence(uid, online, std::move(frame));
}

QCoro::Task<> DeviceStorageApi::signalAllDevicesStopMedia(bool online, QString reason) {
    QStringList uids;
    for (const auto &entry : liveSessions()) uids.append(entry.first);
    // Without a live session the devices last pinged as online are used. They are sorted because a
    // QSet has no fixed order.
    if (uids.isEmpty()) {
        uids = QStringList(st().activePingUids.cbegin(), st().activePingUids.cend());
        uids.sort();
    }
    // Tasks start at once: all devices are stopped at the same time.
    std::vector<QCoro::Task<>> stops;
    stops.reserve(size_t(uids.size()));
    for (const QString &uid : uids) stops.push_back(signalMcuStopMedia(uid, online, reason));
    // Awaiting them one by one costs no extra time, as all are already running; the routine ends
    // about when the slowest device does.
    for (QCoro::Task<> &stop : stops) co_await std::move(stop);
}

void DeviceStorageApi::dropPresenceCmds() {
    // Taken out first: a waiter resumes inside settle() and may look.
    const QHash<QString, PendingPresenceCmd> pending = std::exchange(st().pendingCmd, {});
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        appPrint(u"[CMD] dropped uid=%1 cmd_id=%2 cmd=%3 (signed out)"_s.arg(it.key()).arg(it->cmdId).arg(it->code));
        const std::shared_ptr<CmdCompletion> completion = it->completion;
        // Set before settle(), so that the waiter sees it on resuming and signalMcuStopMedia sends
        // no fallback stop.
        completion->dropped = true;
        completion->settle(false);
    }
}

// ---- pause, resume, announce -------------------------------------------------

void DeviceStorageApi::pauseAllPresence(bool announceOffline, const QString &reason) {
    const auto sessions = liveSessions();
    appPrint(u"[PRESENCE] pauseAllPresence reason=%1 sessions=%2"_s.arg(reason).arg(sessions.size()));
    for (const auto &[uid, session] : sessions) {
        // The worker knows the device by the number its session connected with.
        AppPresenceHeartbeat::instance().disconnect(session->uid(), announceOffline);
        appPrint(u"[PRESENCE] paused (后台超时) uid=%1 announceOffline=%2"_s.arg(uid, logFlag(announceOffline)));
    }
}

void DeviceStorageApi::resumeAllPresence() {
    const auto sessions = liveSessions();
    appPrint(u"[PRESENCE] resumeAllPresence reason=lifecycle-resumed sessions=%1"_s.arg(sessions.size()));
    for (const auto &[uid, session] : sessions) {
        // Another terminal owns the device, so its presence stays paused; claimOwnership resumes
        // it when the user takes it back.
        if (st().takenOver.contains(uid)) continue;
        session->resumePresence();
    }
}

void DeviceStorageApi::broadcastAppOnline(bool online, const QString &reason) {
    const auto sessions = liveSessions();
    appPrint(u"[PRESENCE] broadcastAppOnline(%1) reason=%2 sessions=%3"_s.arg(logFlag(online), reason)
                 .arg(sessions.size()));
    // Sent to all live sessions without waiting, including those of devices another terminal has
    // taken over.
    for (const auto &entry : sessions) startDetached(discardResult(entry.second->publishAppOnline(online, reason)));
}

// ---- ownership ----------------------------------------------------------------

void DeviceStorageApi::claimOwnership(const QString &uid, const QString &reason) {
    // Does nothing for a device that was not taken over, so it can be called on every session
    // start. The mark goes before the resume, because pingPresence holds routine pings back while
    // it is set.
    if (!st().takenOver.remove(uid)) return;
    appPrint(u"[OWNER] uid=%1 本机重新接管 reason=%2"_s.arg(uid, reason));
    if (AppMqttSession *s = mqttSessionFor(uid)) s->resumePresence();
}

void DeviceStorageApi::clearOwnership(const QString &uid) { st().ownedByUs.remove(uid); }

bool DeviceStorageApi::isTakenOver(const QString &uid) { return st().takenOver.contains(uid); }

void DeviceStorageApi::noteTakenOver(const QString &uid) {
    // Reports of a takeover may repeat; listeners hear of it once, until claimOwnership clears the
    // mark.
    if (st().takenOver.contains(uid)) return;
    // Marked before the signal, so a listener that asks isTakenOver gets the new answer.
    st().takenOver.insert(uid);
    emit ownershipLost().lost(uid);
}

DeviceOwnershipChannel &DeviceStorageApi::ownershipLost() {
    static DeviceOwnershipChannel *const c = new DeviceOwnershipChannel;
    return *c;
}

// ---- connect grace ------------------------------------------------------------

void DeviceStorageApi::startConnectGrace() { st().connectGraceUntil = AppClock::monotonicMs() + kConnectGraceMs; }

bool DeviceStorageApi::inConnectGrace() {
    // The first question opens the window if startConnectGrace has not been called yet. Once over,
    // it stays over until startConnectGrace is called again.
    if (!st().connectGraceUntil) startConnectGrace();
    return AppClock::monotonicMs() < *st().connectGraceUntil;
}

// ---- live-monitor intent ------------------------------------------------------

bool DeviceStorageApi::isMonitoring() { return activeMonitorUid && !activeMonitorUid->isEmpty(); }

bool DeviceStorageApi::isWatchingMonitor(const QString &uid) { return st().watchingMonitorUids.contains(uid); }

void DeviceStorageApi::clearMonitorIntent(const QString &uid, const QString &reason) {
    // Dropped even without a session, so the app no longer takes the device as watched.
    // activeMonitorUid is left alone; clearActiveMonitor deals with that.
    st().watchingMonitorUids.remove(uid);
    bool sent = false;
    if (AppMqttSession *s = mqttSessionFor(uid)) {
        // The watch flag and the details of the stream go together, so that the presence state
        // does not keep a camera, job or stream address for a view that is closed.
        sent = s->clearPresenceKeys({u"watching_monitor"_s, u"monitor_cam"_s, u"monitor_job_id"_s,
                                     u"monitor_media_seq"_s, u"monitor_rtmp_url"_s});
    }
    appPrint(u"[PRESENCE] monitor intent cleared uid=%1 reason=%2 sent=%3"_s.arg(uid, reason, logFlag(sent)));
}

void DeviceStorageApi::clearActiveMonitor(const QString &uid) {
    // Cleared only if this device is the active one, so that a late close of one view does not end
    // another that has opened since. The stored camera goes in either case.
    if (activeMonitorUid == uid) activeMonitorUid.reset();
    removeLastMonitorCam(uid);
}

QCoro::Task<> DeviceStorageApi::stopActiveMonitor() {
    if (!isMonitoring()) co_return;
    co_await stopMonitor(*activeMonitorUid);
}

void DeviceStorageApi::registerP2pMonitor(const QString &uid, MonitorStopRoutine stop) {
    // A routine registered earlier is replaced without being called, so a previous view has to be
    // stopped before this.
    activeMonitorUid = uid;
    p2pMonitorStop = std::move(stop);
    monitorSessionStartedAt.insert(uid, AppClock::nowMs());
}

std::optional<QString> DeviceStorageApi::resolveMonitorCam(const QString &uid, const std::optional<QString> &requested,
                                                           bool preferStored) {
    const std::optional<QString> stored = lastMonitorCam(uid);
    // With "front" stored and "rear" requested, preferStored gives "front" and otherwise "rear" is
    // returned. A blank request falls back to the stored camera, and with nothing stored the
    // result is unset.
    if (preferStored && stored && !stored->isEmpty()) return stored;
    const QString asked = requested.value_or(QString()).trimmed();
    if (!asked.isEmpty()) return asked;
    return stored;
}

void DeviceStorageApi::notifyMonitorExitGrace(const QString &uid) {
    AppPresenceHeartbeat::instance().monitorExitGrace(uid);
}

// ---- device log upload ----------------------------------------------------------

QCoro::Task<int> DeviceStorageApi::requestDeviceLogUpload() {
    const auto sessions = liveSessions();
    appPrint(u"[LOGBOX] requestDeviceLogUpload sessions=%1"_s.arg(sessions.size()));
    int accepted = 0;
    for (const auto &entry : sessions) {
        // A session may be gone by the time the one before it has answered.
        if (!entry.second) continue;
        // The sessions are asked one after the other. One that refuses is just not counted, so the
        // result can be lower than the number of sessions.
        const AppMqttCommandResult result = co_await entry.second->publishUploadLogCommand();
        if (result.ok) ++accepted;
    }
    co_return accepted;
}

void DeviceStorageApi::_resetPresenceForTests() {
    // Starts over with empty tables; completions still pending are not settled by this, unlike in
    // dropPresenceCmds.
    st() = PresenceState();
    appLinkEpoch().set(0);
    activeMonitorUid.reset();
    p2pMonitorStop = nullptr;
    monitorSessionStartedAt.clear();
}

#include "device_presence.moc"
