/*
 * Judges from two time marks per device whether a peer-to-peer session is worth trying, and
 * gathers the local addresses for it. Status messages heard through the device's event bus set the
 * marks; check reads them, waits a while if a device once marked has gone quiet, then combines
 * them with the feature switch and a fresh listing of the interfaces. The same listing feeds a
 * repeating network report, one timer per device. Everything shares one process-wide state, so
 * attach has to run for a device before check can find marks that arrive by themselves.
 */
#include "p2p/p2p_gate.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "messaging/app_mqtt_session.h"
#include "p2p/p2p_stun.h"

#include <QHash>
#include <QObject>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

// Marks hold the AppClock::nowMs time of the last status that set them. The raw timer pointers are
// owned here: replacing or resetting an entry has to delete the old timer.
struct GateState {
    QHash<QString, QMetaObject::Connection> subs;
    QHash<QString, qint64> mcuP2pSeen;
    QHash<QString, qint64> mcuV6Seen;
    QHash<QString, ClockTimer *> netTimers;
    QString ifaceSummary;
    std::function<bool()> featureForTests;
};

// Never destroyed: the report timers live for the process and stay reachable
// to its end rather than being orphaned by the static destructors.
GateState &state() {
    static auto *const s = new GateState;
    return *s;
}

bool featureEnabled() { return state().featureForTests ? state().featureForTests() : appP2pFeatureEnabled(); }

// A device without a mark is not fresh. The limit is inclusive: a mark 30000 ms old still passes,
// one of 30001 ms does not.
bool fresh(const QHash<QString, qint64> &marks, const QString &uid) {
    const auto it = marks.constFind(uid);
    return it != marks.cend() && AppClock::nowMs() - *it <= P2pGate::kFreshMs;
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The mask keeps the top three bits, which are 001 throughout 2000::/3, so first bytes 0x20 to
// 0x3F pass. Link-local fe80:: and unique local fd00:: both give 0xE0 and are left out.
bool isGlobalV6(const QHostAddress &a) {
    return a.protocol() == QAbstractSocket::IPv6Protocol && (a.toIPv6Address()[0] & 0xE0) == 0x20;
}

QCoro::Task<> warmStunCache() { (void)co_await P2pStunServers::resolve(); }

// The system's list, or none (logged) when it cannot be read.
QList<NetInterface> listOrLog() {
    try {
        return NetInterfaces::list();
    } catch (const std::exception &e) {
        appPrint(u"[P2P] interface listing failed: "_s + QString::fromUtf8(e.what()));
        return {};
    }
}

// Several networks can be up at once, so the answer is a ranking: Wi-Fi before cellular before
// ethernet. An interface without addresses counts as down.
QString netTypeOf(const QList<NetInterface> &interfaces) {
    bool wifi = false, cellular = false, wired = false;
    for (const NetInterface &i : interfaces) {
        if (i.addresses.isEmpty()) continue;
        const QString c = P2pGate::netClassOf(i);
        wifi = wifi || c == u"wifi"_s;
        cellular = cellular || c == u"cellular"_s;
        wired = wired || c == u"ethernet"_s;
    }
    return wifi ? u"wifi"_s : cellular ? u"cellular"_s : wired ? u"ethernet"_s : u"unknown"_s;
}

// Also rewrites the gate's interface summary.
QList<QHostAddress> globalV6Of(const QList<NetInterface> &interfaces, bool wifiOnlyOnWifi) {
    QList<QHostAddress> all, wifi;
    QStringList summary;
    bool wifiUp = false;
    for (const NetInterface &i : interfaces) {
        const bool isWifi = P2pGate::netClassOf(i) == u"wifi"_s;
        // Any address makes Wi-Fi count as up, even IPv4 alone. With wifiOnlyOnWifi the result can
        // then be empty although another interface has global IPv6.
        if (isWifi && !i.addresses.isEmpty()) wifiUp = true;
        int v4 = 0;
        QStringList prefixes;
        for (const QHostAddress &a : i.addresses) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) ++v4;
            if (!isGlobalV6(a)) continue;
            all.append(a);
            if (isWifi) wifi.append(a);
            const QString prefix = P2pGate::v6Prefix64(a);
            // One interface often holds several addresses of the same /64, such as temporary ones;
            // the summary names that prefix once.
            if (!prefixes.contains(prefix)) prefixes.append(prefix);
        }
        if (i.addresses.isEmpty()) continue;
        summary.append(i.name + u"(v4x"_s + QString::number(v4) +
                       (prefixes.isEmpty() ? QString() : u" "_s + prefixes.join(u'/')) + u")"_s);
    }
    state().ifaceSummary = summary.join(u' ');
    return wifiOnlyOnWifi && wifiUp ? wifi : all;
}

// One reading of the interfaces serves both figures of the report.
QCoro::Task<> reportStep(QString uid, P2pGate::NetInfoReport report) {
    const QList<NetInterface> interfaces = listOrLog();
    const bool hasGlobalV6 = !globalV6Of(interfaces, false).isEmpty();
    QCoro::Task<> post = report(uid, netTypeOf(interfaces), hasGlobalV6);
    co_await std::move(post);
}

}  // namespace

bool P2pGate::mcuCanP2p(const QString &uid) { return fresh(state().mcuP2pSeen, uid); }

bool P2pGate::mcuHasV6(const QString &uid) { return fresh(state().mcuV6Seen, uid); }

P2pGate::V6Marks P2pGate::readV6Marks(QStringView text) {
    static constexpr QStringView kKey = u"\"v6\"";
    V6Marks marks;
    const qsizetype n = text.size();
    // Every occurrence is looked at, so one value of 1 is enough for valueOne. With "v6":10 the
    // character after the 1 is a digit, so only keyPresent is set; a "v6" with no colon after it
    // sets nothing.
    for (qsizetype at = text.indexOf(kKey); at >= 0; at = text.indexOf(kKey, at + 1)) {
        qsizetype i = at + kKey.size();
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n || text[i] != u':') continue;
        ++i;
        while (i < n && isBlank(text[i])) ++i;
        marks.keyPresent = true;
        if (i < n && text[i] == u'1') {
            const qsizetype next = i + 1;
            const bool moreNumber = next < n && (text[next].isDigit() || text[next] == u'.' || text[next] == u'e' ||
                                                 text[next] == u'E');
            if (!moreNumber) marks.valueOne = true;
        }
    }
    return marks;
}

void P2pGate::noteStatusPayload(const QString &uid, const QString &text) {
    const V6Marks marks = readV6Marks(text);
    const qint64 now = AppClock::nowMs();
    // A status with "v6":0 renews the first mark and leaves the second alone, so IPv6 is not
    // withdrawn at once but runs out when its last mark is over 30 s old.
    if (marks.keyPresent) state().mcuP2pSeen.insert(uid, now);
    if (marks.valueOne) state().mcuV6Seen.insert(uid, now);
}

void P2pGate::attach(const QString &uid) {
    if (uid.isEmpty() || state().subs.contains(uid)) return;
    AppDeviceEventBus *bus = AppDeviceEventBus::watch(uid);
    const QMetaObject::Connection c =
        QObject::connect(bus, &AppDeviceEventBus::published, bus, [uid](const AppDeviceCloudEvent &event) {
            if (event.topic.endsWith(u"/up/status"_s)) noteStatusPayload(uid, event.payload);
        });
    state().subs.insert(uid, c);
    startDetached(warmStunCache());
}

QCoro::Task<P2pGateResult> P2pGate::check(QString uid) {
    const bool enabled = featureEnabled();
    // Only a device that was marked once is waited for. One that never sent "v6" is refused at
    // once instead of costing the user 8 s.
    if (enabled && !mcuCanP2p(uid) && state().mcuP2pSeen.contains(uid)) {
        const qint64 start = AppClock::monotonicMs();
        while (!mcuCanP2p(uid) && AppClock::monotonicMs() - start < kStaleWaitMs) co_await AppClock::sleep(kStalePollMs);
        appPrint(u"[P2P] gate: status flags were stale, waited "_s +
                 QString::number(AppClock::monotonicMs() - start) + u"ms fresh="_s + logFlag(mcuCanP2p(uid)));
    }
    // Read after the wait, so that a status which arrived meanwhile counts.
    const bool canP2p = mcuCanP2p(uid);
    const bool hasV6 = mcuHasV6(uid);
    QList<QHostAddress> addresses;
    if (enabled) addresses = co_await localGlobalV6(true);
    P2pGateResult r;
    // The switch is judged first, so a disabled feature is reported as such whatever the device
    // said. In that case no addresses were collected either, and appV6 stays false.
    r.reason = !enabled ? u"skip_server_off"_s : !canP2p ? u"skip_mcu_no_p2p"_s : QString();
    r.ok = r.reason.isEmpty();
    r.appV6 = !addresses.isEmpty();
    r.mcuV6 = hasV6;
    if (hasV6) r.v6Addresses = addresses;
    co_return r;
}

void P2pGate::startNetInfoReports(const QString &uid, NetInfoReport report) {
    if (uid.isEmpty()) return;
    startDetached(reportStep(uid, report));
    // Never called from the timer's own timeout, so it can go at once.
    delete state().netTimers.take(uid);
    auto *timer = new ClockTimer();
    timer->setInterval(kNetInfoEveryMs);
    // The timer keeps its own copies of the device number and the callback, as it goes on firing
    // long after this call has returned.
    QObject::connect(timer, &ClockTimer::timeout, timer, [uid, report] { startDetached(reportStep(uid, report)); });
    timer->start();
    state().netTimers.insert(uid, timer);
}

bool P2pGate::_isWifiName(const QString &lowerName) {
    return lowerName.startsWith(u"wlan"_s) || lowerName.contains(u"wi-fi"_s) || lowerName.contains(u"wifi"_s) ||
           lowerName == u"en0"_s;
}

QString P2pGate::netClassOf(const NetInterface &iface) {
    const QString n = iface.name.toLower();
    if (_isWifiName(n)) return u"wifi"_s;
    // These are prefix tests, so "v4-rmnet" needs its own entry: such a name does not start with
    // "rmnet".
    for (const QString &p : {u"rmnet"_s, u"ccmni"_s, u"pdp_ip"_s, u"v4-rmnet"_s, u"seth"_s})
        if (n.startsWith(p)) return u"cellular"_s;
    if (n.startsWith(u"eth"_s) || n.contains(u"ethernet"_s) || n.contains(u"以太网"_s)) return u"ethernet"_s;
    switch (iface.kind) {
    case NetInterfaceKind::wifi: return u"wifi"_s;
    case NetInterfaceKind::cellular: return u"cellular"_s;
    case NetInterfaceKind::ethernet: return u"ethernet"_s;
    case NetInterfaceKind::unknown: break;
    }
    return QString();
}

// Unlike listOrLog this fails silently, with "unknown", and it leaves the interface summary
// untouched.
QCoro::Task<QString> P2pGate::localNetType() {
    QList<NetInterface> interfaces;
    try {
        interfaces = NetInterfaces::list();
    } catch (...) {
        co_return u"unknown"_s;
    }
    co_return netTypeOf(interfaces);
}

QCoro::Task<QList<QHostAddress>> P2pGate::localGlobalV6(bool wifiOnlyOnWifi) {
    co_return globalV6Of(listOrLog(), wifiOnlyOnWifi);
}

QString P2pGate::v6Prefix64(const QHostAddress &address) {
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return QString();
    const Q_IPV6ADDR b = address.toIPv6Address();
    QStringList groups;
    // Two bytes make one group: 0x20 and 0x01 give "2001", 0x0d and 0xb8 give "db8", without
    // leading zeros.
    for (int g = 0; g < 4; ++g) groups.append(QString::number((uint(b[2 * g]) << 8) | b[2 * g + 1], 16));
    return groups.join(u':');
}

QString P2pGate::ifaceSummary() { return state().ifaceSummary; }

void P2pGate::setFeatureSwitchForTests(std::function<bool()> enabled) { state().featureForTests = std::move(enabled); }

void P2pGate::resetForTests() {
    GateState &s = state();
    // The connections belong to the buses, not to the state, so they must be cut and the timers
    // deleted before the state is overwritten; otherwise they would go on working with no handle
    // left to stop them. The test switch is cleared along with the rest.
    for (const QMetaObject::Connection &c : std::as_const(s.subs)) QObject::disconnect(c);
    for (ClockTimer *t : std::as_const(s.netTimers)) delete t;
    s = GateState();
}
