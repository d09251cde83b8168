#pragma once

// Puts this computer "on a device's hotspot" for the hotspot link: the
// interface list reports a Wi-Fi interface with an address in the hotspot's
// subnet, while the link's host and port point at the device stand-in on
// loopback. Header-only: the suites that use it link the library that holds
// the interface list; the support library does not.

#include "platform/net_interfaces.h"

#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <memory>
#include <optional>

class HotspotSubnet {
public:
    explicit HotspotSubnet(std::optional<QString> address = QStringLiteral("192.168.4.2"))
        : _state(std::make_shared<State>()) {
        set(std::move(address));
        std::shared_ptr<State> state = _state;
        // Called on the link's worker thread.
        NetInterfaces::setListerForTests([state] {
            ++state->listings;
            QMutexLocker lock(&state->mutex);
            NetInterface lan{QStringLiteral("eth0"), NetInterfaceKind::ethernet, {QHostAddress(QStringLiteral("10.0.0.5"))}};
            if (!state->address) return QList<NetInterface>{lan};
            NetInterface wifi{QStringLiteral("wlan0"), NetInterfaceKind::wifi, {QHostAddress(*state->address)}};
            return QList<NetInterface>{lan, wifi};
        });
    }
    ~HotspotSubnet() { NetInterfaces::resetForTests(); }
    HotspotSubnet(const HotspotSubnet &) = delete;
    HotspotSubnet &operator=(const HotspotSubnet &) = delete;

    // None: the computer has left the hotspot.
    void set(std::optional<QString> address) {
        QMutexLocker lock(&_state->mutex);
        _state->address = std::move(address);
    }
    int listings() const { return _state->listings.load(); }

private:
    struct State {
        QMutex mutex;
        std::optional<QString> address;
        std::atomic<int> listings{0};
    };
    std::shared_ptr<State> _state;
};
