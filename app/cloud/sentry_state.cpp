/*
 * Turns one device's clip state from the cloud's JSON into a value that can be copied, compared
 * and hashed. Parsing is lenient: only a non-object gives none, and a bad field falls back on its
 * own without spoiling the others. Equality and hash both treat the keys as a set, and must change
 * together.
 */
#include "cloud/sentry_state.h"

#include "core/model_json.h"

#include <QHashFunctions>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// The cloud leaves a switch out when the user never touched it; only an
// explicit false turns it off.
bool unlessFalse(const OrderedJson &object, const QString &key) {
    const OrderedJson &v = object.value(key);
    // A missing key, a null, a number or a string all count as on.
    return !(v.isBool() && !v.toBool());
}

}  // namespace

std::optional<SentryState> SentryState::fromJson(const OrderedJson &value) {
    if (!value.isObject()) return std::nullopt;
    SentryState s;
    const OrderedJson &tab = value.value(u"tab"_s);
    s.tab = tab.isString() && tab.toString() == u"cloud"_s ? u"cloud"_s : u"sentry"_s;

    const OrderedJson &count = value.value(u"new_count"_s);
    // 12000 is stored as 9999 and -3 as 0; a value that is not a number leaves 0. The count is not
    // checked against the number of keys.
    if (count.isNumber()) s.newCount = std::clamp<qint64>(count.toInteger(), 0, kMaxNewCount);

    const OrderedJson &keys = value.value(u"new_keys"_s);
    if (keys.isArray()) {
        for (const OrderedJson &k : keys.toArray()) {
            // The first occurrence keeps its place: "a", "", "b", "a" gives "a", "b".
            if (!k.isString() || k.toString().isEmpty() || s.newKeys.contains(k.toString())) continue;
            s.newKeys.append(k.toString());
        }
    }

    s.cardText = model_json::text(value, u"card_text"_s).value_or(QString()).trimmed();
    s.notifyOa = unlessFalse(value, u"notify_oa"_s);
    s.notifyApp = unlessFalse(value, u"notify_app"_s);
    s.wxBound = model_json::isTrue(value, u"wx_bound"_s);
    return s;
}

SentryState SentryState::copyWith(std::optional<qint64> newCount, std::optional<QStringList> newKeys,
                                  std::optional<QString> cardText) const {
    SentryState s = *this;
    // An engaged optional holding 0 or an empty list still replaces the field. Nothing is clamped
    // or deduplicated here, so callers pass values that already keep the field rules.
    if (newCount) s.newCount = *newCount;
    if (newKeys) s.newKeys = *newKeys;
    if (cardText) s.cardText = *cardText;
    return s;
}

bool operator==(const SentryState &a, const SentryState &b) {
    if (a.tab != b.tab || a.newCount != b.newCount || a.cardText != b.cardText || a.notifyOa != b.notifyOa ||
        a.notifyApp != b.notifyApp || a.wxBound != b.wxBound)
        return false;
    const QSet<QString> ka(a.newKeys.cbegin(), a.newKeys.cend());
    const QSet<QString> kb(b.newKeys.cbegin(), b.newKeys.cend());
    return ka == kb;
}

size_t qHash(const SentryState &state, size_t seed) noexcept {
    // The number of distinct keys, not the keys: equal states may list them
    // in another order.
    const qsizetype keys = QSet<QString>(state.newKeys.cbegin(), state.newKeys.cend()).size();
    return qHashMulti(seed, state.tab, state.newCount, keys, state.cardText, state.notifyOa, state.notifyApp,
                      state.wxBound);
}

QString SentryOpenTarget::toString() const {
    return u"SentryOpenTarget("_s + uid + u' ' + key + u' ' + tab + u')';
}
