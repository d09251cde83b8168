// The remote reboot of the simulated cloud: the request that the cloud passes
// on to the device, and the progress the device reports back, as a script.
#include "reboot_routes.h"

#include "cloud_sim.h"

#include <QJsonDocument>

namespace cloudsim {

namespace {

const QString kRebootPath = QStringLiteral("/api/app/device/*/reboot");
const QString kStatusPath = QStringLiteral("/api/app/device/*/reboot/status");

// Empty when the body does not parse or its top level is not an object; `{}` passes, while `[]`
// and a body of no bytes do not.
std::optional<QJsonObject> bodyObject(const HttpRequest &req) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// The account's device named in the path, or the refusal.
struct Access {
    QString phone;
    QString uid;
    std::optional<HttpResponse> refusal;
};

// Sign-in is checked before the binding, so a caller without a valid account gets the
// authorisation refusal whatever device it names. The other fields count only while `refusal` is
// empty.
Access access(CloudSim &sim, const HttpRequest &req, const QString &pattern) {
    Access a;
    a.uid = CloudSim::matchPattern(pattern, req.path).value_or(QStringList{QString()}).value(0);
    const CloudSim::AuthCheck auth = sim.authorize(req);
    if (!auth.user) {
        a.refusal = auth.refusal;
        return a;
    }
    a.phone = auth.user->phone;
    if (!auth.user->boundUids.contains(a.uid))
        a.refusal = HttpResponse::envelope(403, codes::deviceNotBound, QStringLiteral("该设备未绑定到本账号"));
    return a;
}

}  // namespace

RebootStore::RebootStore(CloudSim &sim) : QObject(&sim) {}

// Finds the store by type among the direct children of the sim, so installRebootRoutes must have
// run on that sim first.
RebootStore &RebootStore::of(CloudSim &sim) {
    return *sim.findChild<RebootStore *>(QString(), Qt::FindDirectChildrenOnly);
}

// Replaces what was left of an earlier script; an empty list returns the device to the "pending"
// or "none" answers.
void RebootStore::scriptStates(const QString &uid, const QList<QJsonValue> &states) { _scripts.insert(uid, states); }

// The counter is shared by all devices and padded to six digits: the first request gives
// "rb000001", the next "rb000002", whichever device it names.
QString RebootStore::acceptRequest(const QString &phone, const QString &uid, const QJsonObject &body) {
    const QString rid = QStringLiteral("rb%1").arg(_nextRid++, 6, 10, QLatin1Char('0'));
    _requests.append({phone, uid, rid, body});
    return rid;
}

// The last entry is never taken out: a script of A, B answers A, B, B and so on. The routes call
// this after the access check, so refused calls do not count.
QJsonValue RebootStore::nextState(const QString &uid) {
    _statusCalls[uid] += 1;
    QList<QJsonValue> &script = _scripts[uid];
    if (script.isEmpty()) {
        // Without a script, one accepted request keeps the device "pending" until a script is set
        // or the store is reset.
        for (const SimRebootRequest &r : _requests)
            if (r.uid == uid) return QStringLiteral("pending");
        return QStringLiteral("none");
    }
    return script.size() > 1 ? script.takeFirst() : script.first();
}

void RebootStore::reset() {
    _scripts.clear();
    _statusCalls.clear();
    _requests.clear();
    _nextRid = 1;
}

void installRebootRoutes(CloudSim &sim) {
    auto *store = new RebootStore(sim);
    CloudSim *cloud = &sim;

    cloud->addPatternRoute("POST", kRebootPath, [cloud, store](const HttpRequest &req) {
        const Access a = access(*cloud, req, kRebootPath);
        if (a.refusal) return *a.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return HttpResponse::envelope(400, codes::badRequest, QStringLiteral("请求格式错误"));
        const QString rid = store->acceptRequest(a.phone, a.uid, *body);
        return HttpResponse::ok({{QStringLiteral("rid"), rid}});
    });

    cloud->addPatternRoute("GET", kStatusPath, [cloud, store](const HttpRequest &req) {
        const Access a = access(*cloud, req, kStatusPath);
        if (a.refusal) return *a.refusal;
        const QJsonValue state = store->nextState(a.uid);
        QJsonObject payload;
        // A scripted JSON null is not undefined, so it is still sent as "state": null.
        if (!state.isUndefined()) payload.insert(QStringLiteral("state"), state);
        return HttpResponse::ok(payload);
    });
}

}  // namespace cloudsim
