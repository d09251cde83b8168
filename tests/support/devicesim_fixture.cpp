/*
 * Assembles a hotspot, a cloud simulator, an MQTT broker and simulated devices into one account's
 * world. start() brings them up in order of need: the cloud binds the device and yields the
 * credentials, the broker gets them as accounts, the cloud is told the broker's address, and only
 * then does the device connect. addDevice() repeats the binding, account and connection steps for
 * further devices. cloud() is usable only after start() has created the instance, and so is what
 * builds on it.
 */
#include "support/devicesim_fixture.h"

#include "support/task_runner.h"

#include <QStringList>

using namespace devicesim;

namespace {
// An account of the broker alone: start() registers it there and probe() logs in with it.
const QString kProbeUser = QStringLiteral("probe");
const QString kProbePassword = QStringLiteral("probe-pass");
}  // namespace

// The first device and the hotspot exist from here on, so files and page size can be set before
// start(). The CA is held by reference and must outlive the world.
DeviceWorld::DeviceWorld(const TestCa &ca) : _ca(ca) {
    _devices.push_back(std::make_unique<DeviceSim>(uid(), deviceId()));
    _hotspot = std::make_unique<HotspotServer>();
    _hotspot->info().uid = uid();
    _hotspot->setPairCode(pairCode());
    // One device, one pair code: what its hotspot takes is what it hands out
    // over the broker.
    device().state().localCode = pairCode();
}

DeviceWorld::~DeviceWorld() {
    _hotspot.reset();
    // Devices first: their clean disconnects need the broker.
    _devices.clear();
    // The cloud keeps a link to the broker too, so it goes before the broker stops.
    _cloud.reset();
    _broker.stop();
}

// On failure the parts already started stay up until the world is destroyed, and the reason is in
// `error`.
bool DeviceWorld::start(bool tls, QString *error, int heartbeatMs) {
    auto fail = [error](const QString &why) {
        if (error) *error = why;
        return false;
    };
    _tls = tls;
    QString hotspotError;
    if (!_hotspot->start(0, QHostAddress(QHostAddress::LocalHost), &hotspotError))
        return fail(QStringLiteral("hotspot: ") + hotspotError);
    _cloud = std::make_unique<CloudSimInstance>(_ca);
    cloudsim::CloudSim &sim = cloud();
    cloudsim::SimUser user;
    user.phone = phone();
    user.password = password();
    user.membership = cloudsim::CloudSim::defaultMembership();
    _token = sim.addUser(user);
    cloudsim::DeviceMqtt mqtt;
    mqtt.deviceId = deviceId();
    // Only the device id is given; the broker login used below is read from the binding that comes
    // back.
    const cloudsim::DeviceMqtt &bound = sim.bindDevice(phone(), uid(), mqtt);

    // Enabled whatever `tls` says: the flag only selects which port the cloud hands out and the
    // devices use, while probe() stays on the plain one.
    _broker.enableTls(_ca);
    const cloudsim::MqttCredentials app = appCredentials();
    const cloudsim::MqttCredentials cloudAccount = sim.cloudMqttCredentials();
    for (const auto &[name, pass] : QList<QPair<QString, QString>>{{app.username, app.password},
                                                                   {bound.device.username, bound.device.password},
                                                                   {cloudAccount.username, cloudAccount.password},
                                                                   {kProbeUser, kProbePassword}}) {
        QString why;
        if (!_broker.addUser(name, pass, &why)) return fail(QStringLiteral("broker user: ") + why);
    }
    QString why;
    if (!_broker.start(&why)) return fail(QStringLiteral("broker: ") + why + u'\n' + _broker.log());
    sim.setBroker(_broker.host(), tls ? _broker.tlsPort() : _broker.port(), tls, _ca.caPath());
    // The cloud follows its devices from the start, as the real one does:
    // its link is up before the device's first report.
    sim.setAnnouncesMcuPresence(true);
    if (!waitUntil([&sim] { return sim.pushLinkUp(); }, 10'000))
        return fail(QStringLiteral("the cloud's broker link did not come up\n") + _broker.log());
    return startDevice(device(), error, heartbeatMs);
}

// Takes the login from the cloud's binding, so the device must be bound and its account known to
// the broker beforehand. Returns true only once the device is connected, for which it allows 10 s.
bool DeviceWorld::startDevice(DeviceSim &d, QString *error, int heartbeatMs) {
    const cloudsim::DeviceMqtt *mqtt = cloud().deviceMqtt(d.uid());
    if (!mqtt) {
        if (error) *error = QStringLiteral("device %1 not bound").arg(d.uid());
        return false;
    }
    BrokerSettings b;
    b.host = _broker.host();
    b.port = _tls ? _broker.tlsPort() : _broker.port();
    b.tls = _tls;
    b.caPath = _ca.caPath();
    b.username = mqtt->device.username;
    b.password = mqtt->device.password;
    // Broker and heartbeat are set before start(), so the first connection already uses them.
    d.setBroker(b);
    d.setHeartbeatInterval(heartbeatMs);
    QString why;
    if (!d.start(&why)) {
        if (error) *error = QStringLiteral("device: ") + why;
        return false;
    }
    if (!d.waitConnected(10000)) {
        if (error) *error = QStringLiteral("device %1 did not connect\n%2").arg(d.uid(), _broker.log());
        return false;
    }
    return true;
}

void DeviceWorld::setFiles(const QString &source, const QList<SimFile> &files) {
    // Reaches only the first device, the one that the hotspot stands for.
    device().setFiles(source, files);
    _hotspot->setFiles(source, files);
}

void DeviceWorld::setPageSize(int files) {
    device().setPageSize(files);
    _hotspot->setPageSize(files);
}

// Compares exactly. addDevice() stores numbers trimmed and in upper case, so one added as " ab12 "
// is found as "AB12". Null when there is no match.
DeviceSim *DeviceWorld::device(const QString &uid) {
    for (const auto &d : _devices)
        if (d->uid() == uid) return d.get();
    return nullptr;
}

// Needs a successful start() first, since it uses the cloud and the running broker.
DeviceSim *DeviceWorld::addDevice(const QString &uid, const QString &deviceId, QString *error, int heartbeatMs) {
    cloudsim::DeviceMqtt mqtt;
    mqtt.deviceId = deviceId;
    const cloudsim::DeviceMqtt &bound = cloud().bindDevice(phone(), uid, mqtt);
    QString why;
    if (!_broker.addUser(bound.device.username, bound.device.password, &why)) {
        if (error) *error = QStringLiteral("broker user: ") + why;
        return nullptr;
    }
    // The list holds pointers, so DeviceSim addresses that tests already have stay valid when it
    // grows.
    _devices.push_back(std::make_unique<DeviceSim>(uid.trimmed().toUpper(), deviceId));
    DeviceSim *d = _devices.back().get();
    return startDevice(*d, error, heartbeatMs) ? d : nullptr;
}

std::unique_ptr<MqttProbe> DeviceWorld::probe(QStringList filters) {
    // With the default id this is "devices/dev42/#", every topic below that device.
    if (filters.isEmpty()) filters = {QStringLiteral("devices/") + deviceId() + QStringLiteral("/#")};
    auto p = std::make_unique<MqttProbe>(_broker.host(), _broker.port(), kProbeUser, kProbePassword);
    if (!p->connect()) return nullptr;
    // One refused filter gives null for the whole probe, so a test never works with a partly
    // subscribed one.
    for (const QString &f : filters)
        if (!p->subscribe(f)) return nullptr;
    return p;
}
