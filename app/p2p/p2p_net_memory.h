#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

// Remembers, per device and network, that hole punching failed there lately,
// so the next session on that network falls back at once instead of spending
// STUN, a device request and a punch on it again.
//
// A network is the computer's IPv6 /64 (when it has one) and its public IPv4
// address. The memory is one JSON object in the preferences store, read and
// written anew by every operation: key -> {"n": failures, "until": epoch ms}.
// Expired entries go at the next save of any key; at most 64 are kept. A
// damaged stored value reads as an empty memory and never blocks a session.
// Main thread; nothing here raises.
class P2pNetMemory final {
public:
    P2pNetMemory() = delete;

    static inline const QString kPrefsKey = QStringLiteral("p2p_netfail_v1");
    static constexpr qint64 kFirstSkipMs = 120'000;
    static constexpr qint64 kLaterSkipMs = 300'000;
    static constexpr qint64 kMaxSkipLeftMs = 300'000;
    static constexpr int kMaxEntries = 64;

    // uid + "|" + the /64 of `address` as 16 lower-case hex digits ("-" when
    // absent or not IPv6) + "|" + the address part of the public endpoint
    // `c4` ("-" when absent). None when both network parts are missing.
    static std::optional<QString> keyFor(const QString &uid, const std::optional<QHostAddress> &address,
                                         const std::optional<QString> &c4);

    // Milliseconds until IPv4 punching may be tried again, 0 to 300,000.
    static QCoro::Task<qint64> skipLeftMs(std::optional<QString> key);
    // One more failure: skip 120 s after the first, 300 s after later ones.
    static QCoro::Task<> noteFailure(std::optional<QString> key);
    // Forgets the network.
    static QCoro::Task<> noteSuccess(std::optional<QString> key);

    // The stored object; empty when there is none or it is not a JSON object.
    static QJsonObject load();
    // Drops expired, damaged and surplus entries and stores the rest. Raises
    // PrefsError when the store cannot be written.
    static void save(QJsonObject map);
};
