/*
 * Turns loosely typed plan JSON into a membership and back, and holds the signed-in session around
 * it. Parsing never rejects a reply: each field falls back to a value of its own when its key is
 * missing or has the wrong type. The session's constructor draws a new sign-in number, while
 * copyWith goes through the copy constructor and so keeps it.
 */
#include "cloud/app_user_session.h"

#include "core/model_json.h"

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {
// The first number handed out is 1, so the member's initial 0 matches no sign-in. The atomic keeps
// numbers distinct across threads.
quint64 nextSignInId() {
    static std::atomic<quint64> counter{0};
    return ++counter;
}

// Strict, unlike the integer rule: a JSON 1 or "true" reads as false, so a permission needs a real
// true.
bool flag(const OrderedJson &object, const QString &key) {
    const OrderedJson &v = object.value(key);
    return v.isBool() && v.toBool();
}
}  // namespace

qint64 appIntegerRule(const OrderedJson &object, const QString &key) {
    const OrderedJson &v = object.value(key);
    if (v.isNumber()) return v.toInteger();
    if (v.isNull()) return 0;
    bool ok = false;
    // The text " 42 " gives 42, but "12.5" fails to parse and gives 0, although the number 12.5
    // gives 12.
    const qint64 n = model_json::textForm(v).trimmed().toLongLong(&ok, 10);
    return ok ? n : 0;
}

const AppMembership &AppMembership::defaults() {
    static const AppMembership d = [] {
        AppMembership m;
        m.level = u"unknown"_s;
        m.allowLive = true;
        m.allowDownload = true;
        m.quotaBytes = -1;
        return m;
    }();
    return d;
}

AppMembership AppMembership::fromJson(const OrderedJson &value) {
    if (!value.isObject()) return defaults();
    AppMembership m;
    m.level = model_json::text(value, u"level"_s).value_or(u"free"_s);
    m.name = model_json::text(value, u"name"_s).value_or(QString());
    m.expireAt = appIntegerRule(value, u"expire_at"_s);
    m.daysLeft = appIntegerRule(value, u"days_left"_s);
    m.retentionDays = appIntegerRule(value, u"retention_days"_s);
    m.usedBytes = appIntegerRule(value, u"used_bytes"_s);
    m.quotaBytes = appIntegerRule(value, u"quota_bytes"_s);
    m.expired = flag(value, u"expired"_s);
    m.allowLive = flag(value, u"allow_live"_s);
    m.allowDownload = flag(value, u"allow_download"_s);
    return m;
}

OrderedJson AppMembership::toJson() const {
    // Uses the same keys fromJson reads, so a stored plan, the -1 quota included, reads back
    // unchanged. A new field has to be added in both.
    return OrderedJson(OrderedJson::Object{
        {u"level"_s, level},
        {u"name"_s, name},
        {u"expire_at"_s, expireAt},
        {u"expired"_s, expired},
        {u"days_left"_s, daysLeft},
        {u"allow_live"_s, allowLive},
        {u"allow_download"_s, allowDownload},
        {u"quota_bytes"_s, quotaBytes},
        {u"retention_days"_s, retentionDays},
        {u"used_bytes"_s, usedBytes},
    });
}

AppUserSession::AppUserSession(QString userToken, QString username, QString displayName, QString role,
                               QStringList boundUids, AppMembership membership)
    : _userToken(std::move(userToken)),
      _username(std::move(username)),
      _displayName(std::move(displayName)),
      _role(std::move(role)),
      _boundUids(std::move(boundUids)),
      _membership(std::move(membership)),
      _signInId(nextSignInId()) {}

AppUserSession AppUserSession::copyWith(std::optional<QString> username, std::optional<QString> displayName,
                                        std::optional<QStringList> boundUids,
                                        std::optional<AppMembership> membership) const {
    AppUserSession copy = *this;
    // An absent argument keeps the old value; a present but empty one replaces it, so an empty
    // list clears the bound uids.
    if (username) copy._username = std::move(*username);
    if (displayName) copy._displayName = std::move(*displayName);
    if (boundUids) copy._boundUids = std::move(*boundUids);
    if (membership) copy._membership = std::move(*membership);
    return copy;
}

// _signInId is left out on purpose; use isSameSignIn for identity. A new content field must be
// added here by hand.
bool operator==(const AppUserSession &a, const AppUserSession &b) {
    return a._userToken == b._userToken && a._username == b._username && a._displayName == b._displayName &&
           a._role == b._role && a._boundUids == b._boundUids && a._membership == b._membership;
}
