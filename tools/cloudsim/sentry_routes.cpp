// Sentry alerts of the simulated cloud: each device's count of new Sentry
// clips for the account, the app's acknowledgements, played marks and its
// notification switch, and the open request of an alert tapped elsewhere.
#include "sentry_routes.h"

#include "cloud_sim.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace cloudsim {

namespace {

const QString kSentryPrefix = QStringLiteral("/api/app/device/*/sentry/");
const QString kSentryKey = QStringLiteral("sentry");

HttpResponse refuse(int status, int code, const QString &message) {
    return HttpResponse::envelope(status, code, message);
}

HttpResponse badRequest(const QString &message) { return refuse(400, codes::badRequest, message); }

// Empty when the body does not parse or is not an object, so a call with nothing to say still has
// to send `{}`.
std::optional<QJsonObject> bodyObject(const HttpRequest &req) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// Zero or less gives an empty text, which is how the card line disappears once the last new clip
// is played.
QString cardText(qint64 count) {
    return count > 0 ? QStringLiteral("%1 段新哨兵视频").arg(count) : QString();
}

}  // namespace

// Parenting the store to the sim lets Qt delete it with the sim and lets of() find it again.
SentryStore::SentryStore(CloudSim &sim) : QObject(&sim), _sim(sim) {}

// Dereferences the child it finds, so installSentryRoutes must have run on this sim first.
SentryStore &SentryStore::of(CloudSim &sim) {
    return *sim.findChild<SentryStore *>(QString(), Qt::FindDirectChildrenOnly);
}

QJsonObject SentryStore::defaultState() {
    return {
        {QStringLiteral("tab"), QStringLiteral("sentry")},
        {QStringLiteral("new_count"), 0},
        {QStringLiteral("new_keys"), QJsonArray()},
        {QStringLiteral("card_text"), QString()},
        {QStringLiteral("notify_oa"), true},
        {QStringLiteral("notify_app"), true},
        {QStringLiteral("wx_bound"), false},
    };
}

// A device record wins even when it holds no "sentry" object: the defaults are answered then, not
// an entry kept in `_states` from before the record existed.
QJsonObject SentryStore::state(const QString &uid) const {
    if (const SimDevice *d = _sim.device(uid)) {
        const QJsonValue v = d->listEntry.value(kSentryKey);
        if (v.isObject()) return v.toObject();
        return defaultState();
    }
    return _states.value(uid, defaultState());
}

// Picks the place by the same test as state(), so a value written here is the one read back while
// the device's record neither appears nor goes.
void SentryStore::setState(const QString &uid, const QJsonObject &sentry) {
    if (SimDevice *d = _sim.editDevice(uid)) {
        d->listEntry.insert(kSentryKey, sentry);
        return;
    }
    _states.insert(uid, sentry);
}

// Only the key list ignores duplicates. Adding "k1" twice to a default state leaves one key but a
// "new_count" of 2, and the card text says 2 as well.
void SentryStore::addNewClip(const QString &uid, const QString &key, const QString &tab) {
    QJsonObject s = state(uid);
    QJsonArray keys = s.value(QStringLiteral("new_keys")).toArray();
    if (!keys.contains(key)) keys.append(key);
    const qint64 count = s.value(QStringLiteral("new_count")).toInteger() + 1;
    s.insert(QStringLiteral("new_keys"), keys);
    s.insert(QStringLiteral("new_count"), count);
    s.insert(QStringLiteral("card_text"), cardText(count));
    s.insert(QStringLiteral("tab"), tab);
    setState(uid, s);
}

// One entry per account: a second call before the app asks replaces the first.
void SentryStore::setPendingOpen(const QString &phone, const QJsonValue &open) { _pendingOpen.insert(phone, open); }

// No value means nothing was pending, which differs from a pending JSON null. The value is copied
// out before the erase, because erasing invalidates the iterator.
std::optional<QJsonValue> SentryStore::takePendingOpen(const QString &phone) {
    const auto it = _pendingOpen.find(phone);
    if (it == _pendingOpen.end()) return std::nullopt;
    const QJsonValue v = *it;
    _pendingOpen.erase(it);
    return v;
}

QList<SimSentryCall> SentryStore::calls(const QString &action) const {
    if (action.isEmpty()) return _calls;
    QList<SimSentryCall> out;
    for (const SimSentryCall &c : _calls)
        if (c.action == action) out.append(c);
    return out;
}

// Built from the recorded calls, so a key played twice appears twice, a key that was never new
// appears too, and clearCalls() empties the answer.
QStringList SentryStore::played(const QString &uid) const {
    QStringList out;
    for (const SimSentryCall &c : _calls)
        if (c.action == QStringLiteral("played") && c.uid == uid)
            out.append(c.body.value(QStringLiteral("key")).toString());
    return out;
}

int SentryStore::ackCount(const QString &uid) const {
    int n = 0;
    for (const SimSentryCall &c : _calls) n += c.action == QStringLiteral("ack") && c.uid == uid ? 1 : 0;
    return n;
}

// Sentry objects that setState() placed in device records stay as they are; only those in the
// store's own map go.
void SentryStore::reset() {
    _states.clear();
    _pendingOpen.clear();
    _calls.clear();
}

// Creates the store and registers the handlers that share it. Each device handler passes the
// access check, validates its own field if it has one, records the call, then changes the state
// and answers with it. A refused call is therefore neither recorded nor applied.
void CloudSim::installSentryRoutes() {
    auto *store = new SentryStore(*this);

    // A device call: a signed-in account holding the device (number exactly
    // as sent) and a JSON object body.
    struct Access {
        QString phone;
        QString uid;
        QJsonObject body;
        std::optional<HttpResponse> refusal;
    };
    // Checks run in the order sign-in, binding, body, and the first failure decides the answer: a
    // malformed body for a device that is not bound gets 403, not 400. `body` is filled only when
    // all three pass.
    auto access = [this](const HttpRequest &req, const QString &pattern) {
        Access a;
        a.uid = matchPattern(pattern, req.path).value_or(QStringList{QString()}).value(0);
        const AuthCheck auth = authorize(req);
        if (!auth.user) {
            a.refusal = auth.refusal;
            return a;
        }
        a.phone = auth.user->phone;
        if (!auth.user->boundUids.contains(a.uid)) {
            a.refusal = refuse(403, codes::deviceNotBound, QStringLiteral("该设备未绑定到本账号"));
            return a;
        }
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) {
            a.refusal = badRequest(QStringLiteral("请求格式错误"));
            return a;
        }
        a.body = *body;
        return a;
    };
    // Reads the state again from the store, so the reply shows what was stored rather than the
    // handler's local copy.
    auto answer = [store](const QString &uid) {
        return HttpResponse::ok({{kSentryKey, store->state(uid)}});
    };

    // The user has looked at the new clips: the count and the card line go,
    // the keys stay until each is played.
    const QString ackPath = kSentryPrefix + QStringLiteral("ack");
    // Afterwards "new_count" can be lower than the number of "new_keys": with two new clips, an
    // acknowledgement leaves count 0 and both keys.
    addPatternRoute("POST", ackPath, [store, access, answer, ackPath](const HttpRequest &req) {
        const Access a = access(req, ackPath);
        if (a.refusal) return *a.refusal;
        store->record({a.phone, a.uid, QStringLiteral("ack"), a.body});
        QJsonObject s = store->state(a.uid);
        s.insert(QStringLiteral("new_count"), 0);
        s.insert(QStringLiteral("card_text"), QString());
        store->setState(a.uid, s);
        return answer(a.uid);
    });

    // One clip played: it leaves the new keys (and the count) when it was
    // there; a key that was not new is recorded and answered all the same.
    const QString playedPath = kSentryPrefix + QStringLiteral("played");
    addPatternRoute("POST", playedPath, [store, access, answer, playedPath](const HttpRequest &req) {
        const Access a = access(req, playedPath);
        if (a.refusal) return *a.refusal;
        const QString key = a.body.value(QStringLiteral("key")).toString();
        // A missing key and one that is not a string both read as an empty string, so both are
        // refused here before anything is recorded.
        if (key.isEmpty()) return badRequest(QStringLiteral("缺少参数 key"));
        store->record({a.phone, a.uid, QStringLiteral("played"), a.body});
        QJsonObject s = store->state(a.uid);
        QJsonArray keys = s.value(QStringLiteral("new_keys")).toArray();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (keys.at(i).toString() != key) continue;
            keys.removeAt(i);
            // The floor matters after an acknowledgement: the count is already 0 while keys
            // remain, and playing one would otherwise give -1. Without an acknowledgement, a count
            // of 2 becomes 1.
            const qint64 count = std::max<qint64>(0, s.value(QStringLiteral("new_count")).toInteger() - 1);
            s.insert(QStringLiteral("new_keys"), keys);
            s.insert(QStringLiteral("new_count"), count);
            s.insert(QStringLiteral("card_text"), cardText(count));
            store->setState(a.uid, s);
            // Only the first match is removed. Leaving the loop here also means the index is not
            // used again after the array has shrunk.
            break;
        }
        return answer(a.uid);
    });

    // The app's notification switch: "app" must be a JSON flag.
    const QString prefsPath = kSentryPrefix + QStringLiteral("prefs");
    addPatternRoute("POST", prefsPath, [store, access, answer, prefsPath](const HttpRequest &req) {
        const Access a = access(req, prefsPath);
        if (a.refusal) return *a.refusal;
        const QJsonValue app = a.body.value(QStringLiteral("app"));
        // No conversion is made: the string "true" or the number 1 is refused. Only "notify_app"
        // changes below; "notify_oa" keeps its value.
        if (!app.isBool()) return badRequest(QStringLiteral("缺少参数 app"));
        store->record({a.phone, a.uid, QStringLiteral("prefs"), a.body});
        QJsonObject s = store->state(a.uid);
        s.insert(QStringLiteral("notify_app"), app.toBool());
        store->setState(a.uid, s);
        return answer(a.uid);
    });

    // The alert the user tapped outside the app, once.
    addRoute("GET", QStringLiteral("/api/app/sentry/pending-open"), [this, store](const HttpRequest &req) {
        // No device is involved here, so the account alone is checked, and its phone selects the
        // entry.
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        // Taking the entry removes it, so a repeated GET answers "open": null, the same as for an
        // account that never had one.
        const std::optional<QJsonValue> open = store->takePendingOpen(auth.user->phone);
        return HttpResponse::ok({{QStringLiteral("open"), open.value_or(QJsonValue(QJsonValue::Null))}});
    });
}

}  // namespace cloudsim
