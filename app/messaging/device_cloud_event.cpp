/*
 * Turns the text of one device message into a typed event, or refuses the message as a whole with
 * a logged reason. The text is decoded as JSON, the fields common to every kind are read, two
 * diagnostic passes update a shared memory and may print, and then the message type, version texts
 * or media words decide which fields the event carries. A refusal travels as an exception from the
 * readers up to the entry point, which turns it into a result without an event. Reading comes
 * before diagnostics and hooks, so a malformed common field has no side effect beyond the
 * rejection line.
 */
#include "messaging/device_cloud_event.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/model_json.h"

#include <QMutex>
#include <QStringList>

#include <cmath>
#include <exception>
#include <initializer_list>
#include <iterator>

using namespace Qt::Literals::StringLiterals;

// The parser tests and calls these two hooks without taking a lock, so they must be assigned
// before another thread starts parsing and left alone while it does.
std::function<void(const QString &uid)> DeviceMessageHooks::onUploadAppLog;
std::function<void()> DeviceMessageHooks::onFeedbackReply;

QString toString(AppDeviceCloudEventType type) {
    // Indexed by the enum's numeric value, so the names must stay in the order of
    // AppDeviceCloudEventType: wifiCfg is 9 and names[9] is "wifiCfg". A new value needs its name
    // at the same position.
    static const char *const names[] = {
        "online",      "bridgeModeUpdated", "tfInserted",   "tfRemoved",       "usbInserted", "usbRemoved",
        "mcuPresence", "filelistPage",      "filelistOutline", "wifiCfg",      "unknown",
    };
    const int index = int(type);
    // A number cast to the enum from outside its range reads as unknown rather than indexing past
    // the table.
    if (index < 0 || index >= int(std::size(names))) return u"AppDeviceCloudEventType.unknown"_s;
    return u"AppDeviceCloudEventType."_s + QLatin1String(names[index]);
}

QString deviceTopicKind(const QString &topic) {
    static const QString prefix = u"devices/"_s;
    if (!topic.startsWith(prefix)) return {};
    // The prefix is 8 characters long. In "devices/42/up/status" the search from 8 finds the slash
    // at 10, and the result is "up/status". "devices//up" finds it at 8, and "devices/42" finds
    // none (-1); both are caught by the test below.
    const qsizetype slash = topic.indexOf(u'/', prefix.size());
    // An empty device id is no device's topic.
    if (slash <= prefix.size()) return {};
    return topic.mid(slash + 1);
}

namespace {

// The kind of the topic on which the cloud pushes to the device's subscribers.
const QString kPushTopicKind = u"down/push"_s;

// A message that cannot be trusted as a whole.
class MessageRefused : public std::exception {
public:
    explicit MessageRefused(QString reason) : _reason(std::move(reason)) {}
    // A fixed text, because what() must hand out a char pointer that stays valid. The useful
    // wording is in reason(), which is why this type needs its own catch clause ahead of the one
    // for std::exception.
    const char *what() const noexcept override { return "device message refused"; }
    const QString &reason() const { return _reason; }

private:
    QString _reason;
};

// ---- diagnostics ----------------------------------------------------------

constexpr qint64 kHeartbeatBusyIntervalMs = 5000;
// Applies when the signature has not changed; a changed signature prints at once whatever the
// interval.
constexpr qint64 kHeartbeatQuietIntervalMs = 15000;
constexpr int kKcRecentMax = 20;
// Together with the limit below this defines a cycle: at least 8 remembered changes made of at
// most 5 different words. A, B, A, B, A, B, A, B qualifies (8 entries, 2 distinct); eight entries
// with 6 distinct words do not.
constexpr int kKcCycleMinEntries = 8;
constexpr int kKcCycleMaxDistinct = 5;

// Shared by every device: the lines are about the live pipeline as a whole,
// and only their volume needs bounding.
struct Diagnostics {
    // Guards the three members below. Their users copy out what they need and print after
    // releasing it, so logging never holds up another parsing thread.
    QMutex mutex;
    // Without a value it differs from every signature, so the first heartbeat is printed.
    std::optional<QString> lastSignature;
    std::optional<qint64> lastPrintMs;
    // Oldest first, with no two neighbours equal: an entry stands for a change of word, not for a
    // heartbeat.
    QStringList kcRecent;
};

Diagnostics &diagnostics() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the initialisation
    // order of other statics.
    static Diagnostics d;
    return d;
}

// ---- reading rules -----------------------------------------------------------

class Reader {
public:
    // Keeps a reference, not a copy: the decoded object must outlive the reader.
    explicit Reader(const OrderedJson &object) : _object(object) {}

    const OrderedJson *present(const QString &key) const { return model_json::present(_object, key); }

    // The value's text form, or "null" for an absent key or null, as the
    // diagnostic lines show raw values.
    QString raw(const QString &key) const {
        const OrderedJson *v = present(key);
        return v ? model_json::textForm(*v) : u"null"_s;
    }

    std::optional<QString> text(const QString &key) const { return model_json::text(_object, key); }

    // An absent key gives none, while a value of the wrong kind throws and so costs the whole
    // message. Use it where a wrong number would mislead listeners more than a lost message.
    std::optional<qint64> strictInteger(const QString &key) const {
        const StrictInteger read = readStrictInteger(_object.value(key));
        // Both texts go into one arg call, so a percent sign followed by a digit inside the key or
        // the excerpt is not taken for a placeholder.
        if (read.wrongKind)
            throw MessageRefused(u"\"%1\" is not an integer: %2"_s.arg(key, model_json::excerpt(_object.value(key))));
        return read.value;
    }

    // Unlike strictInteger this raises no refusal for a value of another kind.
    std::optional<qint64> lenientInteger(const QString &key) const { return truncatedInteger(_object.value(key)); }

    std::optional<bool> flag(const QString &key) const {
        const OrderedJson *v = present(key);
        // A value of another kind counts as absent: 1 or "true" gives none, neither true nor a
        // refusal.
        if (!v || !v->isBool()) return std::nullopt;
        return v->toBool();
    }

    // The order of the keys is their priority, and a blank text does not count. With "mcu_version"
    // holding spaces and "fw_version" holding "1.4", the result is "1.4". A returned text is
    // therefore never empty, which the version test in dispatch relies on.
    std::optional<QString> firstText(std::initializer_list<const char16_t *> keys) const {
        for (const char16_t *key : keys) {
            const OrderedJson *v = present(QString::fromUtf16(key));
            if (!v) continue;
            const QString trimmed = model_json::textForm(*v).trimmed();
            if (!trimmed.isEmpty()) return trimmed;
        }
        return std::nullopt;
    }

    // A number, or the text of an integer; anything else gives none.
    std::optional<qint64> commandNumber(const QString &key) const { return wifiInt(_object.value(key)); }

    // A flag unchanged; a number: whether its integer part is not 0 (a
    // number too large for 64 bits has one). Any other kind refuses.
    std::optional<bool> liveReady() const {
        const OrderedJson *v = present(u"live_ready"_s);
        if (!v) return std::nullopt;
        if (v->isBool()) return v->toBool();
        if (v->isInteger()) return v->toInteger() != 0;
        // The test stays in floating point, so a huge value such as 1e30 gives true without an
        // overflowing conversion to 64 bits. 0.5 and -0.5 truncate to zero and give false; 1.5
        // gives true.
        if (v->isDouble()) return std::trunc(v->toDouble()) != 0;
        throw MessageRefused(u"\"live_ready\" is neither a flag nor a number: %1"_s.arg(model_json::excerpt(*v)));
    }

    // The key's text (empty for null) when it is there; the empty text when
    // it is absent but a live-view state is: such a status clears the warning.
    std::optional<QString> diskWarn(bool hasMonitorState) const {
        // Uses find rather than present because null and absent must be told apart here: null
        // gives the empty text, absence goes on to the next test.
        if (const OrderedJson *v = _object.find(u"disk_warn"_s)) return v->isNull() ? QString() : model_json::textForm(*v);
        if (hasMonitorState) return QString();
        return std::nullopt;
    }

    bool isNumberOne(const QString &key) const {
        const OrderedJson *v = present(key);
        // Accepts 1 and 1.0, but not true or the text "1".
        return v && v->isNumber() && v->toDouble() == 1.0;
    }

private:
    const OrderedJson &_object;
};

// Every field that is read whatever the message kind (step one of reading);
// a strict field of the wrong kind refuses the message before anything else
// happens.
struct CommonFields {
    // The optionals keep "not sent" apart from zero, false and the empty text, and dispatch copies
    // them into the event unchanged.
    std::optional<QString> msgType, media, event;
    std::optional<QString> uid;
    std::optional<qint64> capacity_mb;
    std::optional<AppBridgeMode> bridge_mode, bridge_prefer;
    std::optional<qint64> seq, mcu_session_id;
    std::optional<QString> vehicle_model, mcu_version, mcu_build_time, py_version, py_build_time;
    std::optional<bool> online, mcu_online;
    std::optional<qint64> server_session_id;
    std::optional<bool> tf_present, usb_present;
    std::optional<QString> disk_warn;
    std::optional<QString> up_job;
    std::optional<qint64> up_sent, up_total, up_kbps, up_progress, csq;
    std::optional<QString> monitor_state, monitor_codec;
    std::optional<bool> live_ready;
    std::optional<qint64> live_prebuf_kb;
    std::optional<QString> tl_st;
    std::optional<qint64> tl_cm;
    std::optional<QString> tl_name;
    std::optional<qint64> tl_cpos, tl_pts;
    std::optional<QString> rp;
    std::optional<qint64> cmd_ack, cmd_last, cmd_ack_sid, live_owner, dl_owner;
    std::optional<AppWifiStatus> wifi;
    std::optional<AppBackupStatus> bk;
};

// Runs for every JSON object whatever its type, so a text in "seq" refuses even a feedback_reply,
// and does so before its hook could be called. With several bad fields, the first in reading order
// gives the reason.
CommonFields readCommon(const Reader &r) {
    CommonFields f;
    f.msgType = r.text(u"msg_type"_s);
    f.media = r.text(u"media"_s);
    f.event = r.text(u"event"_s);
    f.uid = r.text(u"uid"_s);
    f.capacity_mb = r.strictInteger(u"capacity_mb"_s);
    f.bridge_mode = parseAppBridgeMode(r.text(u"bridge_mode"_s));
    f.bridge_prefer = parseAppBridgeMode(r.text(u"bridge_prefer"_s));
    f.seq = r.strictInteger(u"seq"_s);
    f.mcu_session_id = r.strictInteger(u"mcu_session_id"_s);
    f.vehicle_model = r.firstText({u"vehicle_model"});
    // Later names in a list are fallbacks, tried when the earlier ones are missing or blank.
    f.mcu_version = r.firstText({u"mcu_version", u"fw_version"});
    f.mcu_build_time = r.firstText({u"mcu_build_time", u"fw_build_time", u"build_time"});
    f.py_version = r.firstText({u"py_version"});
    f.py_build_time = r.firstText({u"py_build_time"});
    f.online = r.flag(u"online"_s);
    f.mcu_online = r.flag(u"mcu_online"_s);
    f.server_session_id = r.strictInteger(u"server_session_id"_s);
    f.tf_present = r.flag(u"tf_present"_s);
    f.usb_present = r.flag(u"usb_present"_s);
    f.monitor_state = r.text(u"monitor_state"_s);
    // Needs monitor_state, so that field must be read first. A message with monitor_state "idle"
    // and no "disk_warn" gets the empty text; one with neither gets none, leaving the warning
    // untouched.
    f.disk_warn = r.diskWarn(f.monitor_state.has_value());
    f.up_job = r.text(u"up_job"_s);
    f.up_sent = r.strictInteger(u"up_sent"_s);
    f.up_total = r.strictInteger(u"up_total"_s);
    f.up_kbps = r.strictInteger(u"up_kbps"_s);
    f.up_progress = r.strictInteger(u"up_progress"_s);
    f.csq = r.strictInteger(u"csq"_s);
    f.monitor_codec = r.text(u"monitor_codec"_s);
    f.live_ready = r.liveReady();
    f.live_prebuf_kb = r.strictInteger(u"live_prebuf_kb"_s);
    f.tl_st = r.text(u"tl_st"_s);
    f.tl_cm = r.lenientInteger(u"tl_cm"_s);
    f.tl_name = r.text(u"tl_name"_s);
    f.tl_cpos = r.strictInteger(u"tl_cpos"_s);
    // A negative position is dropped on its own without refusing the message; 0 is kept.
    if (f.tl_cpos && *f.tl_cpos < 0) f.tl_cpos.reset();
    f.tl_pts = r.strictInteger(u"tl_pts"_s);
    f.rp = r.text(u"rp"_s);
    // The two command numbers may also arrive as text, so "17" reads as 17 here, whereas the same
    // text in "cmd_ack_sid" refuses the message.
    f.cmd_ack = r.commandNumber(u"cmd_ack"_s);
    f.cmd_last = r.commandNumber(u"cmd_last"_s);
    f.cmd_ack_sid = r.strictInteger(u"cmd_ack_sid"_s);
    f.live_owner = r.strictInteger(u"live_owner"_s);
    f.dl_owner = r.strictInteger(u"dl_owner"_s);
    // A value that is not an object leaves the field unset instead of refusing the message; the
    // same holds for "bk".
    if (const OrderedJson *v = r.present(u"wifi"_s); v && v->isObject()) f.wifi = AppWifiStatus::fromJson(*v);
    if (const OrderedJson *v = r.present(u"bk"_s); v && v->isObject()) f.bk = AppBackupStatus::fromJson(*v);
    return f;
}

// ---- diagnostics -----------------------------------------------------------

void printHeartbeat(const Reader &r, const CommonFields &f) {
    const OrderedJson *tlv = r.present(u"tl_v"_s);
    const QString monitorState = f.monitor_state.value_or(u"null"_s);
    // Holds the values whose change deserves an immediate line. Others that are printed, such as
    // tl_fr or monitor_media_seq, are left out: a change in them alone waits for the interval.
    const QString signature = QStringList{
        tlv ? model_json::textForm(*tlv) : u"none"_s,
        r.raw(u"tl_st"_s),
        r.raw(u"tl_run"_s),
        r.raw(u"tl_crc"_s),
        r.raw(u"tl_kc"_s),
        r.raw(u"tl_kd"_s),
        r.raw(u"tl_pts"_s),
        r.raw(u"tl_pok"_s),
        r.raw(u"tl_w10"_s),
        monitorState,
        r.raw(u"live_ready"_s),
    }.join(u'|');

    // A device that is not streaming repeats the same heartbeat for hours:
    // print it less often then.
    const bool quiet = !r.isNumberOne(u"tl_run"_s) && (!f.tl_st || *f.tl_st == u"idle"_s) &&
                       (!f.monitor_state || f.monitor_state->isEmpty() || *f.monitor_state == u"idle"_s);
    const qint64 interval = quiet ? kHeartbeatQuietIntervalMs : kHeartbeatBusyIntervalMs;
    // Monotonic time, so a change of the wall clock neither silences the line nor triggers it.
    const qint64 now = AppClock::monotonicMs();
    {
        Diagnostics &d = diagnostics();
        QMutexLocker lock(&d.mutex);
        // For a quiet device last printed at 100000 ms, the same signature at 112000 is skipped
        // (12000 is below 15000) and at 115000 it prints. Skipped heartbeats do not move
        // lastPrintMs, so a steady stream cannot postpone the next line forever.
        const bool due = signature != d.lastSignature || !d.lastPrintMs || now - *d.lastPrintMs >= interval;
        if (!due) return;
        d.lastSignature = signature;
        d.lastPrintMs = now;
    }

    QString line = u"[LIVE-APP] hb tl_v="_s + (tlv ? model_json::textForm(*tlv) : u"(none)"_s);
    // Pairs of printed label and wire key, in the order they appear in the line. An absent key
    // still prints, as "null", so the columns stay the same from line to line.
    static const std::pair<const char16_t *, const char16_t *> fields[] = {
        {u"run", u"tl_run"}, {u"st", u"tl_st"},   {u"res", u"tl_res"}, {u"clip", u"tl_clip"}, {u"dent", u"tl_dent"},
        {u"fr", u"tl_fr"},   {u"au", u"tl_au"},   {u"pok", u"tl_pok"}, {u"pf", u"tl_pf"},     {u"w10", u"tl_w10"},
        {u"auq", u"tl_auq"}, {u"pts", u"tl_pts"}, {u"ik", u"tl_ik"},   {u"pk", u"tl_pk"},     {u"crc", u"tl_crc"},
        {u"kc", u"tl_kc"},   {u"dup", u"tl_dup"}, {u"kd", u"tl_kd"},   {u"nk", u"tl_nk"},     {u"n0", u"tl_n0"},
        {u"pos", u"tl_pos"},
    };
    for (const auto &[name, key] : fields)
        line += u' ' + QString::fromUtf16(name) + u'=' + r.raw(QString::fromUtf16(key));
    line += u" ms="_s + monitorState;
    line += u" codec="_s + r.raw(u"monitor_codec"_s);
    line += u" live_ready="_s + r.raw(u"live_ready"_s);
    line += u" prebuf="_s + r.raw(u"live_prebuf_kb"_s);
    line += u" first_idr_age="_s + r.raw(u"first_idr_age"_s);
    line += u" seq="_s + r.raw(u"monitor_media_seq"_s);
    line += u" uid="_s + r.raw(u"uid"_s);
    appPrint(line);
}

// A live source that keeps sending the same few key frames is stuck in a
// loop; the line names the cycle so that it shows in a user's log.
void noteKeyFrames(const Reader &r) {
    Diagnostics &d = diagnostics();
    QString line;
    {
        QMutexLocker lock(&d.mutex);
        // An absent tl_run counts as not running too. Emptying the history means a reported cycle
        // consists solely of words received since the last such message.
        if (!r.isNumberOne(u"tl_run"_s)) {
            d.kcRecent.clear();
            return;
        }
        const OrderedJson *kc = r.present(u"tl_kc"_s);
        const QString word = kc ? model_json::textForm(*kc) : QString();
        // These words are skipped without clearing the history, so the words around them become
        // neighbours.
        if (word.isEmpty() || word == u"0000"_s) return;
        // Heartbeats that repeat the last word add nothing: A, A, B, B, A is stored as A, B, A. A
        // single unchanging word therefore never reaches the minimum length.
        if (d.kcRecent.isEmpty() || d.kcRecent.last() != word) d.kcRecent.append(word);
        while (d.kcRecent.size() > kKcRecentMax) d.kcRecent.removeFirst();
        // Keeps first-seen order for the log line. The linear search is cheap because the history
        // holds at most 20 entries.
        QStringList distinct;
        for (const QString &w : std::as_const(d.kcRecent))
            if (!distinct.contains(w)) distinct.append(w);
        // The history is kept after a report, so the line comes again with later words for as long
        // as the condition holds.
        if (d.kcRecent.size() < kKcCycleMinEntries || distinct.size() > kKcCycleMaxDistinct) return;
        // The set is filled in last because it contains text from the message: a percent sign and
        // digit in it would be replaced by any later arg call.
        line = u"[KC-CYCLE] repeating keyframes: n=%1 distinct=%2 set=%3"_s.arg(d.kcRecent.size())
                   .arg(distinct.size())
                   .arg(distinct.join(u','));
    }
    // Reached after the lock is released, and only when a cycle was found; the other paths have
    // returned.
    appPrint(line);
}

// ---- building events ------------------------------------------------------------

AppDeviceCloudEvent baseEvent(AppDeviceCloudEventType type, const QString &payload, const QString &topic,
                              const QDateTime &receivedAt) {
    // Leaves retained and pushed false and every optional unset. A branch of dispatch that does
    // not copy the broker's flag therefore reports its event as not retained.
    AppDeviceCloudEvent e;
    e.type = type;
    e.topic = topic;
    e.payload = payload;
    e.receivedAt = receivedAt;
    return e;
}

void putDeviceSet(AppDeviceCloudEvent &e, const CommonFields &f) {
    // Does not set uid; the callers do that themselves, since kinds without this set carry it as
    // well.
    e.capacity_mb = f.capacity_mb;
    e.bridge_mode = f.bridge_mode;
    e.bridge_prefer = f.bridge_prefer;
    e.seq = f.seq;
    e.mcu_session_id = f.mcu_session_id;
    e.vehicle_model = f.vehicle_model;
    e.mcu_version = f.mcu_version;
    e.mcu_build_time = f.mcu_build_time;
    e.py_version = f.py_version;
    e.py_build_time = f.py_build_time;
}

// The live-view and transfer fields that a status and an unrecognised
// message both carry.
void putLiveSet(AppDeviceCloudEvent &e, const CommonFields &f) {
    // up_progress, csq, disk_warn, wifi and bk are deliberately absent from this set: dispatch
    // fills them for a status alone.
    e.up_job = f.up_job;
    e.up_sent = f.up_sent;
    e.up_total = f.up_total;
    e.up_kbps = f.up_kbps;
    e.monitor_state = f.monitor_state;
    e.monitor_codec = f.monitor_codec;
    e.live_ready = f.live_ready;
    e.live_prebuf_kb = f.live_prebuf_kb;
    e.tl_st = f.tl_st;
    e.tl_cm = f.tl_cm;
    e.tl_name = f.tl_name;
    e.tl_cpos = f.tl_cpos;
    e.tl_pts = f.tl_pts;
    e.rp = f.rp;
    e.cmd_ack = f.cmd_ack;
    e.cmd_last = f.cmd_last;
    e.cmd_ack_sid = f.cmd_ack_sid;
    e.live_owner = f.live_owner;
    e.dl_owner = f.dl_owner;
}

void logParsed(const QString &what, const QString &topic, const QString &payload) {
    appPrint(u"[APP-EVENT] parsed "_s + what + u" topic="_s + topic + u" payload="_s + payload);
}

// A hook's own failure is its own: it is reported, and the message is still
// delivered.
template <typename Fn>
void callHook(const Fn &fn) {
    ErrorGuard::run(fn);
}

// The first matching branch wins, so the order is part of the rules: the named kinds come before
// the version test, which would otherwise claim such a message if it happened to carry a version
// text. A refusal thrown here comes after the diagnostics have already seen the message.
AppDeviceCloudEvent dispatch(const OrderedJson &object, const Reader &r, const CommonFields &f,
                             const QString &payload, const QString &topic, bool retained,
                             const QDateTime &receivedAt) {
    using T = AppDeviceCloudEventType;
    // A missing type becomes the empty text, which matches no named kind but can still reach the
    // version and media tests.
    const QString msgType = f.msgType.value_or(QString());

    if (msgType == u"filelist_outline"_s) {
        AppDeviceCloudEvent e = baseEvent(T::filelistOutline, payload, topic, receivedAt);
        e.uid = f.uid;
        e.req_id = r.text(u"req_id"_s);
        e.source = r.text(u"source"_s);
        // Read here and not in readCommon, so a badly typed "total_files" refuses a file-list
        // message but does no harm in other kinds.
        e.total_files = r.strictInteger(u"total_files"_s);
        e.eof = r.flag(u"eof"_s);
        e.kind = r.strictInteger(u"kind"_s);
        FilelistOutlineRead rows = readFilelistOutline(object);
        // One bad row list drops the whole reply, so listeners never get an event with a partial
        // outline.
        if (rows.rejection) throw MessageRefused(*rows.rejection);
        e.outline = std::move(rows.rows);
        return e;
    }
    if (msgType == u"filelist_page"_s) {
        AppDeviceCloudEvent e = baseEvent(T::filelistPage, payload, topic, receivedAt);
        e.uid = f.uid;
        e.req_id = r.text(u"req_id"_s);
        e.source = r.text(u"source"_s);
        e.total_files = r.strictInteger(u"total_files"_s);
        e.page = r.strictInteger(u"page"_s);
        e.eof = r.flag(u"eof"_s);
        FilelistPageRead entries = readFilelistPage(object);
        // As with the outline, rejected entries discard the page instead of delivering an event
        // without its files.
        if (entries.rejection) throw MessageRefused(*entries.rejection);
        e.files = std::move(entries.files);
        return e;
    }
    if (msgType == u"wifi_cfg"_s) {
        // The password stays out of the payload too: the payload is what
        // listeners log and relay.
        AppDeviceCloudEvent e = baseEvent(T::wifiCfg, maskWifiPsk(payload), topic, receivedAt);
        e.uid = f.uid;
        e.retained = retained;
        // Built from the decoded object, not from the masked text, so masking the payload does not
        // alter the values read here.
        e.wifi_cfg = AppWifiCfg::fromMessage(object);
        return e;
    }
    if (msgType == u"feedback_reply"_s) {
        // Calling an empty std::function throws, hence the test first. The event is still returned
        // as unknown, so listeners see the message as well.
        if (DeviceMessageHooks::onFeedbackReply) callHook([] { DeviceMessageHooks::onFeedbackReply(); });
        AppDeviceCloudEvent e = baseEvent(T::unknown, payload, topic, receivedAt);
        e.uid = f.uid;
        return e;
    }
    if (msgType == u"upload_app_log"_s) {
        // Only the cloud may ask for the app's log: a device (or anyone who
        // can publish on its topics) must not make every app upload it.
        if (deviceTopicKind(topic) != kPushTopicKind)
            throw MessageRefused(u"upload_app_log accepted only on the cloud's push topic"_s);
        const QString uid = f.uid.value_or(QString());
        // The lambda holds uid by reference, so it has to run before this branch returns. A
        // message without "uid" passes the empty text.
        if (DeviceMessageHooks::onUploadAppLog) callHook([&uid] { DeviceMessageHooks::onUploadAppLog(uid); });
        AppDeviceCloudEvent e = baseEvent(T::unknown, payload, topic, receivedAt);
        e.uid = f.uid;
        return e;
    }
    if (msgType == u"mcu_presence"_s) {
        logParsed(u"mcuPresence"_s, topic, payload);
        AppDeviceCloudEvent e = baseEvent(T::mcuPresence, payload, topic, receivedAt);
        e.uid = f.uid;
        e.mcu_online = f.mcu_online;
        e.server_session_id = f.server_session_id;
        e.retained = retained;
        return e;
    }
    if (msgType == u"css_ready"_s || msgType == u"css_stopped"_s) {
        logParsed(msgType, topic, payload);
        AppDeviceCloudEvent e = baseEvent(T::online, payload, topic, receivedAt);
        e.uid = f.uid;
        // The notice's own name takes the place of any monitor_state in the message, so listeners
        // can tell the start from the stop. The online field stays unset although the type is
        // online.
        e.monitor_state = msgType;
        e.pushed = true;
        e.retained = retained;
        return e;
    }
    const bool hasVersion = f.mcu_version || f.mcu_build_time || f.py_version || f.py_build_time;
    // A message with just "py_version" and no type is treated as a status. So is a media message
    // that carries a version text, because this test comes before the media one; bridge_mode is
    // exempted and keeps its own branch.
    if (msgType == u"online"_s || (msgType != u"bridge_mode"_s && hasVersion)) {
        AppDeviceCloudEvent e = baseEvent(T::online, payload, topic, receivedAt);
        e.uid = f.uid;
        putDeviceSet(e, f);
        putLiveSet(e, f);
        // The type says that this is a status, not that the device is present: the field holds
        // what the message states and may be false or unset.
        e.online = f.online;
        e.tf_present = f.tf_present;
        e.usb_present = f.usb_present;
        e.disk_warn = f.disk_warn;
        e.up_progress = f.up_progress;
        e.csq = f.csq;
        e.wifi = f.wifi;
        e.bk = f.bk;
        e.retained = retained;
        return e;
    }
    if (msgType == u"bridge_mode"_s) {
        AppDeviceCloudEvent e = baseEvent(T::bridgeModeUpdated, payload, topic, receivedAt);
        e.uid = f.uid;
        putDeviceSet(e, f);
        return e;
    }
    const QString media = f.media.value_or(QString());
    const QString event = f.event.value_or(QString());
    // Both words must be known: media "tf" with any other event falls through to unknown.
    if ((media == u"tf"_s || media == u"usb"_s) && (event == u"inserted"_s || event == u"removed"_s)) {
        const bool tf = media == u"tf"_s;
        const bool inserted = event == u"inserted"_s;
        const T type = tf ? (inserted ? T::tfInserted : T::tfRemoved) : (inserted ? T::usbInserted : T::usbRemoved);
        // Cuts the 24-character prefix that toString adds, leaving for example "tfInserted". The
        // literal must stay equal to that prefix.
        logParsed(toString(type).mid(QStringLiteral("AppDeviceCloudEventType.").size()), topic, payload);
        AppDeviceCloudEvent e = baseEvent(type, payload, topic, receivedAt);
        e.uid = f.uid;
        putDeviceSet(e, f);
        return e;
    }
    // A status without version texts, a peer-to-peer answer and anything not
    // recognised: listeners read what they need from the payload.
    AppDeviceCloudEvent e = baseEvent(T::unknown, payload, topic, receivedAt);
    // The retained flag and the online, tf_present and usb_present fields are not copied, even
    // when the message has them.
    e.uid = f.uid;
    putDeviceSet(e, f);
    putLiveSet(e, f);
    return e;
}

AppDeviceCloudParseResult refuse(const QString &reason, const QString &payload, const QString &topic) {
    // Bounded: a hostile message must not fill the log.
    QString shown = payload;
    // Cuts after 300 UTF-16 units, so at most 303 are logged including the dots; a payload of
    // exactly 300 is shown whole.
    if (shown.size() > 300) shown = shown.left(300) + u"..."_s;
    appPrint(u"[APP-EVENT] rejected topic="_s + topic + u" reason="_s + reason + u" payload="_s + shown);
    AppDeviceCloudParseResult result;
    // The event is left unset, which is what rejected() tests.
    result.rejection = reason;
    return result;
}

}  // namespace

AppDeviceCloudParseResult parseAppDeviceCloudEvent(const QString &payload, const QString &topic, bool retained) {
    try {
        // Taken before decoding, so the time does not include the work of parsing.
        const QDateTime receivedAt = AppClock::localNow();
        AppDeviceCloudParseResult result;
        const std::optional<OrderedJson> decoded = OrderedJson::parse(payload);
        if (!decoded || !decoded->isObject()) {
            // Such text skips the field reading and both diagnostic passes, so it leaves the
            // heartbeat and key-frame memory as it was.
            AppDeviceCloudEvent e = baseEvent(AppDeviceCloudEventType::unknown, payload, topic, receivedAt);
            // Only text that is not JSON at all keeps the broker's flag.
            e.retained = decoded ? false : retained;
            result.event = std::move(e);
            return result;
        }
        const OrderedJson &object = *decoded;
        // The reader refers into decoded, which lives until the end of the try block.
        const Reader reader(object);
        // Must come before the diagnostics and dispatch: a strict field that throws here leaves
        // the shared memory untouched and calls no hook.
        const CommonFields fields = readCommon(reader);
        printHeartbeat(reader, fields);
        noteKeyFrames(reader);
        result.event = dispatch(object, reader, fields, payload, topic, retained, receivedAt);
        return result;
    } catch (const MessageRefused &refused) {
        // This clause has to precede the one for std::exception, the base class; otherwise the
        // specific reason would be replaced by the fixed text of what().
        return refuse(refused.reason(), payload, topic);
    } catch (const std::exception &error) {
        return refuse(u"unexpected failure: "_s + QString::fromUtf8(error.what()), payload, topic);
    } catch (...) {
        // Catches thrown objects that do not derive from std::exception, which offer no text to
        // report.
        return refuse(u"unexpected failure"_s, payload, topic);
    }
}

void DeviceMessageDiagnostics::resetForTests() {
    Diagnostics &d = diagnostics();
    // Takes the same lock as the parser. Afterwards the next heartbeat prints at once and a
    // key-frame cycle has to build up from nothing.
    QMutexLocker lock(&d.mutex);
    d.lastSignature.reset();
    d.lastPrintMs.reset();
    d.kcRecent.clear();
}
