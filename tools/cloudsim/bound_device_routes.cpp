// The bound devices of an account and what a signed-in user does with them:
// the bound-device list, bind and unbind, the device password, shares of a
// device to other phone numbers, and the user's custom device names.
#include "cloud_sim.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>

namespace cloudsim {

namespace {

// Failure codes of these routes (beside the shared ones in cloud_sim.h).
namespace bound {
// Answered by the bind route when a device has no binders and the request brings no new password;
// the caller can repeat the bind with new_device_password added.
constexpr int needNewDevicePassword = 1020;
constexpr int oldDevicePasswordWrong = 2015;
constexpr int notOwner = 2016;
constexpr int shareToOwner = 2017;
constexpr int sharesFull = 2018;
constexpr int shareUnknown = 2019;
}  // namespace bound

// Counted after trimming, so "  abcd " has four characters and is refused by both routes that set
// a device password.
constexpr int minDevicePasswordLength = 6;
// 31,536,000 seconds. The share route adds it to a share's start time to get expires_at.
constexpr qint64 shareValidS = 365LL * 24 * 3600;

HttpResponse refuse(int status, int code, const QString &message) {
    return HttpResponse::envelope(status, code, message);
}

HttpResponse badRequest(const QString &message) {
    return refuse(400, codes::badRequest, message);
}

// A 403 and not a 404: the routes test the caller's own boundUids before they look at the device,
// so an unknown number and somebody else's device get the same answer.
HttpResponse notBound() {
    return refuse(403, codes::deviceNotBound, QStringLiteral("该设备未绑定到本账号"));
}

HttpResponse notOwner() {
    return refuse(403, bound::notOwner, QStringLiteral("只有设备主人可以进行此操作"));
}

// Exactly eleven digits, a 1 and then 3 to 9: "13800138000" passes, "12800138000" and
// "+8613800138000" do not. The share route trims the text first, because surrounding spaces would
// fail the match.
bool validPhone(const QString &phone) {
    static const QRegularExpression re(QStringLiteral("^1[3-9]\\d{9}$"));
    return re.match(phone).hasMatch();
}

// "138****8000" for a mobile number; other texts keep their first three and
// last four characters around the stars, short ones become stars.
QString maskPhone(const QString &phone) {
    if (phone.isEmpty()) return {};
    // Three leading and four trailing characters would show all of a text of up to seven, so such
    // a text is starred whole and keeps only its length.
    if (phone.size() <= 7) return QString(phone.size(), u'*');
    return phone.left(3) + QStringLiteral("****") + phone.right(4);
}

// The request body as a JSON object, or none.
std::optional<QJsonObject> jsonBody(const HttpRequest &request) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    // An empty body is a parse error, and a valid array is not an object; both give none.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// Reads the text members a route needs; numbers count as their text, other
// kinds as absent. On failure `refusal` holds the answer.
struct Fields {
    // Stays empty when the body could not be parsed, so a handler must return the refusal before
    // it reads any text.
    QJsonObject object;
    std::optional<HttpResponse> refusal;

    QString text(const char *key) const {
        const QJsonValue v = object.value(QString::fromLatin1(key));
        if (v.isString()) return v.toString();
        // Seventeen significant digits keep a whole number such as 13800138000 in plain digits;
        // the default precision of six would turn it into "1.38001e+10".
        if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
        return {};
    }
    // An empty string counts as present. It passes the required check and is left for the route's
    // own tests to refuse.
    bool has(const char *key) const {
        const QJsonValue v = object.value(QString::fromLatin1(key));
        return v.isString() || v.isDouble();
    }
};

// Stops at the first missing key, so the answer names one parameter even when several are absent.
// Optional members are not listed in `required`; the route reads them with text() and gets an
// empty string when they are absent.
Fields fields(const HttpRequest &request, std::initializer_list<const char *> required) {
    Fields f;
    const std::optional<QJsonObject> body = jsonBody(request);
    if (!body) {
        f.refusal = badRequest(QStringLiteral("请求格式错误"));
        return f;
    }
    f.object = *body;
    for (const char *key : required) {
        if (!f.has(key)) {
            f.refusal = badRequest(QStringLiteral("缺少参数 %1").arg(QString::fromLatin1(key)));
            break;
        }
    }
    return f;
}

qint64 nowS() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

// Gives a pointer into _devices for changing the record in place, or null when no number matches
// exactly. The pointer must not be kept across a change to the list itself.
SimDevice *CloudSim::editDevice(const QString &uid) {
    for (SimDevice &d : _devices)
        if (d.uid == uid) return &d;
    return nullptr;
}

// A recorded owner wins; otherwise the first entry in binders counts as owner, so the order of
// that list matters. With no record, or with neither owner nor binders, the result is empty.
QString CloudSim::deviceOwner(const QString &uid) const {
    const SimDevice *d = device(uid);
    if (!d) return {};
    if (!d->owner.isEmpty()) return d->owner;
    return d->binders.value(0);
}

QJsonObject CloudSim::boundListEntry(const QString &phone, const QString &uid) const {
    const QString owner = deviceOwner(uid);
    QJsonObject entry{
        {QStringLiteral("uid"), uid},
        // A number bound without a device record (a test's bindDevice) is
        // the account's own.
        {QStringLiteral("is_owner"), owner.isEmpty() || owner == phone},
        {QStringLiteral("owner_masked"), maskPhone(owner.isEmpty() ? phone : owner)},
        {QStringLiteral("online"), false},
        {QStringLiteral("sig_num"), false},
        {QStringLiteral("sim_blocked"), false},
        {QStringLiteral("sim_block_message"), QString()},
        {QStringLiteral("wifi_policy"), QStringLiteral("ap")},
        {QStringLiteral("notices"), QJsonArray()},
    };
    if (const SimDevice *d = device(uid)) {
        // Inserted after the defaults, so a key in the device's listEntry replaces the default of
        // the same name, while keys it lacks keep theirs.
        for (auto it = d->listEntry.begin(); it != d->listEntry.end(); ++it) entry.insert(it.key(), it.value());
    }
    return entry;
}

// Each handler first calls authorize and returns its refusal when there is no user; only then may
// auth.user be dereferenced. The handlers capture this, so the object must outlive its routes.
void CloudSim::installBoundDeviceRoutes() {
    addRoute("GET", QStringLiteral("/api/app/device/list"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        // A request without a scope is refused as well, since an absent value differs from
        // "bound".
        if (req.queryValue(QStringLiteral("scope")) != QStringLiteral("bound"))
            return badRequest(QStringLiteral("不支持的 scope"));
        QJsonArray devices;
        for (const QString &uid : auth.user->boundUids) devices.append(boundListEntry(auth.user->phone, uid));
        return HttpResponse::ok({{QStringLiteral("devices"), devices}});
    });

    // The device password proves possession; the first account to bind a
    // device must give it a new one. The number is taken exactly as sent
    // (stored numbers are upper-case), and the activation code is compared
    // with the device password in upper case.
    addRoute("POST", QStringLiteral("/api/app/device/bind"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Fields f = fields(req, {"uid", "activation_code"});
        if (f.refusal) return *f.refusal;
        const QString uid = f.text("uid");
        SimDevice *d = editDevice(uid);
        // An unknown number and a wrong password share one answer, so the caller cannot tell which
        // of the two was wrong.
        if (!d || d->password.toUpper() != f.text("activation_code"))
            return refuse(400, codes::deviceWrong, QStringLiteral("设备号或设备密码不正确"));
        const QString phone = auth.user->phone;
        const bool already = auth.user->boundUids.contains(uid);
        // Binding again what is already in the account's list skips the seat and new-password
        // checks and changes nothing; it just returns the list. The activation code has still been
        // checked above.
        if (!already) {
            // A phone already among the binders holds its seat. With two seats taken by A and B, B
            // may still pass here, while C gets the 409.
            if (!d->binders.contains(phone) && d->binders.size() >= d->seatsTotal)
                return refuse(409, codes::deviceFull, QStringLiteral("该设备绑定的账号已满"));
            // Also true again after the last binder has left, so the next account must set a new
            // password too. With binders present, new_device_password is ignored.
            if (d->binders.isEmpty()) {
                const QString newPassword = f.text("new_device_password").trimmed();
                if (newPassword.isEmpty())
                    return refuse(400, bound::needNewDevicePassword, QStringLiteral("请为设备设置新的密码"));
                if (newPassword.size() < minDevicePasswordLength)
                    return refuse(400, codes::passwordWeak,
                                  QStringLiteral("密码至少 %1 位").arg(minDevicePasswordLength));
                // Set only after every check has passed, so a refused bind leaves the old password
                // in force. It is stored as typed, without upper-casing.
                d->password = newPassword;
            }
            // Through the shared helper, so that the device bootstrap knows the
            // device from now on; a broker record made earlier is kept.
            const DeviceMqtt *mqtt = deviceMqtt(uid);
            bindDevice(phone, uid, mqtt ? *mqtt : DeviceMqtt{});
        }
        // The user is looked up again by the copied phone, so the list is read after bindDevice
        // has run and not through the earlier pointer.
        return HttpResponse::ok({{QStringLiteral("bound_uids"), QJsonArray::fromStringList(user(phone)->boundUids)}});
    });

    addRoute("POST", QStringLiteral("/api/app/device/unbind"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Fields f = fields(req, {"uid"});
        if (f.refusal) return *f.refusal;
        const QString uid = f.text("uid");
        if (!auth.user->boundUids.contains(uid)) return notBound();
        const QString phone = auth.user->phone;
        auth.user->boundUids.removeAll(uid);
        // The account's own list is already cleaned, so a number without a device record can be
        // unbound too.
        if (SimDevice *d = editDevice(uid)) {
            d->binders.removeAll(phone);
            d->shares.removeIf([&](const SimShare &s) { return s.phone == phone; });
            // With the owner cleared, deviceOwner falls back to the first remaining binder: if A
            // owns a device with binders A and B, B becomes the owner once A unbinds.
            if (d->owner == phone) d->owner.clear();
        }
        return HttpResponse::ok({{QStringLiteral("bound_uids"), QJsonArray::fromStringList(auth.user->boundUids)}});
    });

    // Only the owner is told the password.
    addRoute("GET", QStringLiteral("/api/app/device/password"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        // A missing uid and an empty one are treated alike.
        const QString uid = req.queryValue(QStringLiteral("uid")).value_or(QString());
        if (uid.isEmpty()) return badRequest(QStringLiteral("缺少参数 uid"));
        if (!auth.user->boundUids.contains(uid)) return notBound();
        const QString owner = deviceOwner(uid);
        const bool isOwner = owner == auth.user->phone;
        const SimDevice *d = device(uid);
        return HttpResponse::ok({{QStringLiteral("is_owner"), isOwner},
                                 {QStringLiteral("owner_masked"), maskPhone(owner)},
                                 {QStringLiteral("password"), isOwner && d ? d->password : QString()}});
    });

    addRoute("POST", QStringLiteral("/api/app/device/password"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Fields f = fields(req, {"uid", "old_password", "new_password"});
        if (f.refusal) return *f.refusal;
        const QString uid = f.text("uid");
        if (!auth.user->boundUids.contains(uid)) return notBound();
        SimDevice *d = editDevice(uid);
        // The record must be tested first, as the password below is read through it. A bound
        // number without a record has no password to change and gets the same answer as a
        // non-owner.
        if (!d || deviceOwner(uid) != auth.user->phone) return notOwner();
        // Both sides are upper-cased, so "abc123" and " ABC123 " match the same stored password.
        if (d->password.toUpper() != f.text("old_password").trimmed().toUpper())
            return refuse(400, bound::oldDevicePasswordWrong, QStringLiteral("原设备密码不正确"));
        const QString newPassword = f.text("new_password").trimmed();
        if (newPassword.size() < minDevicePasswordLength)
            return refuse(400, codes::passwordWeak, QStringLiteral("密码至少 %1 位").arg(minDevicePasswordLength));
        // Binders and shares stay as they are; accounts that already have the device keep it.
        d->password = newPassword;
        return HttpResponse::ok();
    });

    // Other holders of the device see who owns it, not whom it is shared to.
    addPatternRoute("GET", QStringLiteral("/api/app/device/*/shares"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        // This pattern must stay the same as the registered one, because the match is dereferenced
        // directly; value(0) is the text the star stood for.
        const QString uid = matchPattern(QStringLiteral("/api/app/device/*/shares"), req.path)->value(0);
        if (!auth.user->boundUids.contains(uid)) return notBound();
        const QString owner = deviceOwner(uid);
        const bool isOwner = owner == auth.user->phone;
        const SimDevice *d = device(uid);
        QJsonArray shares;
        // Anyone but the owner gets an empty array, with is_owner false to tell it apart from a
        // device that is not shared.
        if (isOwner && d) {
            for (const SimShare &s : d->shares) {
                // The status is not stored: it is worked out at each request from whether the
                // phone has an account, so "invited" turns into "active" once that number has
                // registered.
                shares.append(QJsonObject{
                    {QStringLiteral("phone"), s.phone},
                    {QStringLiteral("status"), user(s.phone) ? QStringLiteral("active") : QStringLiteral("invited")},
                    {QStringLiteral("at"), s.at},
                    {QStringLiteral("expires_at"), s.expiresAt},
                });
            }
        }
        return HttpResponse::ok({{QStringLiteral("is_owner"), isOwner},
                                 {QStringLiteral("max_shares"), d ? d->maxShares : 2},
                                 {QStringLiteral("owner_masked"), maskPhone(owner)},
                                 {QStringLiteral("shares"), shares}});
    });

    // A number with an account gets the device in its list at once; one
    // without is invited and can register through the invitation.
    addRoute("POST", QStringLiteral("/api/app/device/share"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Fields f = fields(req, {"uid", "phone"});
        if (f.refusal) return *f.refusal;
        const QString uid = f.text("uid");
        const QString phone = f.text("phone").trimmed();
        if (!auth.user->boundUids.contains(uid)) return notBound();
        SimDevice *d = editDevice(uid);
        if (!d || deviceOwner(uid) != auth.user->phone) return notOwner();
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, QStringLiteral("手机号格式不正确"));
        if (phone == auth.user->phone) return refuse(400, bound::shareToOwner, QStringLiteral("不能分享给自己"));
        // Sharing again to the same number adds no second entry, is not held against the limit and
        // keeps the original times. With maxShares 2 and shares to A and B, B is accepted again
        // and C gets the 409.
        const bool known = std::any_of(d->shares.cbegin(), d->shares.cend(),
                                       [&](const SimShare &s) { return s.phone == phone; });
        if (!known) {
            if (d->shares.size() >= d->maxShares)
                return refuse(409, bound::sharesFull, QStringLiteral("分享人数已达上限"));
            // Read once, so that the start and expiry times lie exactly shareValidS apart.
            const qint64 now = nowS();
            d->shares.append(SimShare{phone, now, now + shareValidS});
        }
        SimUser *target = user(phone);
        if (target) {
            // Only the target's list gets the device, not d->binders, so a share counts against
            // maxShares and takes none of seatsTotal. The test keeps a repeated share from listing
            // the device twice.
            if (!target->boundUids.contains(uid)) target->boundUids.append(uid);
        } else {
            addShareInvite(phone, uid);
        }
        return HttpResponse::ok(
            {{QStringLiteral("status"), target ? QStringLiteral("active") : QStringLiteral("invited")}});
    });

    addRoute("POST", QStringLiteral("/api/app/device/unshare"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Fields f = fields(req, {"uid", "phone"});
        if (f.refusal) return *f.refusal;
        const QString uid = f.text("uid");
        const QString phone = f.text("phone").trimmed();
        if (!auth.user->boundUids.contains(uid)) return notBound();
        SimDevice *d = editDevice(uid);
        if (!d || deviceOwner(uid) != auth.user->phone) return notOwner();
        // Removes and tests in one step: a count of zero means there was no such share, and the
        // route ends before it touches invitations or the other account.
        if (d->shares.removeIf([&](const SimShare &s) { return s.phone == phone; }) == 0)
            return refuse(404, bound::shareUnknown, QStringLiteral("该手机号没有此设备的分享"));
        // An invitation is found by phone, so it is dropped only if it is for this device; one for
        // another device must survive.
        if (_shareInvites.value(phone) == uid) _shareInvites.remove(phone);
        if (SimUser *target = user(phone)) {
            target->boundUids.removeAll(uid);
            // The number also loses its place among the binders, so ending a share frees the seat
            // if that account had bound the device with the password as well.
            d->binders.removeAll(phone);
        }
        return HttpResponse::ok();
    });

    // The whole map each time: what is not in it is no longer named.
    addRoute("POST", QStringLiteral("/api/app/device/names"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const std::optional<QJsonObject> body = jsonBody(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        const QJsonValue names = body->value(QStringLiteral("names"));
        // A missing member fails this test too, whereas an empty object passes and clears all
        // names.
        if (!names.isObject()) return badRequest(QStringLiteral("缺少参数 names"));
        // Collected apart and assigned after the loop, so one value that is not text refuses the
        // request and leaves the earlier names untouched.
        QHash<QString, QString> stored;
        const QJsonObject map = names.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it.value().isString()) return badRequest(QStringLiteral("设备名称必须是文本"));
            stored.insert(it.key(), it.value().toString());
        }
        auth.user->deviceNames = stored;
        return HttpResponse::ok();
    });
}

}  // namespace cloudsim
