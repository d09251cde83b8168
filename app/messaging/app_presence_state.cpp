/*
 * Builds and reads the JSON behind an app's presence: the frames published to a device and the
 * messages passed between the main side and the presence worker. AppPresenceState::toJson writes
 * optional fields only when they are set, so a partial state can be laid over the frame in force.
 * AppPresenceFrame::merge does that, hands a changed frame to the publish callback, then strips
 * the one-shot keys so the next merge starts without them. payload adds the session id and yields
 * the bytes. PresenceMessage builders and readers agree through key names and type texts, so both
 * sides must change together.
 */
#include "messaging/app_presence_state.h"

#include "core/model_json.h"

#include <QStringList>

#include <array>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kMsgType = u"msg_type"_s;
const QString kAppOnline = u"app_online"_s;
const QString kAppSessionId = u"app_session_id"_s;
const QString kFilelistReqId = u"filelist_req_id"_s;
const QString kFilelistSource = u"filelist_source"_s;
const QString kFilelistPage = u"filelist_page"_s;
const QString kWatchingMonitor = u"watching_monitor"_s;
const QString kCancelUpload = u"cancel_upload"_s;
const QString kCmdId = u"cmd_id"_s;
const QString kCmd = u"cmd"_s;
const QString kType = u"type"_s;
const QString kUid = u"uid"_s;

// Every frame starts with these two keys, online or offline; toJson, openingFrame and offlineFrame
// all build on it.
OrderedJson frameHead(bool online) {
    OrderedJson f = OrderedJson::object();
    f.insert(kMsgType, u"app_presence"_s);
    f.insert(kAppOnline, online);
    return f;
}

// A value as the logs and the request test read it: null or absent as
// "null", a text as it is, anything else as its JSON.
QString tagText(const OrderedJson &frame, const QString &key) {
    const OrderedJson *v = model_json::present(frame, key);
    return v ? model_json::textForm(*v) : u"null"_s;
}

// A value written as text, none as the empty text.
QString plainText(const OrderedJson &frame, const QString &key) {
    // An absent value and an empty text read alike here. Where the difference matters, as in
    // dropOneShotKeys, the code looks at the value itself.
    return model_json::text(frame, key).value_or(QString());
}

// Numbers compare by value whatever their kind: a state built elsewhere may
// carry 1.0 where the frame holds 1.
bool valueEquals(const OrderedJson &a, const OrderedJson &b) {
    // Only mixed kinds go through double, which holds whole numbers exactly up to 2^53; two
    // numbers of the same kind are left to ==. The leniency covers the value itself, not numbers
    // nested inside an array or object.
    if (a.isNumber() && b.isNumber() && a.type() != b.type()) return a.toDouble() == b.toDouble();
    return a == b;
}

// Worker messages name their kind under "type", while device frames use "msg_type", so the two
// cannot be mistaken for each other.
OrderedJson message(PresenceMessageType type) {
    OrderedJson m = OrderedJson::object();
    m.insert(kType, PresenceMessage::typeName(type));
    return m;
}

OrderedJson uidMessage(PresenceMessageType type, const QString &uid) {
    OrderedJson m = message(type);
    m.insert(kUid, uid);
    return m;
}

// typeOf recognises only what is listed here. A new message type needs its enumerator, its text in
// typeName and an entry in this list; without the entry it can be sent but is read back as
// unknown.
constexpr std::array kMessageTypes = {
    PresenceMessageType::Connect,    PresenceMessageType::State,
    PresenceMessageType::Disconnect, PresenceMessageType::StatusSeenElsewhere,
    PresenceMessageType::MediaSeen,  PresenceMessageType::MonitorExitGrace,
    PresenceMessageType::Shutdown,   PresenceMessageType::Alive,
    PresenceMessageType::McuOffline, PresenceMessageType::McuAlive,
    PresenceMessageType::CssReady,
};

}  // namespace

// ---- AppPresenceState -------------------------------------------------------

OrderedJson AppPresenceState::toJson() const {
    // Unset fields are left out rather than written as null, because merge treats the two
    // differently: a missing key keeps the value in force, a null one withdraws it.
    OrderedJson f = frameHead(online);

    // An offline frame is kept short: file list, storage, delay and monitor job fields are left
    // out even when they are set.
    if (!online) {
        if (appSessionId) f.insert(kAppSessionId, *appSessionId);
        // A command goes out only with a positive id. With cmdId 7 and no cmd, this branch writes
        // cmd 4, while the online branch below writes cmd 0.
        if (cmdId && *cmdId > 0) {
            f.insert(kCmdId, *cmdId);
            // An absent app that names no command means "stop media".
            f.insert(kCmd, cmd.value_or(4));
        }
        if (watchingMonitor) f.insert(kWatchingMonitor, *watchingMonitor);
        if (cancelUpload) f.insert(kCancelUpload, true);
        return f;
    }

    if (appSessionId) f.insert(kAppSessionId, *appSessionId);
    if (maxDelayMs && *maxDelayMs > 0) f.insert(u"app_max_delay_ms"_s, *maxDelayMs);
    // The source and page travel only with a request id. An empty id still counts as set and is
    // written, which is how a request is ended: merge publishes it once, then dropOneShotKeys
    // removes it.
    if (filelistReqId) {
        f.insert(kFilelistReqId, *filelistReqId);
        f.insert(kFilelistSource, filelistSource.value_or(u"tf"_s));
        f.insert(kFilelistPage, filelistPage.value_or(0));
    }
    if (watchingMonitor) f.insert(kWatchingMonitor, *watchingMonitor);
    if (watchingStorage) f.insert(u"watching_storage"_s, *watchingStorage);
    // A monitor-on command carries its job before the device reports the
    // live view as open.
    if (watchingMonitor.value_or(false) || cmd == 1) {
        if (monitorJobId) f.insert(u"monitor_job_id"_s, *monitorJobId);
        if (monitorMediaSeq) f.insert(u"monitor_media_seq"_s, *monitorMediaSeq);
        if (monitorRtmpUrl) f.insert(u"monitor_rtmp_url"_s, *monitorRtmpUrl);
        if (monitorCam && !monitorCam->isEmpty()) f.insert(u"monitor_cam"_s, *monitorCam);
    }
    // Written only as true. A cancel is a one-shot key, so its absence already means no cancel.
    if (cancelUpload) f.insert(kCancelUpload, true);
    if (monitorFrames) f.insert(u"monitor_frames"_s, *monitorFrames);
    if (cmdId && *cmdId > 0) {
        f.insert(kCmdId, *cmdId);
        f.insert(kCmd, cmd.value_or(0));
    }
    return f;
}

// ---- AppPresenceFrame -------------------------------------------------------

OrderedJson AppPresenceFrame::openingFrame() { return frameHead(true); }

OrderedJson AppPresenceFrame::offlineFrame() { return frameHead(false); }

QByteArray AppPresenceFrame::payload(const OrderedJson &frame, qint64 appSessionId) {
    // An id below 1 means there is none to add: the frame goes out as it stands, with whatever
    // session id it already holds. Otherwise the id is set in a copy, and the caller's frame stays
    // unchanged.
    if (appSessionId < 1) return frame.toJson();
    OrderedJson copy = frame;
    copy.insert(kAppSessionId, appSessionId);
    return copy.toJson();
}

// An MQTT will is handed to the broker at connect time, so it holds just what is known by then:
// the offline head and the session id.
QByteArray AppPresenceFrame::lastWillPayload(qint64 appSessionId) {
    return payload(offlineFrame(), appSessionId);
}

// Lays `state` over `inForce` key by key and publishes the result if it differs or carries a file
// list request. `inForce` takes the merged frame even when nothing is published. A `state` that is
// not an object changes no keys, yet the comparison and a possible publish still run.
PresenceMergeResult AppPresenceFrame::merge(OrderedJson &inForce, const OrderedJson &state, const QString &uid,
                                            const Publish &publish) {
    PresenceMergeResult r;
    r.previous = inForce;
    OrderedJson next = inForce;
    if (state.isObject()) {
        // Looks at the incoming state, not the merged frame: a request id left in force from
        // earlier must not force each later update out.
        r.forced = state.contains(kFilelistReqId) && !plainText(state, kFilelistReqId).isEmpty();
        for (const auto &[key, value] : state.toObject()) next.insert(key, value);
        QStringList withdrawn;
        // A null withdraws its key: {"monitor_cam": null} over {"monitor_cam": "a"} leaves no
        // monitor_cam. The keys are gathered first so that nothing is removed while the object is
        // being walked.
        for (const auto &[key, value] : next.toObject()) {
            if (value.isNull()) withdrawn << key;
        }
        for (const QString &key : std::as_const(withdrawn)) next.remove(key);
    }
    // Taken out before the comparison, so a differing debug reason alone does not cause a publish.
    next.remove(u"dbg_reason"_s);
    r.merged = next;
    inForce = next;

    const QString summary = _payloadTag(next);
    if (_stateEquals(r.previous, next)) {
        // A skip is logged only while a file list request is in force; other repeats stay silent,
        // with an empty logLine.
        if (!r.forced) {
            if (!plainText(next, kFilelistReqId).isEmpty())
                r.logLine = u"[PRESENCE-ISO] publish SKIP (state equal) uid=%1 payload=%2 "
                            u"<<< 这一帧被去重吞掉,MCU 收不到"_s.arg(uid, summary);
            return r;
        }
        // Equal frames mean the id is the one already in force, so this is the same request sent
        // again. It is published all the same.
        r.logLine = u"[PRESENCE-ISO] publish FORCED (new filelist req, state equal) uid=%1 payload=%2"_s
                        .arg(uid, summary);
    }

    r.published = true;
    // The callback runs twice with the same frame, first with true, then with false. Without a
    // callback the result still counts as published.
    if (publish) {
        publish(next, true);
        publish(next, false);
    }
    // Must follow the publish: `next` and `r.merged` keep the one-shot keys, only the frame in
    // force loses them. The skip path above needs no such step for commands, since _stateEquals
    // never calls a frame with a command key equal.
    dropOneShotKeys(inForce);
    return r;
}

void AppPresenceFrame::dropOneShotKeys(OrderedJson &frame) {
    frame.remove(kCancelUpload);
    frame.remove(kCmdId);
    frame.remove(kCmd);
    // Switching the monitor off goes out once, together with the old job fields, and then the
    // whole group is dropped. If a later state says false again, the key is new to the frame in
    // force, so that state is published too.
    const OrderedJson *watching = frame.find(kWatchingMonitor);
    if (watching && watching->isBool() && !watching->toBool()) {
        // These texts must match the keys toJson writes; a key missing here would linger in later
        // frames after the monitor is off.
        for (const QString &key : {kWatchingMonitor, u"monitor_cam"_s, u"monitor_job_id"_s,
                                   u"monitor_media_seq"_s, u"monitor_rtmp_url"_s})
            frame.remove(key);
    }
    // Looked up after the removals above, since a pointer taken earlier might not survive them.
    const OrderedJson *req = frame.find(kFilelistReqId);
    if (req && req->isString() && req->toString().isEmpty()) {
        // The page stays: the device keeps paging from where it was.
        frame.remove(kFilelistReqId);
        frame.remove(kFilelistSource);
    }
}

bool AppPresenceFrame::_stateEquals(const OrderedJson &a, const OrderedJson &b) {
    // The mere presence of a command key in either frame makes them differ, so a repeated command
    // with the same id is still published.
    for (const QString &key : {kCmdId, kCmd, kCancelUpload}) {
        if (a.contains(key) || b.contains(key)) return false;
    }
    // Equal sizes plus every key of `a` found in `b` prove the same set of keys, so one pass is
    // enough. Key order does not matter.
    if (a.size() != b.size()) return false;
    for (const auto &[key, value] : a.toObject()) {
        const OrderedJson *other = b.find(key);
        if (!other || !valueEquals(value, *other)) return false;
    }
    return true;
}

// Tests for presence, not content: a cancel_upload of false counts as well.
bool AppPresenceFrame::_payloadIsRequest(const OrderedJson &frame) {
    return model_json::present(frame, kFilelistReqId) || model_json::present(frame, kCmdId) ||
           model_json::present(frame, kCancelUpload);
}

// Sums up a frame for the log, for example "filelist=r1/tf/p2 watching=true". The online flag and
// session id are not shown, so an offline frame with nothing else also reads "keepalive-only". The
// multi-argument arg() fills all places in one pass, so a "%1" inside an id is not expanded.
QString AppPresenceFrame::_payloadTag(const OrderedJson &frame) {
    QStringList parts;
    if (model_json::present(frame, kFilelistReqId))
        parts << u"filelist=%1/%2/p%3"_s.arg(tagText(frame, kFilelistReqId), tagText(frame, kFilelistSource),
                                              tagText(frame, kFilelistPage));
    if (model_json::present(frame, kCmdId))
        parts << u"cmd_id=%1/cmd=%2"_s.arg(tagText(frame, kCmdId), tagText(frame, kCmd));
    if (model_json::present(frame, kCancelUpload)) parts << kCancelUpload;
    if (model_json::present(frame, kWatchingMonitor)) parts << u"watching="_s + tagText(frame, kWatchingMonitor);
    return parts.isEmpty() ? u"keepalive-only"_s : parts.join(u' ');
}

// ---- PresenceMessage --------------------------------------------------------

QString PresenceMessage::typeName(PresenceMessageType type) {
    switch (type) {
    case PresenceMessageType::Connect: return u"connect"_s;
    case PresenceMessageType::State: return u"state"_s;
    case PresenceMessageType::Disconnect: return u"disconnect"_s;
    case PresenceMessageType::StatusSeenElsewhere: return u"status_seen_elsewhere"_s;
    case PresenceMessageType::MediaSeen: return u"media_seen"_s;
    case PresenceMessageType::MonitorExitGrace: return u"monitor_exit_grace"_s;
    case PresenceMessageType::Shutdown: return u"shutdown"_s;
    case PresenceMessageType::Alive: return u"alive"_s;
    case PresenceMessageType::McuOffline: return u"mcu_offline"_s;
    case PresenceMessageType::McuAlive: return u"mcu_alive"_s;
    case PresenceMessageType::CssReady: return u"css_ready"_s;
    }
    // Reached only by a value outside the cases above. The empty text matches no listed type, so
    // typeOf reads such a message as unknown.
    return {};
}

// A message that is no object, has no text under "type" or names an unlisted type gives nullopt.
std::optional<PresenceMessageType> PresenceMessage::typeOf(const OrderedJson &message) {
    if (!message.isObject()) return std::nullopt;
    const OrderedJson &type = message.value(kType);
    if (!type.isString()) return std::nullopt;
    for (PresenceMessageType t : kMessageTypes) {
        if (typeName(t) == type.toString()) return t;
    }
    return std::nullopt;
}

// Keys here are in camel case, "appSessionId" rather than the frame's "app_session_id".
// readConnect repeats the same texts and must be kept in step.
OrderedJson PresenceMessage::connect(const PresenceConnect &c) {
    OrderedJson m = message(PresenceMessageType::Connect);
    m.insert(kUid, c.uid);
    m.insert(u"host"_s, c.host);
    m.insert(u"port"_s, c.port);
    m.insert(u"tls"_s, c.tls);
    m.insert(u"clientId"_s, c.clientId);
    m.insert(u"username"_s, c.username);
    m.insert(u"password"_s, c.password);
    m.insert(u"deviceId"_s, c.deviceId);
    m.insert(u"appSessionId"_s, c.appSessionId);
    return m;
}

// The state is nested under its own key, so its fields cannot clash with "type" or "uid".
OrderedJson PresenceMessage::state(const QString &uid, const OrderedJson &state) {
    OrderedJson m = uidMessage(PresenceMessageType::State, uid);
    m.insert(u"state"_s, state);
    return m;
}

OrderedJson PresenceMessage::disconnect(const QString &uid, bool announce) {
    OrderedJson m = uidMessage(PresenceMessageType::Disconnect, uid);
    m.insert(u"announce"_s, announce);
    return m;
}

OrderedJson PresenceMessage::statusSeenElsewhere(const QString &uid) {
    return uidMessage(PresenceMessageType::StatusSeenElsewhere, uid);
}

OrderedJson PresenceMessage::mediaSeen(const QString &uid) { return uidMessage(PresenceMessageType::MediaSeen, uid); }

OrderedJson PresenceMessage::monitorExitGrace(const QString &uid) {
    return uidMessage(PresenceMessageType::MonitorExitGrace, uid);
}

OrderedJson PresenceMessage::shutdown() { return message(PresenceMessageType::Shutdown); }

OrderedJson PresenceMessage::alive() { return message(PresenceMessageType::Alive); }

OrderedJson PresenceMessage::mcuOffline(const QString &uid, qint64 elapsedMs) {
    OrderedJson m = uidMessage(PresenceMessageType::McuOffline, uid);
    m.insert(u"elapsedMs"_s, elapsedMs);
    return m;
}

OrderedJson PresenceMessage::mcuAlive(const QString &uid) { return uidMessage(PresenceMessageType::McuAlive, uid); }

OrderedJson PresenceMessage::cssReady(const QString &uid) { return uidMessage(PresenceMessageType::CssReady, uid); }

// Does not reject an incomplete message: missing texts come back empty, and port and session id
// fall back to 0.
PresenceConnect PresenceMessage::readConnect(const OrderedJson &m) {
    PresenceConnect c;
    c.uid = plainText(m, kUid);
    c.host = plainText(m, u"host"_s);
    c.port = m.value(u"port"_s).toInteger(0);
    c.tls = model_json::isTrue(m, u"tls"_s);
    c.clientId = plainText(m, u"clientId"_s);
    c.username = plainText(m, u"username"_s);
    c.password = plainText(m, u"password"_s);
    c.deviceId = plainText(m, u"deviceId"_s);
    c.appSessionId = m.value(u"appSessionId"_s).toInteger(0);
    return c;
}

QString PresenceMessage::uid(const OrderedJson &message) { return plainText(message, kUid); }

// The value is passed on unchecked; merge itself tests whether it is an object.
OrderedJson PresenceMessage::stateOf(const OrderedJson &message) { return message.value(u"state"_s); }

bool PresenceMessage::announce(const OrderedJson &message) {
    const OrderedJson &v = message.value(u"announce"_s);
    // Only an explicit false silences the offline notice. A missing or non-boolean value means
    // true, in line with the default of AppPresenceHeartbeat::disconnect.
    return !(v.isBool() && !v.toBool());
}

qint64 PresenceMessage::elapsedMs(const OrderedJson &message) {
    return message.value(u"elapsedMs"_s).toInteger(0);
}
