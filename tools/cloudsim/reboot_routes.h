#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

namespace cloudsim {

class CloudSim;

// One reboot request that the route accepted: who, which device (as sent in
// the path), the request id it was given and the body as received.
struct SimRebootRequest {
    QString phone{};
    QString uid{};
    QString rid{};
    QJsonObject body{};
};

// The remote reboot of the simulated cloud (routes in reboot_routes.cpp):
// the app asks the cloud to restart a device, then asks for the reboot's
// progress, which the cloud learns from the device. Here the progress is a
// script: the states that the status calls of a device answer, one per call
// in order, the last one repeated. Reach it with `RebootStore::of(sim)`.
//
// Wire (both calls need the bearer token and the device in the account's
// bound devices, number exactly as sent; refusals as for every device call):
//   POST /api/app/device/<uid>/reboot  body {}     -> {"code":0,"message":"ok","rid":"rb000001"}
//   GET  /api/app/device/<uid>/reboot/status       -> {"code":0,"message":"ok","state":...}
// A status call answers the next scripted state of the device; without a
// script "pending" after a request, "none" before any.
class RebootStore : public QObject {
    Q_OBJECT
public:
    explicit RebootStore(CloudSim &sim);

    static RebootStore &of(CloudSim &sim);

    // What the device's status calls answer under "state" from now on, one
    // per call, the last repeated. Any JSON value; an undefined one leaves the
    // member out.
    void scriptStates(const QString &uid, const QList<QJsonValue> &states);

    QList<SimRebootRequest> requests() const { return _requests; }
    // The status calls of the device that were answered.
    int statusCalls(const QString &uid) const { return _statusCalls.value(uid); }

    void reset();

    // Used by the routes.
    QString acceptRequest(const QString &phone, const QString &uid, const QJsonObject &body);
    QJsonValue nextState(const QString &uid);

private:
    QHash<QString, QList<QJsonValue>> _scripts;  // uid -> states still to answer
    QHash<QString, int> _statusCalls;
    QList<SimRebootRequest> _requests;
    int _nextRid = 1;
};

// Registers the reboot routes and their store on `sim`.
void installRebootRoutes(CloudSim &sim);

}  // namespace cloudsim
