#pragma once

// Whether a peer-to-peer session may be tried with a device now, and which
// of the computer's IPv6 addresses it should bind; and the computer's network
// reported to the cloud for each connected device.
//
// Main thread. The state lives for the whole process; entries are keyed by
// the device number exactly as the caller passes it and never removed.

#include "platform/net_interfaces.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringView>
#include <qcoro/qcorotask.h>

#include <functional>

// The verdict of P2pGate::check.
struct P2pGateResult {
    bool ok = false;
    // Empty when ok; else "skip_server_off" or "skip_mcu_no_p2p".
    QString reason;
    // The computer has a global IPv6 address on the interfaces looked at.
    bool appV6 = false;
    // The device said within 30 s that it has IPv6.
    bool mcuV6 = false;
    // The addresses to bind; empty unless mcuV6.
    QList<QHostAddress> v6Addresses;
};

class P2pGate final {
public:
    P2pGate() = delete;

    static constexpr qint64 kFreshMs = 30'000;
    static constexpr qint64 kStaleWaitMs = 8'000;
    static constexpr qint64 kStalePollMs = 200;
    static constexpr qint64 kNetInfoEveryMs = 600'000;

    // Never raises. A device that reported "v6" before, but not within 30 s,
    // is given up to 8 s (application clock) for a fresh status to arrive
    // through attach(); the device is asked for nothing.
    static QCoro::Task<P2pGateResult> check(QString uid);

    // The device's last status carrying "v6" (at all / equal to 1) is at most
    // 30 s old; a mark in the future counts as fresh.
    static bool mcuCanP2p(const QString &uid);
    static bool mcuHasV6(const QString &uid);

    // Follows the device's status messages (once per device number) and
    // fills the STUN server cache early, without waiting for it.
    static void attach(const QString &uid);

    // Updates the device's two marks from one raw status text.
    static void noteStatusPayload(const QString &uid, const QString &text);

    // How a raw status text reads for the marks. The text is never decoded
    // (a malformed one cannot fail here), but the key is matched as a token:
    // "v6", blanks, ':', blanks, then the value. A value of 1 counts only
    // when no digit, '.', 'e' or 'E' follows it, so "v6":10 and "v6":1.0 are
    // not 1, while "v6" : 1 is.
    struct V6Marks {
        bool keyPresent = false;
        bool valueOne = false;
        bool operator==(const V6Marks &) const = default;
    };
    static V6Marks readV6Marks(QStringView text);

    // Posts one network report (the hub's reportNetInfo); logs, never raises.
    using NetInfoReport = std::function<QCoro::Task<>(QString uid, QString netType, bool hasGlobalV6)>;
    // Reports the network at once and then every 600 s (application clock)
    // through `report`. A second call for the device replaces its timer.
    static void startNetInfoReports(const QString &uid, NetInfoReport report);

    // "wifi", "cellular", "ethernet" or "unknown".
    static QCoro::Task<QString> localNetType();
    // The computer's global unicast (2000::/3) IPv6 addresses; with
    // `wifiOnlyOnWifi` and a Wi-Fi interface up, only the Wi-Fi ones. Also
    // rewrites ifaceSummary().
    static QCoro::Task<QList<QHostAddress>> localGlobalV6(bool wifiOnlyOnWifi = false);
    // The first 64 bits as four lower-case hex groups ("2001:db8:0:1"); empty
    // for an address that is not IPv6.
    static QString v6Prefix64(const QHostAddress &address);

    // The Wi-Fi name rule, on a lower-cased name.
    static bool _isWifiName(const QString &lowerName);
    // "wifi", "cellular", "ethernet", or empty when the interface counts for
    // nothing: the name rules first; a name matching none falls back to the
    // kind the system reports (Windows reports none, so there the names alone
    // decide).
    static QString netClassOf(const NetInterface &iface);

    // One line describing the interfaces, from the last localGlobalV6.
    static QString ifaceSummary();

    // Replaces the cloud's feature switch; an empty function restores it.
    static void setFeatureSwitchForTests(std::function<bool()> enabled);
    // Forgets every mark, listener and timer.
    static void resetForTests();
};
