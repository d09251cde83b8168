/*
 * Keeps the Sentry state of each device in memory, publishes it through notifiers, and tells the
 * cloud which new clips the user has seen. Replies of the cloud flow through _applyReply into the
 * state map, which is keyed by upper-case device number and announces only real changes. Clips
 * shown on screen are collected per device, saved after a short delay, and reported when the list
 * is left or, for what remained, by the next run. These reports are chained: the previous run's
 * record is dealt with first, then one dismissal after another, so that a settled key is not sent
 * twice. State, timer and network client are process-wide, and sign-out empties the account's
 * part.
 */
#include "cloud/sentry_alerts.h"

#include "cloud/app_auth_api.h"
#include "cloud/app_auth_exchange.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/model_json.h"
#include "core/prefs.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <memory>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// The end of one operation that several callers may await, before or after
// it has ended.
struct Completion {
    EpochNotifier signal;
    // Needed beside the signal, which reaches only those already waiting: a late caller learns
    // from this flag that nothing more will come.
    bool done = false;

    // May be called twice, as when a test reset releases the waiters and the operation itself ends
    // later. The flag is set before the bump, so whoever wakes sees it.
    void finish() {
        if (done) return;
        done = true;
        signal.bump();
    }
};

// Takes the pointer by value, so the coroutine keeps the Completion, and the signal it waits on,
// alive. A null pointer counts as already ended, which is how the first dismissal in the chain
// starts at once.
QCoro::Task<> awaitDone(std::shared_ptr<Completion> c) {
    if (c && !c->done) co_await qCoro(&c->signal, &EpochNotifier::changed);
}

struct State {
    QMap<QString, SentryState> states;
    std::optional<SentryOpenTarget> openRequest;
    std::optional<QString> highlight;
    QMap<QString, QStringList> seen;  // upper-case device number -> keys in the order shown
    // Unset counts as being in the foreground; only an explicit false stops noteShown from
    // recording.
    std::optional<bool> foreground;
    // The previous run's report: made by the first call while signed in and
    // kept for the rest of the process.
    std::shared_ptr<Completion> lastRun;
    // The last dismissal queued; the next one starts when it has ended.
    std::shared_ptr<Completion> chainTail;
};

State &state() {
    static State s;
    return s;
}

// `which` must be 0 for the states, 1 for the open request or 2 for the highlight.
EpochNotifier &notifier(int which) {
    // Heap objects that live as long as the process: listeners may hold
    // connections to them until the very end.
    static EpochNotifier *const n[3] = {new EpochNotifier, new EpochNotifier, new EpochNotifier};
    return *n[which];
}

// One timer for the whole process. noteShown arms it; runDismissal, _dismissLastRun and clear stop
// it, since they write or drop the record themselves and a late save would be superfluous.
ClockTimer &saveTimer() {
    static ClockTimer *const t = [] {
        auto *timer = new ClockTimer;
        timer->setSingleShot(true);
        QObject::connect(timer, &ClockTimer::timeout, timer, [] { startDetached(SentryAlerts::_saveSeen()); });
        return timer;
    }();
    return *t;
}

QPointer<QNetworkAccessManager> &clientHolder() {
    static QPointer<QNetworkAccessManager> c;
    return c;
}

QNetworkAccessManager *client() {
    auto &c = clientHolder();
    // The QPointer turns null when the manager is deleted, so the next call makes a new one
    // instead of using a dangling pointer.
    if (!c) c = CloudClients::newClient();
    return c;
}

using app_auth_exchange::describe;

QString userName() {
    const auto &s = AppAuthApi::current();
    return s ? s->username() : QString();
}

QString devicePath(const QString &uid, const char *tail) {
    return u"/api/app/device/"_s + CloudHttp::pathSegment(uid) + QString::fromLatin1(tail);
}

QNetworkRequest sentryRequest(const QString &path) {
    QNetworkRequest request(buildAppApiUri(path));
    // The token is read for each request, so a call after a new sign-in carries the new one.
    for (const auto &[name, value] : SentryAlerts::_headers(CloudHttp::userToken())) request.setRawHeader(name, value);
    return request;
}

// Writes the record of clips shown under `user`, or removes it when no
// device has keys. Raises PrefsError.
void writeSeenRecord(const QString &user) {
    OrderedJson seen = OrderedJson::object();
    for (auto it = state().seen.cbegin(); it != state().seen.cend(); ++it) {
        if (it.value().isEmpty()) continue;
        OrderedJson keys = OrderedJson::array();
        for (const QString &k : it.value()) keys.append(k);
        seen.insert(it.key(), std::move(keys));
    }
    const QString key = QString::fromLatin1(SentryAlerts::kSeenKey);
    if (seen.size() == 0) {
        Prefs::remove(key);
        return;
    }
    // The user is stored beside the keys so that the next run can tell whether the record belongs
    // to the account then signed in.
    const OrderedJson record = OrderedJson::Object{{u"user"_s, user}, {u"seen"_s, std::move(seen)}};
    Prefs::setString(key, QString::fromUtf8(record.toJson()));
}

// Adds `key` to the device's record unless it is full; whether it is there
// afterwards.
bool recordSeen(const QString &device, const QString &key) {
    QStringList &keys = state().seen[device];
    // Checked before the limit: a key already present counts as recorded even when the device is
    // full.
    if (keys.contains(key)) return true;
    if (keys.size() >= SentryAlerts::kMaxSeenPerDevice) return false;
    keys.append(key);
    return true;
}

// Does nothing for an unknown device or key. The entry goes with its last key, so a device without
// keys does not linger in the map.
void forgetSeen(const QString &device, const QString &key) {
    auto it = state().seen.find(device);
    if (it == state().seen.end()) return;
    it->removeAll(key);
    if (it->isEmpty()) state().seen.erase(it);
}

// Takes the device in upper case, as stored; an unknown device yields an empty list and thus
// false.
bool isSeen(const QString &device, const QString &key) { return state().seen.value(device).contains(key); }

QCoro::Task<> runLastRun(std::shared_ptr<Completion> done) {
    std::exception_ptr error;
    try {
        co_await SentryAlerts::_dismissLastRun();
    } catch (...) {
        error = std::current_exception();
    }
    // Awaiters are released whatever happened; what escaped is still reported.
    done->finish();
    if (error) std::rethrow_exception(error);
}

using Snapshot = QList<QPair<QString, QStringList>>;

QCoro::Task<> runDismissal(std::shared_ptr<Completion> previous, std::shared_ptr<Completion> done,
                           Snapshot snapshot) {
    // Waits for the dismissal queued before this one, so the check against the record below sees
    // what that one has already settled.
    co_await awaitDone(previous);
    try {
        co_await SentryAlerts::dismissShownFromLastRun();
        qint64 cleared = 0;
        // Walks the snapshot and not the live record, because noteShown, clear or another report
        // may change the record while a send is awaited.
        for (const auto &[device, keys] : snapshot) {
            for (const QString &key : keys) {
                // A key reported meanwhile (or dropped at sign-out) is not sent
                // again.
                if (!isSeen(device, key)) continue;
                // A key whose send fails stays in the record and goes out again with a later
                // dismissal, or with the next run once it is saved.
                if (co_await SentryAlerts::_sendPlayed(device, key)) {
                    forgetSeen(device, key);
                    ++cleared;
                }
            }
        }
        appPrint(u"[SENTRY] 离开列表,见过的「新」已清 "_s + QString::number(cleared) + u" 段"_s);
        // The record is written right here, so a save still pending would only repeat it.
        saveTimer().stop();
        co_await SentryAlerts::_saveSeen();
    } catch (const std::exception &e) {
        appPrint(u"[SENTRY] dismiss on leave failed: "_s + describe(e));
    }
    // Reached after a caught failure too; otherwise the next dismissal in the chain would wait for
    // this one without end.
    done->finish();
}

}  // namespace

// ---- published state ----

QMap<QString, SentryState> SentryAlerts::states() { return state().states; }
EpochNotifier &SentryAlerts::statesNotifier() { return notifier(0); }

std::optional<SentryOpenTarget> SentryAlerts::openRequest() { return state().openRequest; }

void SentryAlerts::setOpenRequest(std::optional<SentryOpenTarget> target) {
    // Clearing a request that is already clear stays silent; setting one, or clearing an existing
    // one, is announced.
    const bool announce = target.has_value() || state().openRequest.has_value();
    state().openRequest = std::move(target);
    // Every new request is announced, also one equal to the last: the home
    // screen acts on each.
    if (announce) openRequestNotifier().bump();
}

EpochNotifier &SentryAlerts::openRequestNotifier() { return notifier(1); }

std::optional<QString> SentryAlerts::highlight() { return state().highlight; }

void SentryAlerts::setHighlight(std::optional<QString> value) {
    // Unlike an open request, an equal highlight is not announced again.
    if (state().highlight == value) return;
    state().highlight = std::move(value);
    highlightNotifier().bump();
}

EpochNotifier &SentryAlerts::highlightNotifier() { return notifier(2); }

std::optional<SentryState> SentryAlerts::of(const QString &uid) {
    // The map holds upper-case keys only, so every lookup has to convert first; "ab12" and "AB12"
    // name the same device.
    const auto it = state().states.constFind(uid.toUpper());
    if (it == state().states.cend()) return std::nullopt;
    return *it;
}

void SentryAlerts::replaceAll(const QMap<QString, SentryState> &next) {
    QMap<QString, SentryState> normalised;
    // Should `next` hold both "AB" and "ab", the value of "ab" wins: the map is walked in
    // ascending order and insert replaces.
    for (auto it = next.cbegin(); it != next.cend(); ++it) normalised.insert(it.key().toUpper(), it.value());
    // Compared after the conversion, so a map that differs only in the case of its keys announces
    // nothing.
    if (normalised == state().states) return;
    state().states = std::move(normalised);
    statesNotifier().bump();
}

void SentryAlerts::_put(const QString &uid, const SentryState &s) {
    const QString key = uid.toUpper();
    const auto it = state().states.constFind(key);
    if (it != state().states.cend() && *it == s) return;
    // A new map: listeners keep the one they hold unchanged.
    QMap<QString, SentryState> next = state().states;
    next.insert(key, s);
    state().states = std::move(next);
    statesNotifier().bump();
}

void SentryAlerts::_applyReply(const QString &uid, const std::optional<OrderedJson> &reply) {
    if (!reply) return;
    // A reply from which no state can be read leaves the known state as it is, and _put stays
    // silent when the state is the same.
    if (const std::optional<SentryState> s = SentryState::fromJson(reply->value(u"sentry"_s))) _put(uid, *s);
}

// ---- cloud calls ----

QList<QPair<QByteArray, QByteArray>> SentryAlerts::_headers(const QString &token) {
    return {{"Authorization", "Bearer " + token.toUtf8()}, {"Content-Type", "application/json"}};
}

// Gives the decoded reply only when it is an object that reports success. Signed out, refused and
// failed all come back as none, so a caller that must tell them apart cannot use this.
QCoro::Task<std::optional<OrderedJson>> SentryAlerts::_call(QByteArray method, QString path,
                                                            std::optional<OrderedJson> body) {
    if (!AppAuthApi::signedIn()) co_return std::nullopt;
    const QString verb = QString::fromLatin1(method);
    try {
        const bool get = method == "GET";
        // A GET drops its body; a POST without one still sends an empty object, so the payload
        // matches the JSON content type.
        const QByteArray payload = get ? QByteArray() : body ? body->toJson() : QByteArray("{}");
        // Any method other than GET goes out as POST.
        const QByteArray verbBytes = get ? QByteArrayLiteral("GET") : QByteArrayLiteral("POST");
        const QNetworkRequest request = sentryRequest(path);
        const CloudReply reply = co_await CloudHttp::send(client(), verbBytes, request, payload, kRequestTimeoutMs);
        // The body is read before the status: a reply that is not JSON is a
        // failure, whatever its status.
        QString error;
        std::optional<OrderedJson> decoded = OrderedJson::parse(reply.body, &error);
        if (!decoded) throw std::runtime_error(error.toStdString());
        if (decoded->isObject() && AppAuthApi::_replySucceeded(reply.status, decoded)) co_return decoded;
        appPrint(u"[SENTRY] "_s + verb + u' ' + path + u" HTTP "_s + QString::number(reply.status));
    } catch (const std::exception &e) {
        appPrint(u"[SENTRY] "_s + verb + u' ' + path + u" failed: "_s + describe(e));
    }
    co_return std::nullopt;
}

// True means the key is settled and may be forgotten, false that it should be tried again. This
// needs the status itself, which _call hides: a 404 settles the key, while a 503, a timeout or a
// 200 whose body is no JSON does not.
QCoro::Task<bool> SentryAlerts::_sendPlayed(QString uid, QString key) {
    if (!AppAuthApi::signedIn()) co_return false;
    try {
        const OrderedJson body = OrderedJson::Object{{u"key"_s, key}};
        const QNetworkRequest request = sentryRequest(devicePath(uid, "/sentry/played"));
        const CloudReply reply =
            co_await CloudHttp::send(client(), QByteArrayLiteral("POST"), request, body.toJson(), kRequestTimeoutMs);
        if (reply.status >= 500) co_return false;
        if (reply.status == 200) {
            QString error;
            const std::optional<OrderedJson> decoded = OrderedJson::parse(reply.body, &error);
            if (!decoded) throw std::runtime_error(error.toStdString());
            if (decoded->isObject() && AppAuthApi::_replySucceeded(reply.status, decoded)) _applyReply(uid, decoded);
        }
        // Anything the cloud answered below 500, a refusal included, settles
        // the key: asking again would get the same answer.
        co_return true;
    } catch (const std::exception &e) {
        appPrint(u"[SENTRY] played "_s + uid + u' ' + key + u" failed: "_s + describe(e));
    }
    co_return false;
}

QCoro::Task<> SentryAlerts::ack(QString uid) {
    const std::optional<SentryState> s = of(uid);
    // With nothing new to clear, the cloud is not asked at all.
    if (!s || s->newCount == 0) co_return;
    // Cleared before any traffic; a failed call leaves it cleared.
    _put(uid, s->copyWith(0, std::nullopt, QString()));
    const QString path = devicePath(uid.toUpper(), "/sentry/ack");
    // `s` is a copy made before the clearing, so the tab sent is the one the state had then.
    OrderedJson body = OrderedJson::Object{{u"tab"_s, s->tab}};
    const std::optional<OrderedJson> reply = co_await _call(QByteArrayLiteral("POST"), path, std::move(body));
    _applyReply(uid, reply);
}

QCoro::Task<> SentryAlerts::checkPendingOpen() {
    const QString path = u"/api/app/sentry/pending-open"_s;
    const std::optional<OrderedJson> reply = co_await _call(QByteArrayLiteral("GET"), path);
    if (!reply) co_return;
    const OrderedJson &open = reply->value(u"open"_s);
    if (!open.isObject()) co_return;
    const OrderedJson *uidValue = model_json::present(open, u"uid"_s);
    const OrderedJson *keyValue = model_json::present(open, u"key"_s);
    const QString uid = uidValue ? model_json::textForm(*uidValue).toUpper() : QString();
    const QString key = keyValue ? model_json::textForm(*keyValue) : QString();
    // A request without a device is dropped, while an empty key is passed on as it is.
    if (uid.isEmpty()) co_return;
    const OrderedJson &tab = open.value(u"tab"_s);
    appPrint(u"[SENTRY] pending-open uid="_s + uid + u" key="_s + key + u" tab="_s + model_json::textForm(tab));
    // Only the exact string "cloud" selects that tab; a missing, differently spelt or non-string
    // value falls back to "sentry".
    const bool cloud = tab.isString() && tab.toString() == u"cloud"_s;
    setOpenRequest(SentryOpenTarget{uid, key, cloud ? u"cloud"_s : u"sentry"_s});
}

QCoro::Task<> SentryAlerts::playedPath(QString uid, QString path) {
    const std::optional<QString> key = keyFromPath(path);
    if (!key) co_return;
    const QString device = uid.toUpper();
    // The highlight has the form device, bar, key, with the device in upper case;
    // isHighlightedPath builds the same text. It is removed even when the clip is not new, hence
    // before the check below.
    if (state().highlight == device + u'|' + *key) setHighlight(std::nullopt);
    const std::optional<SentryState> s = of(device);
    if (!s || !s->newKeys.contains(*key)) co_return;
    QStringList keys = s->newKeys;
    keys.removeAll(*key);
    // Applied before the call, so the mark goes at once. A failed call does not bring it back,
    // while a successful reply may replace the whole state.
    _put(device, s->copyWith(std::nullopt, keys));
    const QString target = devicePath(device, "/sentry/played");
    OrderedJson body = OrderedJson::Object{{u"key"_s, *key}};
    const std::optional<OrderedJson> reply = co_await _call(QByteArrayLiteral("POST"), target, std::move(body));
    _applyReply(device, reply);
}

QCoro::Task<bool> SentryAlerts::setPrefs(QString uid, bool app) {
    const QString path = devicePath(uid.toUpper(), "/sentry/prefs");
    OrderedJson body = OrderedJson::Object{{u"app"_s, app}};
    const std::optional<OrderedJson> reply = co_await _call(QByteArrayLiteral("POST"), path, std::move(body));
    // Nothing was changed locally beforehand, so a failure needs no undoing; the caller learns of
    // it from the result.
    if (!reply) co_return false;
    _applyReply(uid, reply);
    co_return true;
}

// ---- clip keys ----

const QRegularExpression &SentryAlerts::_dirRe() {
    // Accepts two shapes, a dashed date and time or eight digits, an underscore and six digits.
    // The anchors reject a name with an extension, and only digits are checked, so a month of 99
    // would pass.
    static const QRegularExpression re(u"^(?:\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}|\\d{8}_\\d{6})$"_s);
    return re;
}

std::optional<QString> SentryAlerts::keyFromPath(const QString &path) {
    const QStringList segments = path.split(u'/');
    // Searched from the end, so of several matching folders the innermost one gives the key.
    for (auto it = segments.crbegin(); it != segments.crend(); ++it)
        if (_dirRe().match(*it).hasMatch()) return *it;
    // A Leap recorder keeps its Sentry clips under "sentinel" and names the
    // files after the moment, without separators in the time.
    static const QRegularExpression leapFile(u"^(\\d{4}-\\d{2}-\\d{2})_(\\d{2})(\\d{2})(\\d{2})\\D"_s);
    // The folder may stand at any depth and in any letter case.
    const bool underSentinel =
        std::any_of(segments.cbegin(), segments.cend(),
                    [](const QString &s) { return s.compare(u"sentinel"_s, Qt::CaseInsensitive) == 0; });
    if (!underSentinel) return std::nullopt;
    // Only the last segment, the file name, is tried. The pattern wants a non-digit right after
    // the six digits of the time, so a longer run of digits is refused.
    const QRegularExpressionMatch m = leapFile.match(segments.last());
    if (!m.hasMatch()) return std::nullopt;
    // Puts the separators back: a time of 030405 becomes 03-04-05, so the key has the dashed shape
    // that _dirRe accepts.
    return m.captured(1) + u'_' + m.captured(2) + u'-' + m.captured(3) + u'-' + m.captured(4);
}

bool SentryAlerts::isNewPath(const QString &uid, const QString &path) {
    const std::optional<SentryState> s = of(uid);
    // With no new keys the path need not be matched at all.
    if (!s || s->newKeys.isEmpty()) return false;
    const std::optional<QString> key = keyFromPath(path);
    return key && s->newKeys.contains(*key);
}

bool SentryAlerts::isHighlightedPath(const QString &uid, const QString &path) {
    if (!state().highlight) return false;
    const std::optional<QString> key = keyFromPath(path);
    return key && *state().highlight == uid.toUpper() + u'|' + *key;
}

// ---- clips shown ----

void SentryAlerts::setAppForeground(std::optional<bool> foreground) { state().foreground = foreground; }

void SentryAlerts::noteShown(const QString &uid, const QStringList &keys, bool visible) {
    if (!visible) return;
    if (state().foreground && !*state().foreground) return;
    const QString device = uid.toUpper();
    // Set only for a key not recorded before, so showing the same list again does not arm the save
    // timer.
    bool added = false;
    for (const QString &key : keys) {
        // Keys come from the caller unchecked; only those shaped like a clip folder may enter the
        // record.
        if (!_dirRe().match(key).hasMatch()) continue;
        QStringList &recorded = state().seen[device];
        // A full device takes nothing more until a dismissal makes room.
        if (recorded.size() >= kMaxSeenPerDevice) break;
        if (recorded.contains(key)) continue;
        recorded.append(key);
        added = true;
    }
    // Several calls within the second give one save.
    if (added) saveTimer().start(kSaveDelayMs);
}

QCoro::Task<> SentryAlerts::dismissShownNow() {
    if (!AppAuthApi::signedIn()) co_return;
    // Fixes what this dismissal covers: clips shown from now on wait for the next one.
    Snapshot snapshot;
    for (auto it = state().seen.cbegin(); it != state().seen.cend(); ++it)
        if (!it.value().isEmpty()) snapshot.append({it.key(), it.value()});
    if (snapshot.isEmpty()) co_return;
    std::shared_ptr<Completion> previous = state().chainTail;
    auto done = std::make_shared<Completion>();
    // The new step becomes the tail before it starts, so a call made meanwhile queues behind it.
    // If A and then B hold the same key, B waits for A and skips the key once A has settled it.
    state().chainTail = done;
    // The step runs whether or not the caller waits for it.
    startDetached(runDismissal(std::move(previous), done, std::move(snapshot)));
    co_await awaitDone(done);
}

QCoro::Task<> SentryAlerts::dismissShownFromLastRun() {
    if (!state().lastRun) {
        // No completion is stored here, so a call after sign-in can still start the report.
        if (!AppAuthApi::signedIn() || userName().isEmpty()) co_return;
        state().lastRun = std::make_shared<Completion>();
        startDetached(runLastRun(state().lastRun));
    }
    // Later callers join the same completion, which returns at once when the report has ended.
    co_await awaitDone(state().lastRun);
}

QCoro::Task<> SentryAlerts::_saveSeen() {
    // Saving first would overwrite the previous run's record before its keys were read.
    co_await dismissShownFromLastRun();
    try {
        writeSeenRecord(userName());
    } catch (const std::exception &e) {
        appPrint(u"[SENTRY] save seen failed: "_s + describe(e));
    }
}

// Reads the stored record, merges its keys into this run's, sends each one and writes back what is
// left. Called through runLastRun, which releases the waiters on every way out, the early returns
// included.
QCoro::Task<> SentryAlerts::_dismissLastRun() {
    const QString user = userName();
    // Device (upper case) -> keys, in the order of the stored record.
    QList<QPair<QString, QStringList>> lastRun;
    try {
        const std::optional<QString> raw = Prefs::getString(QString::fromLatin1(kSeenKey));
        if (!raw || raw->isEmpty()) co_return;
        QString error;
        const std::optional<OrderedJson> record = OrderedJson::parse(*raw, &error);
        if (!record) throw std::runtime_error(error.toStdString());
        const OrderedJson &seen = record->value(u"seen"_s);
        const OrderedJson &owner = record->value(u"user"_s);
        // Another account's record is dropped unreported.
        if (record->isObject() && seen.isObject() && owner.isString() && owner.toString() == user) {
            for (const auto &[name, list] : seen.toObject()) {
                if (!list.isArray()) continue;
                const QString device = name.toUpper();
                QStringList keys;
                const OrderedJson::Array &items = list.toArray();
                // The limit counts positions in the stored list, so entries that are no valid keys
                // use it up as well.
                for (qsizetype i = 0; i < qsizetype(items.size()) && i < kMaxSeenPerDevice; ++i) {
                    const OrderedJson &item = items[size_t(i)];
                    if (item.isString() && _dirRe().match(item.toString()).hasMatch() &&
                        !keys.contains(item.toString()))
                        keys.append(item.toString());
                }
                // Names that differ only in case, such as "ab" and "AB", become one device; their
                // keys are joined without duplicates.
                auto same = std::find_if(lastRun.begin(), lastRun.end(),
                                         [&](const auto &entry) { return entry.first == device; });
                if (same == lastRun.end()) {
                    lastRun.append({device, keys});
                } else {
                    for (const QString &k : keys)
                        if (!same->second.contains(k)) same->second.append(k);
                }
            }
        }
        Prefs::remove(QString::fromLatin1(kSeenKey));
    } catch (const std::exception &e) {
        appPrint(u"[SENTRY] read seen failed: "_s + describe(e));
        co_return;
    }

    // Merged within the per-device limit: a key that finds no room is still
    // reported, but is not kept for another try.
    for (const auto &[device, keys] : lastRun)
        for (const QString &key : keys) recordSeen(device, key);

    // The merge above ran before the first await, so a clip shown again during the sends finds its
    // key already recorded.
    qint64 cleared = 0;
    qint64 notSent = 0;
    for (const auto &[device, keys] : lastRun) {
        for (const QString &key : keys) {
            if (co_await _sendPlayed(device, key)) {
                // Harmless for a key that found no room in the record: forgetSeen then has nothing
                // to remove.
                forgetSeen(device, key);
                ++cleared;
            } else {
                ++notSent;
            }
        }
    }
    QString line = u"[SENTRY] 上次见过的「新」已清 "_s + QString::number(cleared) + u" 段"_s;
    if (notSent > 0) line += u","_s + QString::number(notSent) + u" 段没发出去,下次启动再清"_s;
    appPrint(line);

    saveTimer().stop();
    try {
        // Written directly and not through _saveSeen, which would wait for the completion that is
        // finished only after this coroutine returns.
        writeSeenRecord(user);
    } catch (const std::exception &) {
        // The next save writes the record again.
    }
}

void SentryAlerts::clear() {
    // An empty map is not announced; the two setters below make the same distinction themselves.
    if (!state().states.isEmpty()) {
        state().states = {};
        statesNotifier().bump();
    }
    setOpenRequest(std::nullopt);
    setHighlight(std::nullopt);
    saveTimer().stop();
    // A dismissal still running checks each key against this record, so it sends none of the
    // remaining ones.
    state().seen.clear();
    try {
        Prefs::remove(QString::fromLatin1(kSeenKey));
    } catch (const std::exception &) {
        // Nothing is left to report either way: this run's record is empty.
    }
}

// ---- internals ----

QMap<QString, QStringList> SentryAlerts::_seenThisRun() { return state().seen; }

bool SentryAlerts::_saveTimerArmed() { return saveTimer().isActive(); }

void SentryAlerts::resetForTests() {
    saveTimer().stop();
    State &s = state();
    // Whoever still waits is released before the operations are forgotten.
    if (s.lastRun) s.lastRun->finish();
    if (s.chainTail) s.chainTail->finish();
    // Also returns the foreground flag to unset, so noteShown records again.
    s = State{};
    // Deleting the manager empties the QPointer by itself, and the next test gets a fresh client.
    delete clientHolder().data();
}
