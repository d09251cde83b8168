#pragma once

#include "cloud_sim.h"
#include "device_sim.h"
#include "hotspot_server.h"
#include "support/cloudsim_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

// A whole device world for tests of the client's device session: a real
// broker (password file; plain and TLS listeners with the TestCa's
// certificate), the cloud stand-in with a signed-in account to which the
// device is bound and whose bootstrap points at the broker, and the device
// stand-in connected to the broker with its own credentials.
//
//   DeviceWorld world;
//   ASSERT_TRUE(world.start(/*tls=*/true, &error));
//   CloudTestEnv env(world.cloudInstance());           // the client's cloud settings
//   AppAuthApi::saveSession(... world.token(), world.phone(), {world.uid()} ...);
//   world.device().setAckMode(devicesim::AckMode::Foreign);
//
// The device's hotspot side (world.hotspot()) listens on 127.0.0.1 at a free
// port from start() on, with the device's number and kPairCode, the code the
// device also hands out over the broker; point the client's hotspot settings
// at it to use it. The cloud follows the devices' reports and announces their
// main units on the push topic (CloudSim::setAnnouncesMcuPresence). world.setFiles() lists the same
// recordings on both transports.
//
// Broker accounts: the app's (world.appCredentials(), what the bootstrap
// hands out), the device's, the cloud's push publisher and "probe" (for
// probe()). To put a proxy between the client and the broker, point the
// bootstrap at it: world.cloud().setBroker(proxy.host(), proxy.port(), tls).
class DeviceWorld {
public:
    static constexpr const char *kPhone = "13800138000";
    static constexpr const char *kPassword = "secret1";
    static constexpr const char *kUid = "0123456789ABCDEF0123456789ABCDEF";
    static constexpr const char *kDeviceId = "dev42";
    static constexpr const char *kPairCode = "Hs7kP2qa";  // what the hotspot accepts in X-Local-Token

    explicit DeviceWorld(const TestCa &ca = TestCa::shared());
    ~DeviceWorld();
    DeviceWorld(const DeviceWorld &) = delete;
    DeviceWorld &operator=(const DeviceWorld &) = delete;

    // Starts the broker, the cloud and the device (connected, sending a status
    // every `heartbeatMs`, 0: none). `tls`: the bootstrap hands out the TLS
    // listener (the device uses the same). False with the reason when
    // something did not come up in time.
    bool start(bool tls = true, QString *error = nullptr, int heartbeatMs = 1000);

    MosquittoBroker &broker() { return _broker; }
    CloudSimInstance &cloudInstance() { return *_cloud; }
    cloudsim::CloudSim &cloud() { return _cloud->sim(); }
    devicesim::DeviceSim &device() { return *_devices.front(); }
    devicesim::DeviceSim *device(const QString &uid);
    devicesim::HotspotServer &hotspot() { return *_hotspot; }
    QString pairCode() const { return QString::fromLatin1(kPairCode); }
    // The first device's recordings of one medium, on MQTT and on the hotspot.
    void setFiles(const QString &source, const QList<devicesim::SimFile> &files);
    void setPageSize(int files);

    QString phone() const { return QString::fromLatin1(kPhone); }
    QString password() const { return QString::fromLatin1(kPassword); }
    QString uid() const { return QString::fromLatin1(kUid); }
    QString deviceId() const { return QString::fromLatin1(kDeviceId); }
    // The account's user token, for signing the client in.
    QString token() const { return _token; }
    cloudsim::MqttCredentials appCredentials() { return cloud().appMqttCredentials(phone()); }
    bool tls() const { return _tls; }

    // Another device of the same account (bound, registered with the
    // broker, started and connected). Null with the reason on failure.
    devicesim::DeviceSim *addDevice(const QString &uid, const QString &deviceId, QString *error = nullptr,
                                    int heartbeatMs = 1000);

    // A connected MQTT 5 probe (plain listener, account "probe"), subscribed
    // to every filter given (default: everything of the first device).
    std::unique_ptr<MqttProbe> probe(QStringList filters = {});

private:
    bool startDevice(devicesim::DeviceSim &device, QString *error, int heartbeatMs);

    const TestCa &_ca;
    MosquittoBroker _broker;
    std::unique_ptr<CloudSimInstance> _cloud;
    std::vector<std::unique_ptr<devicesim::DeviceSim>> _devices;
    std::unique_ptr<devicesim::HotspotServer> _hotspot;
    QString _token;
    bool _tls = true;
};
