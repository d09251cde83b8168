// The account's bound devices and the device administration calls of the
// signed-in user: the bound-device list with its snapshots, the session's
// bound numbers that follow it, bind and unbind, the device password, shares
// and custom names.
#include "cloud/app_auth_api.h"

#include "cloud/app_auth_exchange.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/model_json.h"
#include "models/device_item.h"

#include <QSet>

using namespace Qt::Literals::StringLiterals;

namespace {

using app_auth_exchange::attempt;
using app_auth_exchange::codeIs;
using app_auth_exchange::describe;
using app_auth_exchange::Outcome;

// What one exchange gave: a complete reply, or the description of why there
// was none. (The account calls of the session file read their replies the
// same way.)

QString textOrEmpty(const OrderedJson &object, const QString &key) {
    return model_json::text(object, key).value_or(QString());
}

// Version texts and the like: none for absent, null, blank and "unknown" in
// any letter case; else the trimmed text.
std::optional<QString> textOrNull(const OrderedJson &object, const QString &key) {
    const std::optional<QString> raw = model_json::text(object, key);
    if (!raw) return std::nullopt;
    const QString t = raw->trimmed();
    if (t.isEmpty() || t.compare(u"unknown"_s, Qt::CaseInsensitive) == 0) return std::nullopt;
    return t;
}

// A count the cloud should send as a number. A number gives its integer
// part, a text holding a decimal integer that integer; anything else (and
// absence) gives `fallback` rather than a failure.
qint64 integerOr(const OrderedJson &object, const QString &key, qint64 fallback) {
    const OrderedJson *v = model_json::present(object, key);
    if (!v) return fallback;
    if (v->isNumber()) return v->toInteger(fallback);
    if (!v->isString()) return fallback;
    bool ok = false;
    const qint64 n = v->toString().trimmed().toLongLong(&ok, 10);
    return ok ? n : fallback;
}

// The elements of a "bound_uids" array as device numbers: normalised, blanks
// dropped, order kept.
QStringList boundUidsFrom(const OrderedJson &list) {
    QStringList uids;
    for (const OrderedJson &item : list.toArray()) {
        const QString uid = normalizedDeviceUid(model_json::textForm(item));
        if (!uid.isEmpty()) uids.append(uid);
    }
    return uids;
}

// Stores `uids` as the bound numbers of the current session, provided it is
// still the sign-in the numbers were asked for. Whether they were stored.
bool storeBoundUids(const AppUserSession &askedFor, const QStringList &uids, const QString &what) {
    const auto &now = AppAuthApi::current();
    if (!now || !now->isSameSignIn(askedFor)) return false;
    try {
        AppAuthApi::saveSession(now->copyWith(std::nullopt, std::nullopt, uids));
        return true;
    } catch (const AppException &e) {
        // The cloud has the new numbers; the next list refresh brings them.
        appPrint(u"[AUTH] %1: bound devices not stored: %2"_s.arg(what, e.message()));
        return false;
    }
}

// Applies a fetched list to the session it was fetched for.
bool applyBoundUidsFor(const AppUserSession &askedFor, const QList<AppDeviceBuildSnapshot> &snapshots) {
    const auto &now = AppAuthApi::current();
    if (!now || now->userToken().isEmpty() || !now->isSameSignIn(askedFor)) return false;

    QStringList fresh;
    for (const AppDeviceBuildSnapshot &s : snapshots) {
        const QString uid = normalizedDeviceUid(s.uid);
        if (!uid.isEmpty()) fresh.append(uid);
    }
    const QStringList old = now->boundUids();
    const QSet<QString> oldSet(old.cbegin(), old.cend());
    const QSet<QString> newSet(fresh.cbegin(), fresh.cend());
    // Order and repeats are no change.
    if (oldSet.size() == newSet.size() && oldSet.contains(newSet)) return false;

    QStringList added;
    for (const QString &uid : fresh)
        if (!oldSet.contains(uid) && !added.contains(uid)) added.append(uid);
    QStringList removed;
    for (const QString &uid : old)
        if (!newSet.contains(uid) && !removed.contains(uid)) removed.append(uid);
    appPrint(u"[AUTH] boundUids refreshed from server: %1 -> %2 (added=%3 removed=%4)"_s.arg(old.size())
                 .arg(fresh.size())
                 .arg(added.join(u','), removed.join(u',')));
    return storeBoundUids(askedFor, fresh, u"device list"_s);
}

}  // namespace

// ---- bodies ----

namespace app_auth_body {
OrderedJson bindDevice(const QString &devicePassword, const QString &uid, const QString &newDevicePassword) {
    OrderedJson body = OrderedJson::Object{{u"uid"_s, normalizedDeviceUid(uid)},
                                           {u"activation_code"_s, devicePassword.trimmed().toUpper()}};
    if (!newDevicePassword.trimmed().isEmpty()) body.insert(u"new_device_password"_s, newDevicePassword.trimmed());
    return body;
}

OrderedJson unbindDevice(const QString &uid) { return OrderedJson::Object{{u"uid"_s, normalizedDeviceUid(uid)}}; }

OrderedJson changeDevicePassword(const QString &newPassword, const QString &oldPassword, const QString &uid) {
    return OrderedJson::Object{{u"uid"_s, normalizedDeviceUid(uid)},
                               {u"old_password"_s, oldPassword.trimmed()},
                               {u"new_password"_s, newPassword.trimmed()}};
}

OrderedJson shareDevice(const QString &uid, const QString &phone) {
    return OrderedJson::Object{{u"uid"_s, normalizedDeviceUid(uid)}, {u"phone"_s, phone.trimmed()}};
}

OrderedJson uploadDeviceNames(const QMap<QString, QString> &names) {
    OrderedJson map = OrderedJson::object();
    for (auto it = names.cbegin(); it != names.cend(); ++it) map.insert(it.key(), it.value());
    return OrderedJson::Object{{u"names"_s, map}};
}
}  // namespace app_auth_body

// ---- snapshots ----

QList<DeviceNotice> DeviceNotice::listFromJson(const OrderedJson &value) {
    QList<DeviceNotice> out;
    if (!value.isArray()) return out;
    for (const OrderedJson &item : value.toArray()) {
        if (!item.isObject()) continue;
        DeviceNotice n;
        n.text = textOrEmpty(item, u"text"_s).trimmed();
        if (n.text.isEmpty()) continue;
        if (n.text.size() > kMaxTextLength) n.text.truncate(kMaxTextLength);
        const QString level = textOrEmpty(item, u"level"_s).trimmed();
        n.level = level == u"warn"_s || level == u"error"_s ? level : u"info"_s;
        const QString when = textOrEmpty(item, u"when"_s).trimmed();
        n.when = when == u"online"_s || when == u"offline"_s ? when : u"any"_s;
        out.append(n);
        if (out.size() == kMaxNotices) break;
    }
    return out;
}

AppDeviceBuildSnapshot AppDeviceBuildSnapshot::fromJson(const OrderedJson &device) {
    AppDeviceBuildSnapshot s;
    s.uid = normalizedDeviceUid(textOrEmpty(device, u"uid"_s));
    // The older key is read only when the newer one is not there at all: an
    // "unknown" microcontroller version stays unknown.
    s.mcuVersion = model_json::present(device, u"mcu_version"_s) ? textOrNull(device, u"mcu_version"_s)
                                                                  : textOrNull(device, u"fw_version"_s);
    s.mcuBuildTime = textOrNull(device, u"mcu_build_time"_s);
    s.pyVersion = textOrNull(device, u"py_version"_s);
    s.pyBuildTime = textOrNull(device, u"py_build_time"_s);
    s.vehicleModel = textOrNull(device, u"vehicle_model"_s);
    s.online = model_json::isTrue(device, u"online"_s);
    s.simBlocked = model_json::isTrue(device, u"sim_blocked"_s);
    s.sigNum = model_json::isTrue(device, u"sig_num"_s);
    const OrderedJson &owner = device.value(u"is_owner"_s);
    s.isOwner = !(owner.isBool() && !owner.toBool());
    s.simBlockMessage = textOrEmpty(device, u"sim_block_message"_s);
    s.ownerMasked = textOrEmpty(device, u"owner_masked"_s);
    const QString policy = textOrEmpty(device, u"wifi_policy"_s).trimmed();
    s.wifiPolicy = policy == u"ap"_s || policy == u"share"_s ? policy : u"off"_s;

    // Seconds since the epoch; a text or another kind counts as no end.
    const OrderedJson &expires = device.value(u"service_expires_at"_s);
    if (expires.isNumber()) {
        const qint64 secs = expires.toInteger();
        if (secs >= 1) {
            const QDateTime at = QDateTime::fromSecsSinceEpoch(secs);
            if (at.isValid()) s.serviceExpiresAt = at;
        }
    }

    try {
        s.member = DeviceMember::fromJson(device.value(u"member"_s));
    } catch (const AppException &e) {
        // One unreadable plan must not cost the whole list.
        appPrint(u"[AUTH] device %1: plan record left out: %2"_s.arg(s.uid, e.message()));
    }
    s.notices = DeviceNotice::listFromJson(device.value(u"notices"_s));
    s.sentry = SentryState::fromJson(device.value(u"sentry"_s));
    return s;
}

// ---- bound-device list and bound numbers ----

const QString &AppAuthApi::bindSentinel() {
    static const QString sentinel = QString(QChar(u'\0')) + u"need_new_device_password"_s;
    return sentinel;
}

QCoro::Task<std::optional<QList<AppDeviceBuildSnapshot>>> AppAuthApi::fetchDeviceBuildSnapshotsOrNull() {
    if (!signedIn()) co_return std::nullopt;
    const QString path = u"/api/app/device/list"_s;
    const Outcome out =
        co_await attempt(exchange("GET", buildAppDeviceListUri(), std::nullopt, current()->userToken()), path);
    if (!out.succeeded()) co_return std::nullopt;
    const OrderedJson &devices = out.object->value(u"devices"_s);
    if (!devices.isArray()) {
        appPrint(u"[AUTH] %1: reply without a devices list"_s.arg(path));
        co_return std::nullopt;
    }
    QList<AppDeviceBuildSnapshot> list;
    for (const OrderedJson &item : devices.toArray()) {
        if (!item.isObject()) continue;
        AppDeviceBuildSnapshot s = AppDeviceBuildSnapshot::fromJson(item);
        if (!s.uid.isEmpty()) list.append(std::move(s));
    }
    co_return list;
}

bool AppAuthApi::applyServerBoundUids(const QList<AppDeviceBuildSnapshot> &snapshots) {
    if (!signedIn()) return false;
    return applyBoundUidsFor(*current(), snapshots);
}

QCoro::Task<bool> AppAuthApi::refreshBoundUidsFromServer() {
    if (!signedIn()) co_return false;
    const AppUserSession askedFor = *current();
    const std::optional<QList<AppDeviceBuildSnapshot>> list = co_await fetchDeviceBuildSnapshotsOrNull();
    if (!list) co_return false;
    // A list fetched for an earlier sign-in says nothing about this one.
    co_return applyBoundUidsFor(askedFor, *list);
}

// ---- bind and unbind ----

QCoro::Task<QString> AppAuthApi::bindDevice(QString devicePassword, QString uid, QString newDevicePassword) {
    if (!signedIn()) co_return tr(u"当前未登录"_s);
    const AppUserSession askedFor = *current();
    const Outcome out = co_await attempt(
        exchange("POST", buildAppDeviceBindUri(), app_auth_body::bindDevice(devicePassword, uid, newDevicePassword),
                 askedFor.userToken()),
        u"/api/app/device/bind"_s);
    if (!out.exchanged()) co_return trf(u"绑定请求失败: {0}"_s, {out.failure});
    if (out.succeeded()) {
        const OrderedJson &bound = out.object->value(u"bound_uids"_s);
        if (bound.isArray()) storeBoundUids(askedFor, boundUidsFrom(bound), u"bind"_s);
        co_return QString();
    }
    // Asked once; a second 1020 after the user gave a new password is a
    // plain failure.
    if (codeIs(out.object, 1020) && newDevicePassword.trimmed().isEmpty()) co_return bindSentinel();
    co_return out.message(tr(u"绑定失败"_s));
}

QCoro::Task<QString> AppAuthApi::unbindDevice(QString uid) {
    if (!signedIn()) co_return tr(u"当前未登录"_s);
    const AppUserSession askedFor = *current();
    const Outcome out = co_await attempt(
        exchange("POST", buildAppDeviceUnbindUri(), app_auth_body::unbindDevice(uid), askedFor.userToken()),
        u"/api/app/device/unbind"_s);
    if (!out.exchanged()) co_return trf(u"解绑请求失败: {0}"_s, {out.failure});
    if (!out.succeeded()) co_return out.message(tr(u"解绑失败"_s));
    // Stored the way bind and the list store them, so that a padded or
    // lower-case number from the cloud never reaches the session.
    const OrderedJson &bound = out.object->value(u"bound_uids"_s);
    if (bound.isArray()) storeBoundUids(askedFor, boundUidsFrom(bound), u"unbind"_s);
    co_return QString();
}

// ---- device password ----

QCoro::Task<std::optional<DevicePasswordInfo>> AppAuthApi::fetchDevicePassword(QString uid) {
    if (!signedIn()) co_return std::nullopt;
    QUrl url = buildAppDevicePasswordUri();
    CloudHttp::setQuery(url, {{u"uid"_s, normalizedDeviceUid(uid)}});
    const Outcome out =
        co_await attempt(exchange("GET", url, std::nullopt, current()->userToken()), u"/api/app/device/password"_s);
    if (!out.succeeded()) co_return std::nullopt;
    DevicePasswordInfo info;
    info.isOwner = model_json::isTrue(*out.object, u"is_owner"_s);
    info.ownerMasked = textOrEmpty(*out.object, u"owner_masked"_s);
    info.password = textOrEmpty(*out.object, u"password"_s);
    co_return info;
}

QCoro::Task<QString> AppAuthApi::changeDevicePassword(QString newPassword, QString oldPassword, QString uid) {
    if (!signedIn()) co_return tr(u"当前未登录"_s);
    const Outcome out = co_await attempt(exchange("POST", buildAppDevicePasswordUri(),
                                                  app_auth_body::changeDevicePassword(newPassword, oldPassword, uid),
                                                  current()->userToken()),
                                         u"/api/app/device/password"_s);
    if (!out.exchanged()) co_return trf(u"修改设备密码请求失败: {0}"_s, {out.failure});
    if (!out.succeeded()) co_return out.message(tr(u"修改设备密码失败"_s));
    co_return QString();
}

// ---- shares ----

QCoro::Task<std::optional<DeviceSharesInfo>> AppAuthApi::fetchDeviceShares(QString uid) {
    if (!signedIn()) co_return std::nullopt;
    const QString path = u"/api/app/device/"_s + CloudHttp::pathSegment(normalizedDeviceUid(uid)) + u"/shares"_s;
    const Outcome out = co_await attempt(exchange("GET", buildAppApiUri(path), std::nullopt, current()->userToken()),
                                         path);
    if (!out.succeeded()) co_return std::nullopt;
    const OrderedJson &reply = *out.object;
    DeviceSharesInfo info;
    info.isOwner = model_json::isTrue(reply, u"is_owner"_s);
    info.maxShares = integerOr(reply, u"max_shares"_s, DeviceSharesInfo::kDefaultMaxShares);
    info.ownerMasked = textOrEmpty(reply, u"owner_masked"_s);
    for (const OrderedJson &item : reply.value(u"shares"_s).toArray()) {
        if (!item.isObject()) continue;
        DeviceShareEntry e;
        e.phone = textOrEmpty(item, u"phone"_s);
        if (e.phone.isEmpty()) continue;
        const OrderedJson &status = item.value(u"status"_s);
        e.invited = status.isString() && status.toString() == u"invited"_s;
        e.at = integerOr(item, u"at"_s, 0);
        e.expiresAt = integerOr(item, u"expires_at"_s, 0);
        info.shares.append(e);
    }
    co_return info;
}

QCoro::Task<ShareDeviceResult> AppAuthApi::shareDevice(QString uid, QString phone, bool revoke) {
    if (!signedIn()) co_return ShareDeviceResult{false, tr(u"请先登录"_s), false};
    const QString path = revoke ? u"/api/app/device/unshare"_s : u"/api/app/device/share"_s;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppApiUri(path), app_auth_body::shareDevice(uid, phone), current()->userToken()), path);
    if (!out.exchanged()) co_return ShareDeviceResult{false, trf(u"网络错误：{0}"_s, {out.failure}), false};
    ShareDeviceResult r;
    r.ok = out.succeeded();
    if (out.object) {
        const OrderedJson &status = out.object->value(u"status"_s);
        r.invited = status.isString() && status.toString() == u"invited"_s;
    }
    if (!r.ok) r.message = out.message(trf(u"操作失败 HTTP {0}"_s, {out.status()}));
    co_return r;
}

// ---- names ----

QCoro::Task<bool> AppAuthApi::uploadDeviceNames(QMap<QString, QString> names) {
    if (!signedIn() || names.isEmpty()) co_return false;
    const QString path = u"/api/app/device/names"_s;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppApiUri(path), app_auth_body::uploadDeviceNames(names), current()->userToken()), path);
    co_return out.succeeded();
}
