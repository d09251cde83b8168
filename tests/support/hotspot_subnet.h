#pragma once

// Puts this computer "on a device's hotspot" for the hotspot link: the
// interface list reports a Wi-Fi interface with an address in the hotspot's
// subnet, while the link's host and port point at the device stand-in on
// loopback. Header-only: the suites that use it link the library that holds
// the interface list; the support library does not.

#include "core/prefs.h"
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
        install();
    }
    ~HotspotSubnet() { NetInterfaces::resetForTests(); }
    HotspotSubnet(const HotspotSubnet &) = delete;
    HotspotSubnet &operator=(const HotspotSubnet &) = delete;

    // Puts the fake list in place again, after a reset of the interface
    // seam (the home screen's services reset it).
    void install() {
        // On the "hotspot" the link talks to its host setting: a test that
        // did not point it at a stand-in still never reaches the default
        // 192.168.4.1 (port 9 on loopback refuses at once).
        if (!Prefs::getString(QStringLiteral("app.local.hotspot_host"))) {
            Prefs::setString(QStringLiteral("app.local.hotspot_host"), QStringLiteral("127.0.0.1"));
            Prefs::setInt(QStringLiteral("app.local.hotspot_port"), 9);
        }
        std::shared_ptr<State> state = _state;
        // Called on the link's worker thread.
        NetInterfaces::setListerForTests([state] {
            ++state->listings;
            QMutexLocker lock(&state->mutex);
            QList<NetInterface> out;
            if (!state->hotspotOnly)
                out << NetInterface{QStringLiteral("eth0"), NetInterfaceKind::ethernet, {QHostAddress(QStringLiteral("10.0.0.5"))}};
            if (state->address)
                out << NetInterface{QStringLiteral("wlan0"), NetInterfaceKind::wifi, {QHostAddress(*state->address)}};
            return out;
        });
    }

    // None: the computer has left the hotspot.
    void set(std::optional<QString> address) {
        QMutexLocker lock(&_state->mutex);
        _state->address = std::move(address);
    }
    // Only the hotspot's interface is listed, no other of this computer (no
    // global IPv6 address for the peer-to-peer gate, for one).
    void setHotspotOnly(bool only) {
        QMutexLocker lock(&_state->mutex);
        _state->hotspotOnly = only;
    }
    int listings() const { return _state->listings.load(); }

private:
    struct State {
        QMutex mutex;
        std::optional<QString> address;
        bool hotspotOnly = false;
        std::atomic<int> listings{0};
    };
    std::shared_ptr<State> _state;
};
