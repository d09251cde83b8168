#include "p2p/p2p_net_memory.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/prefs.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// A stored member of the wrong type. The operation that meets it ends
// without effect.
struct DamagedEntry {};

// A stored number as an integer: 0 when missing, truncated when fractional,
// clamped far beyond any real time stamp or count (a stored 1e300 must not
// overflow the conversion).
qint64 storedInt(const QJsonObject &entry, const QString &name) {
    const QJsonValue v = entry.value(name);
    if (v.isUndefined() || v.isNull()) return 0;
    if (!v.isDouble()) throw DamagedEntry{};
    const double d = v.toDouble();
    if (!std::isfinite(d)) throw DamagedEntry{};
    constexpr double kLimit = 4.0e18;
    return qint64(std::clamp(d, -kLimit, kLimit));
}

}  // namespace

std::optional<QString> P2pNetMemory::keyFor(const QString &uid, const std::optional<QHostAddress> &address,
                                            const std::optional<QString> &c4) {
    QString v6 = u"-"_s;
    if (address && address->protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address->toIPv6Address();
        v6 = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.c), 8).toHex());
    }
    QString v4 = u"-"_s;
    if (c4 && !c4->isEmpty()) {
        const qsizetype colon = c4->lastIndexOf(u':');
        v4 = colon > 0 ? c4->left(colon) : *c4;
    }
    if (v6 == u"-"_s && v4 == u"-"_s) return std::nullopt;
    return uid + u'|' + v6 + u'|' + v4;
}

QJsonObject P2pNetMemory::load() {
    const std::optional<QString> text = Prefs::getString(kPrefsKey);
    if (!text || text->isEmpty()) return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
    return doc.object();
}

void P2pNetMemory::save(QJsonObject map) {
    const qint64 now = AppClock::nowMs();
    std::vector<std::pair<qint64, QString>> kept;
    for (auto it = map.begin(); it != map.end();) {
        bool drop = !it.value().isObject();
        qint64 until = 0;
        if (!drop) {
            try {
                until = storedInt(it.value().toObject(), u"until"_s);
            } catch (const DamagedEntry &) {
                // Kept, a damaged entry would make every later save fail.
                drop = true;
            }
        }
        if (drop || until <= now) {
            it = map.erase(it);
        } else {
            kept.emplace_back(until, it.key());
            ++it;
        }
    }
    if (qsizetype(kept.size()) > kMaxEntries) {
        // Those that would expire soonest go first.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < kept.size() - size_t(kMaxEntries); ++i) map.remove(kept[i].second);
    }
    Prefs::setString(kPrefsKey, QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact)));
}

QCoro::Task<qint64> P2pNetMemory::skipLeftMs(std::optional<QString> key) {
    if (!key) co_return 0;
    qint64 result = 0;
    try {
        const QJsonValue value = load().value(*key);
        if (value.isObject()) {
            const qint64 left = storedInt(value.toObject(), u"until"_s) - AppClock::nowMs();
            if (left > 0) result = std::min(left, kMaxSkipLeftMs);
        }
    } catch (...) {
        result = 0;
    }
    co_return result;
}

QCoro::Task<> P2pNetMemory::noteFailure(std::optional<QString> key) {
    if (!key) co_return;
    try {
        QJsonObject map = load();
        const QJsonValue value = map.value(*key);
        const qint64 n = value.isObject() ? storedInt(value.toObject(), u"n"_s) : 0;
        const qint64 skip = n <= 0 ? kFirstSkipMs : kLaterSkipMs;
        const qint64 count = std::max<qint64>(n, 0) + 1;
        map.insert(*key, QJsonObject{{u"n"_s, count}, {u"until"_s, AppClock::nowMs() + skip}});
        save(std::move(map));
        appPrint(u"[P2P] net remembered as failing #%1, skip %2 min (%3)"_s.arg(count).arg(skip / 60'000).arg(*key));
    } catch (...) {
        // A damaged entry or a store that cannot be written: nothing recorded.
    }
}

QCoro::Task<> P2pNetMemory::noteSuccess(std::optional<QString> key) {
    if (!key) co_return;
    try {
        QJsonObject map = load();
        if (!map.contains(*key)) co_return;
        map.remove(*key);
        save(std::move(map));
    } catch (...) {
        // A store that cannot be written keeps the entry until it expires.
    }
}
