// The account side of the simulated cloud: sign-in, SMS codes, registration,
// password reset, profile and the account changes of a signed-in user.
#include "cloud_sim.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace cloudsim {

namespace {

// Measured from the moment of sending; a code that is exactly five minutes old still passes.
constexpr qint64 smsValidMs = 5 * 60 * 1000;
// Added to the clock when the ticket is issued, so a ticket stores its end time while an SMS
// record stores its start.
constexpr qint64 ticketValidMs = 10 * 60 * 1000;
constexpr int minPasswordLength = 6;
// Compared with QString::size(), which counts UTF-16 units, so a character outside the basic
// plane, such as many emoji, counts as two.
constexpr int maxDisplayNameLength = 32;

// This is the system's wall clock, so setting that clock forward or back changes the age of codes
// and tickets.
qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

bool validPhone(const QString &phone) {
    // Eleven digits: a 1, a digit from 3 to 9, then nine more. Spaces are not accepted, so the
    // routes trim the number before they ask.
    static const QRegularExpression re(QStringLiteral("^1[3-9]\\d{9}$"));
    return re.match(phone).hasMatch();
}

HttpResponse refuse(int status, int code, const QString &message, const QJsonObject &payload = {}) {
    return HttpResponse::envelope(status, code, message, payload);
}

HttpResponse badRequest(const QString &message) {
    return refuse(400, codes::badRequest, message);
}

// The request body as a JSON object; string members are read as given,
// numbers as their decimal text, anything else counts as absent.
class Body {
public:
    explicit Body(const HttpRequest &request) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
        // An array at the top level parses without error but has no keys to read, so it counts as
        // invalid as well.
        _valid = error.error == QJsonParseError::NoError && doc.isObject();
        _object = doc.object();
    }
    bool valid() const { return _valid; }
    std::optional<QString> get(const QString &key) const {
        const QJsonValue v = _object.value(key);
        if (v.isString()) return v.toString();
        if (v.isDouble()) {
            const double d = v.toDouble();
            // Whole numbers are printed in full, so a phone sent as a JSON number still matches:
            // 13000000000 stays as it is, where the plain double form would be 1.3e+10. The limit
            // lies just below 2^53, up to which a double holds every whole number exactly.
            if (d == std::trunc(d) && std::fabs(d) < 9.0e15) return QString::number(qint64(d));
            return QString::number(d);
        }
        return std::nullopt;
    }
    // Absent and empty look the same here. Use get() where the difference matters, as registration
    // does for its SMS code.
    QString text(const QString &key) const { return get(key).value_or(QString()); }
    // The first required key that is missing, or none.
    std::optional<QString> missing(std::initializer_list<const char *> keys) const {
        // An empty string counts as present, while null, booleans, arrays and objects count as
        // missing. Routes that need a non-empty value must check that themselves.
        for (const char *k : keys)
            if (!get(QString::fromLatin1(k))) return QString::fromLatin1(k);
        return std::nullopt;
    }

private:
    QJsonObject _object;
    bool _valid = false;
};

// Parses the body and checks the required keys; on failure `refusal` holds
// the answer.
struct Parsed {
    // Read the body only after finding refusal empty; it is filled in either case.
    Body body;
    std::optional<HttpResponse> refusal;
};

Parsed parse(const HttpRequest &request, std::initializer_list<const char *> required) {
    Parsed p{Body(request), std::nullopt};
    // Validity is tested first, as a broken body would otherwise be reported as a missing
    // parameter.
    if (!p.body.valid())
        p.refusal = badRequest(QStringLiteral("请求格式错误"));
    else if (const auto key = p.body.missing(required))
        p.refusal = badRequest(QStringLiteral("缺少参数 %1").arg(*key));
    return p;
}

const QString kOk = QStringLiteral("ok");
const QString kPhoneInvalid = QStringLiteral("手机号格式不正确");
const QString kPhoneTaken = QStringLiteral("该手机号已注册");
const QString kPhoneUnknown = QStringLiteral("该手机号未注册");
const QString kSmsWrong = QStringLiteral("验证码错误或已过期");
const QString kPasswordWrong = QStringLiteral("当前密码不正确");
// The number comes from the constant that the routes compare with, so the message and the check
// change together.
const QString kPasswordWeak = QStringLiteral("密码至少 %1 位").arg(minPasswordLength);
const QString kTicketInvalid = QStringLiteral("注册凭证无效或已过期");

}  // namespace

// Given to accounts made through registration. Users put in through addUser() directly keep the
// membership they came with. The quota is 2^30 bytes, or 1073741824.
QJsonObject CloudSim::defaultMembership() {
    return QJsonObject{
        {QStringLiteral("level"), QStringLiteral("free")},
        {QStringLiteral("name"), QStringLiteral("免费版")},
        {QStringLiteral("expire_at"), 0},
        {QStringLiteral("expired"), false},
        {QStringLiteral("days_left"), 0},
        {QStringLiteral("allow_live"), true},
        {QStringLiteral("allow_download"), true},
        {QStringLiteral("quota_bytes"), qint64(1) << 30},
        {QStringLiteral("retention_days"), 7},
        {QStringLiteral("used_bytes"), 0},
    };
}

QString CloudSim::newToken() {
    QByteArray raw(16, Qt::Uninitialized);
    // The 16 bytes are filled as four 32-bit words, which leaves none of the uninitialized memory
    // behind. In hex the token has 32 characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
    return QString::fromLatin1(raw.toHex());
}

// Adds the user or, when the phone is already known, replaces the whole stored user, its tokens
// included. The phone is therefore the key, and no two users added here share one. An empty
// display name becomes the phone, and a user without tokens gets one.
QString CloudSim::addUser(SimUser user) {
    if (user.displayName.isEmpty()) user.displayName = user.phone;
    if (user.tokens.isEmpty()) user.tokens.append(newToken());
    // Copied before the user is moved into the list, since the moved-from object can no longer be
    // relied on.
    const QString token = user.tokens.first();
    bool replaced = false;
    for (SimUser &existing : _users) {
        if (existing.phone == user.phone) {
            existing = std::move(user);
            replaced = true;
            break;
        }
    }
    if (!replaced) _users.append(std::move(user));
    emit tokensChanged();
    return token;
}

// The pointer leads into the list itself, so callers can change the user through it. Adding or
// removing users may make it invalid; don't keep it across such a change.
SimUser *CloudSim::user(const QString &phone) {
    for (SimUser &u : _users)
        if (u.phone == phone) return &u;
    return nullptr;
}

const SimUser *CloudSim::user(const QString &phone) const {
    // The search is written once, in the mutable overload, which only hands out the user and
    // changes none of its fields.
    return const_cast<CloudSim *>(this)->user(phone);
}

// Finds disabled accounts too; authorize() is the one that turns them away.
const SimUser *CloudSim::userByToken(const QString &token) const {
    if (token.isEmpty()) return nullptr;
    for (const SimUser &u : _users)
        if (u.tokens.contains(token)) return &u;
    return nullptr;
}

void CloudSim::addDevice(const SimDevice &device) {
    for (SimDevice &d : _devices) {
        if (d.uid == device.uid) {
            // A known uid is overwritten as a whole, so its password and list of binders are
            // replaced along with the rest.
            d = device;
            return;
        }
    }
    _devices.append(device);
}

const SimDevice *CloudSim::device(const QString &uid) const {
    for (const SimDevice &d : _devices)
        if (d.uid == uid) return &d;
    return nullptr;
}

void CloudSim::addShareInvite(const QString &phone, const QString &uid) {
    _shareInvites.insert(phone, uid);
}

std::optional<QString> CloudSim::lastSmsCode(const QString &phone, const QString &purpose) const {
    // The key joins phone and purpose, so a code sent for one purpose cannot be found under
    // another. The code is returned even after it was used or has run out.
    const auto it = _sms.constFind(phone + u'\n' + purpose);
    if (it == _sms.cend()) return std::nullopt;
    return it->code;
}

QString CloudSim::sendSms(const QString &phone, const QString &purpose) {
    QString code = _fixedSmsCode;
    // A fixed code, when set, is sent every time. Otherwise a number below 1000000 is padded with
    // zeros to six digits: 42 becomes 000042.
    if (code.isEmpty())
        code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QChar(u'0'));
    // A new code takes the place of the earlier one for this phone and purpose, with a fresh time
    // and unused.
    _sms.insert(phone + u'\n' + purpose, SmsRecord{code, nowMs(), false});
    emit smsSent(phone, purpose, code);
    return code;
}

// Succeeds once per code sent. A wrong guess leaves the record untouched, so the right code still
// works afterwards.
bool CloudSim::consumeSms(const QString &phone, const QString &purpose, const QString &code) {
    const auto it = _sms.find(phone + u'\n' + purpose);
    if (it == _sms.end() || it->used || code.isEmpty() || it->code != code) return false;
    if (nowMs() - it->sentAtMs > smsValidMs) return false;
    // The record is marked rather than removed, because the resend wait in the send route is still
    // measured from its time.
    it->used = true;
    return true;
}

QJsonObject CloudSim::profilePayload(const SimUser &user) const {
    QJsonObject o{
        {QStringLiteral("username"), user.phone},
        {QStringLiteral("display_name"), user.displayName},
        {QStringLiteral("role"), user.role},
        {QStringLiteral("bound_uids"), QJsonArray::fromStringList(user.boundUids)},
    };
    // Without a membership the key is left out altogether, not sent as null.
    if (user.membership) o.insert(QStringLiteral("membership"), *user.membership);
    return o;
}

QJsonObject CloudSim::sessionPayload(const SimUser &user, const QString &token) const {
    QJsonObject o = profilePayload(user);
    o.insert(QStringLiteral("user_token"), token);
    return o;
}

// Returns either a user or a refusal; routes test the user and otherwise hand the refusal on. The
// user pointer leads into the account list, so routes can edit the account through it, under the
// same limits as with user().
CloudSim::AuthCheck CloudSim::authorize(const HttpRequest &request) {
    AuthCheck check;
    const QByteArray header = request.header("Authorization").value_or(QByteArray());
    // The prefix with its space is 7 characters long, so a header that ends there has no token.
    // That is answered with 401, while a token nobody holds gets 403.
    if (!header.startsWith("Bearer ") || header.size() <= 7) {
        check.refusal = refuse(401, codes::notSignedIn, QStringLiteral("未登录"));
        return check;
    }
    const QString token = QString::fromUtf8(header.mid(7)).trimmed();
    // Searched here rather than through userByToken(), whose result is const, while the routes
    // need to change the user.
    SimUser *found = nullptr;
    for (SimUser &u : _users)
        if (u.tokens.contains(token)) found = &u;
    if (!found) {
        check.refusal = refuse(403, codes::tokenInvalid, QStringLiteral("登录已失效，请重新登录"));
        return check;
    }
    if (found->disabled) {
        check.refusal = refuse(403, codes::accountDisabled, QStringLiteral("账号已被停用"));
        return check;
    }
    check.user = found;
    return check;
}

// The handlers capture this object, so it must outlive any call to them. Those for signed-in users
// call authorize() before they parse the body, so a caller without a sign-in learns nothing about
// missing parameters.
void CloudSim::installAccountRoutes() {
    // Sign-in issues a new token; earlier tokens of the account stay valid.
    auto signIn = [this](const QString &phone) {
        const QString token = newToken();
        // Not checked for null: callers must have found the account before they get here.
        SimUser *u = user(phone);
        u->tokens.append(token);
        // Emitted after the token is stored, so listeners that look it up find it.
        emit tokensChanged();
        return HttpResponse::ok(sessionPayload(*u, token));
    };

    addRoute("POST", QStringLiteral("/api/app/login"), [this, signIn](const HttpRequest &req) {
        const Parsed p = parse(req, {"username", "password"});
        if (p.refusal) return *p.refusal;
        const SimUser *u = user(p.body.text(QStringLiteral("username")).trimmed());
        // An unknown name and a wrong password get the same answer. The name is trimmed, but the
        // password is compared exactly as sent, spaces included.
        if (!u || u->password != p.body.text(QStringLiteral("password")))
            return refuse(401, codes::wrongCredentials, QStringLiteral("用户名或密码错误"));
        // Comes after the password check, so only someone who knows the password is told that the
        // account is disabled.
        if (u->disabled) return refuse(403, codes::accountDisabled, QStringLiteral("账号已被停用"));
        return signIn(u->phone);
    });

    addRoute("POST", QStringLiteral("/api/app/login/sms"), [this, signIn](const HttpRequest &req) {
        const Parsed p = parse(req, {"phone", "code"});
        if (p.refusal) return *p.refusal;
        const QString phone = p.body.text(QStringLiteral("phone")).trimmed();
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        const SimUser *u = user(phone);
        if (!u) return refuse(400, codes::phoneUnknown, kPhoneUnknown);
        // This spends the code, so it follows the checks of the number and the account: a mistyped
        // phone costs no code. A disabled account is refused only afterwards and has used its code
        // by then.
        if (!consumeSms(phone, QStringLiteral("login"), p.body.text(QStringLiteral("code")).trimmed()))
            return refuse(400, codes::smsCodeWrong, kSmsWrong);
        if (u->disabled) return refuse(403, codes::accountDisabled, QStringLiteral("账号已被停用"));
        return signIn(phone);
    });

    addRoute("POST", QStringLiteral("/api/app/sms/send"), [this](const HttpRequest &req) {
        const Parsed p = parse(req, {"phone", "purpose"});
        if (p.refusal) return *p.refusal;
        const QString phone = p.body.text(QStringLiteral("phone")).trimmed();
        const QString purpose = p.body.text(QStringLiteral("purpose"));
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        // Each purpose has its own condition. Sign-in and reset need a registered phone, while
        // registration and a change of phone need one that is still free.
        if (purpose == u"login" || purpose == u"reset") {
            if (!user(phone)) return refuse(400, codes::phoneUnknown, kPhoneUnknown);
        } else if (purpose == u"register") {
            const auto ticket = _tickets.constFind(p.body.text(QStringLiteral("register_ticket")));
            // A ticket from a share works only for the invited phone; one from a device check has
            // no phone and fits any. Sending a code does not use the ticket up, since registration
            // needs it afterwards.
            if (ticket == _tickets.cend() || ticket->expiresAtMs < nowMs() ||
                (!ticket->sharePhone.isEmpty() && ticket->sharePhone != phone))
                return refuse(400, codes::ticketInvalid, kTicketInvalid);
            if (user(phone)) return refuse(409, codes::phoneTaken, kPhoneTaken);
        } else if (purpose == u"change_phone") {
            // The only purpose that needs a sign-in; the others serve people who have none yet or
            // cannot sign in.
            const AuthCheck auth = authorize(req);
            if (!auth.user) return auth.refusal;
            if (user(phone)) return refuse(409, codes::phoneTaken, kPhoneTaken);
        } else {
            return badRequest(QStringLiteral("不支持的验证码用途"));
        }
        // Must be built exactly as in sendSms(), or the earlier record is not found and the wait
        // never applies.
        const QString key = phone + u'\n' + purpose;
        if (_smsResendS > 0 && _sms.contains(key)) {
            const qint64 waitedMs = nowMs() - _sms.value(key).sentAtMs;
            // With a wait of 60 s and 12500 ms gone, 47500 ms are left and retry_after is 48.
            // Rounding up keeps the answer at 1 or more and makes sure that waiting that long is
            // enough.
            const qint64 leftMs = qint64(_smsResendS) * 1000 - waitedMs;
            if (leftMs > 0)
                return refuse(429, codes::smsTooSoon, QStringLiteral("验证码发送太频繁，请稍后再试"),
                              {{QStringLiteral("retry_after"), (leftMs + 999) / 1000}});
        }
        sendSms(phone, purpose);
        // The wait is sent along even when it is 0, which means that the next code can be
        // requested at once.
        return HttpResponse::ok({{QStringLiteral("resend_s"), _smsResendS}});
    });

    addRoute("POST", QStringLiteral("/api/app/account/check"), [this](const HttpRequest &req) {
        const Parsed p = parse(req, {"phone"});
        if (p.refusal) return *p.refusal;
        const QString phone = p.body.text(QStringLiteral("phone")).trimmed();
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        const bool registered = user(phone) != nullptr;
        // An invite is reported only for a phone without an account, because verify-share refuses
        // registered phones.
        return HttpResponse::ok({{QStringLiteral("registered"), registered},
                                 {QStringLiteral("share_invited"), !registered && _shareInvites.contains(phone)}});
    });

    addRoute("POST", QStringLiteral("/api/app/register/verify-device"), [this](const HttpRequest &req) {
        const Parsed p = parse(req, {"uid", "device_password"});
        if (p.refusal) return *p.refusal;
        // Device numbers are compared in upper case here, so a device whose uid is stored with
        // lower-case letters cannot be found by this route.
        const QString uid = p.body.text(QStringLiteral("uid")).trimmed().toUpper();
        const SimDevice *d = device(uid);
        // An unknown device and a wrong password give the same answer.
        if (!d || d->password != p.body.text(QStringLiteral("device_password")).trimmed())
            return refuse(400, codes::deviceWrong, QStringLiteral("设备号或设备密码不正确"));
        // Only an early answer for the user: no seat is reserved by the ticket, and registration
        // counts again.
        if (d->binders.size() >= d->seatsTotal)
            return refuse(409, codes::deviceFull, QStringLiteral("该设备绑定的账号已满"));
        const QString ticket = QStringLiteral("rt_") + newToken();
        // The empty phone leaves the ticket open to any number.
        _tickets.insert(ticket, Ticket{uid, {}, nowMs() + ticketValidMs});
        // A device without binders needs a new password, and registration enforces the same
        // condition. Sending it now lets the client ask for that password in time.
        return HttpResponse::ok({{QStringLiteral("register_ticket"), ticket},
                                 {QStringLiteral("seats_used"), int(d->binders.size())},
                                 {QStringLiteral("seats_total"), d->seatsTotal},
                                 {QStringLiteral("need_new_device_password"), d->binders.isEmpty()}});
    });

    addRoute("POST", QStringLiteral("/api/app/register/verify-share"), [this](const HttpRequest &req) {
        const Parsed p = parse(req, {"phone"});
        if (p.refusal) return *p.refusal;
        const QString phone = p.body.text(QStringLiteral("phone")).trimmed();
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        // Checked before the invite, so a registered phone is told that it is taken even when an
        // invite for it exists.
        if (user(phone)) return refuse(409, codes::phoneTaken, kPhoneTaken);
        if (!_shareInvites.contains(phone))
            return refuse(400, codes::noShareInvite, QStringLiteral("该手机号没有待接受的设备分享"));
        const QString ticket = QStringLiteral("rt_") + newToken();
        // Tied to the invited phone, so the ticket cannot be used to register another number. The
        // invite stays until registration succeeds, so a ticket that ran out can be replaced by
        // calling this route again.
        _tickets.insert(ticket, Ticket{_shareInvites.value(phone), phone, nowMs() + ticketValidMs});
        return HttpResponse::ok({{QStringLiteral("register_ticket"), ticket}});
    });

    // Turns a ticket into an account bound to the ticket's device. The device, the ticket and the
    // account list are changed only after the last check has passed, so a refused request leaves
    // all three as they were and the ticket can be tried again.
    addRoute("POST", QStringLiteral("/api/app/user/register"), [this](const HttpRequest &req) {
        const Parsed p = parse(req, {"register_ticket", "phone", "password", "display_name"});
        if (p.refusal) return *p.refusal;
        const QString ticketId = p.body.text(QStringLiteral("register_ticket"));
        const QString phone = p.body.text(QStringLiteral("phone")).trimmed();
        const QString password = p.body.text(QStringLiteral("password"));
        const auto ticket = _tickets.constFind(ticketId);
        // The ticket is checked again although the SMS route did so, because it may have run out
        // since and the phone in this request may differ.
        if (ticket == _tickets.cend() || ticket->expiresAtMs < nowMs() ||
            (!ticket->sharePhone.isEmpty() && ticket->sharePhone != phone))
            return refuse(400, codes::ticketInvalid, kTicketInvalid);
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        if (user(phone)) return refuse(409, codes::phoneTaken, kPhoneTaken);
        // Tested before the SMS code, so that a short password does not cost the user a code.
        if (password.size() < minPasswordLength) return refuse(400, codes::passwordWeak, kPasswordWeak);
        const auto sms = p.body.get(QStringLiteral("sms_code"));
        // A code that is sent must be right even when none is required. When one is required but
        // absent, the empty string goes to consumeSms(), which refuses it.
        if ((sms || _registerNeedsSms) &&
            !consumeSms(phone, QStringLiteral("register"), sms.value_or(QString()).trimmed()))
            return refuse(400, codes::smsCodeWrong, kSmsWrong);

        // Copied because the ticket is removed below, after which the iterator may no longer be
        // used.
        const QString uid = ticket->uid;
        // The lookup is repeated here because device() returns a const pointer, while the password
        // and the binders are changed below.
        SimDevice *d = nullptr;
        for (SimDevice &candidate : _devices)
            if (candidate.uid == uid) d = &candidate;
        // The ticket holds only a uid, and an invite may name a device that was never added.
        if (!d) return refuse(400, codes::ticketInvalid, kTicketInvalid);
        // Others may have taken the last seat in the minutes since the ticket was issued.
        if (d->binders.size() >= d->seatsTotal)
            return refuse(409, codes::deviceFull, QStringLiteral("该设备绑定的账号已满"));
        const QString newDevicePassword = p.body.text(QStringLiteral("new_device_password")).trimmed();
        // The first account on a device has to replace the device's password. For later accounts a
        // new password in the request is ignored, so they cannot change it for those already
        // bound.
        if (d->binders.isEmpty()) {
            if (newDevicePassword.isEmpty())
                return refuse(400, codes::devicePasswordNeeded, QStringLiteral("请为设备设置新的密码"));
            d->password = newDevicePassword;
        }
        // Binders are stored as phones, which is why a change of phone and the deletion of an
        // account have to update the devices too.
        d->binders.append(phone);
        // The ticket works once. The invite for this phone goes as well, whichever kind of ticket
        // was used.
        _tickets.remove(ticketId);
        _shareInvites.remove(phone);

        SimUser created;
        created.phone = phone;
        created.password = password;
        // Only blanks leave this empty, and addUser() then puts the phone in its place.
        created.displayName = p.body.text(QStringLiteral("display_name")).trimmed();
        created.boundUids = {uid};
        created.membership = defaultMembership();
        const QString token = addUser(created);
        // The user is fetched from the list again, because addUser() may have filled in fields
        // that the local copy lacks.
        return HttpResponse::ok(sessionPayload(*user(phone), token));
    });

    addRoute("POST", QStringLiteral("/api/app/password/reset-sms"), [this](const HttpRequest &req) {
        const Parsed p = parse(req, {"phone", "code", "new_password"});
        if (p.refusal) return *p.refusal;
        const QString phone = p.body.text(QStringLiteral("phone")).trimmed();
        const QString password = p.body.text(QStringLiteral("new_password"));
        if (!validPhone(phone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        SimUser *u = user(phone);
        if (!u) return refuse(400, codes::phoneUnknown, kPhoneUnknown);
        // As in registration, the length comes before the code so that a retry can use the same
        // code.
        if (password.size() < minPasswordLength) return refuse(400, codes::passwordWeak, kPasswordWeak);
        if (!consumeSms(phone, QStringLiteral("reset"), p.body.text(QStringLiteral("code")).trimmed()))
            return refuse(400, codes::smsCodeWrong, kSmsWrong);
        if (u->disabled) return refuse(403, codes::accountDisabled, QStringLiteral("账号已被停用"));
        // A reset ends every other sign-in of the account.
        u->password = password;
        // Clearing comes before the new token is added, so the list ends up with that one alone.
        // Listeners are told once, after both steps.
        u->tokens.clear();
        const QString token = newToken();
        u->tokens.append(token);
        emit tokensChanged();
        return HttpResponse::ok(sessionPayload(*u, token));
    });

    addRoute("GET", QStringLiteral("/api/app/user/profile"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        return HttpResponse::ok(profilePayload(*auth.user));
    });

    // The body (the app's log as plain text) is what tests read back from the
    // journal; the cloud only acknowledges it.
    addRoute("POST", QStringLiteral("/api/app/log/upload"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        return HttpResponse::ok();
    });

    addRoute("POST", QStringLiteral("/api/app/user/change-password"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Parsed p = parse(req, {"current_password", "new_password"});
        if (p.refusal) return *p.refusal;
        // The current password is asked for although the caller is signed in, so a token alone is
        // not enough to change it.
        if (auth.user->password != p.body.text(QStringLiteral("current_password")))
            return refuse(400, codes::passwordWrong, kPasswordWrong);
        const QString password = p.body.text(QStringLiteral("new_password"));
        if (password.size() < minPasswordLength) return refuse(400, codes::passwordWeak, kPasswordWeak);
        auth.user->password = password;  // tokens stay valid
        return HttpResponse::ok();
    });

    addRoute("POST", QStringLiteral("/api/app/user/change-phone"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Parsed p = parse(req, {"new_phone", "password"});
        if (p.refusal) return *p.refusal;
        const QString newPhone = p.body.text(QStringLiteral("new_phone")).trimmed();
        // The format is checked before the password, so a request with both wrong is answered for
        // the phone.
        if (!validPhone(newPhone)) return refuse(400, codes::phoneInvalid, kPhoneInvalid);
        if (auth.user->password != p.body.text(QStringLiteral("password")))
            return refuse(400, codes::passwordWrong, kPasswordWrong);
        // The caller's own number does not count as taken.
        if (const SimUser *other = user(newPhone); other && other != auth.user)
            return refuse(409, codes::phoneTaken, kPhoneTaken);
        // The code is looked up under the new number, so it proves that the caller can read
        // messages there. sms_code is not among the required keys; when it is absent, the answer
        // is that of a wrong code.
        if (!consumeSms(newPhone, QStringLiteral("change_phone"), p.body.text(QStringLiteral("sms_code")).trimmed()))
            return refuse(400, codes::smsCodeWrong, kSmsWrong);
        // Kept because the account's phone is overwritten below, and the old number is needed to
        // find its entries.
        const QString oldPhone = auth.user->phone;
        // Entries left under the old number would keep seats taken by a phone that has no account.
        for (SimDevice &d : _devices)
            for (QString &binder : d.binders)
                if (binder == oldPhone) binder = newPhone;
        // A name equal to the old phone is the default from addUser() and follows the change; a
        // name the user chose stays.
        if (auth.user->displayName == oldPhone) auth.user->displayName = newPhone;
        auth.user->phone = newPhone;
        // The tokens themselves stay valid, but the phone they belong to has changed.
        emit tokensChanged();
        return HttpResponse::ok({{QStringLiteral("username"), newPhone}});
    });

    addRoute("POST", QStringLiteral("/api/app/user/display-name"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Parsed p = parse(req, {"display_name"});
        if (p.refusal) return *p.refusal;
        const QString name = p.body.text(QStringLiteral("display_name")).trimmed();
        // Trimming comes first, so a name of blanks is refused here, unlike in registration, and
        // blanks at the ends don't count towards the limit.
        if (name.isEmpty() || name.size() > maxDisplayNameLength)
            return refuse(400, codes::displayNameInvalid,
                          QStringLiteral("用户名不能为空且不超过 %1 个字").arg(maxDisplayNameLength));
        auth.user->displayName = name;
        // The trimmed name is sent back, so the client can show what was stored.
        return HttpResponse::ok({{QStringLiteral("display_name"), name}});
    });

    addRoute("POST", QStringLiteral("/api/app/user/delete-account"), [this](const HttpRequest &req) {
        const AuthCheck auth = authorize(req);
        if (!auth.user) return auth.refusal;
        const Parsed p = parse(req, {"password"});
        if (p.refusal) return *p.refusal;
        if (auth.user->password != p.body.text(QStringLiteral("password")))
            return refuse(400, codes::passwordWrong, kPasswordWrong);
        // A copy, because the user that auth.user points to is about to be removed while the
        // comparison still needs the phone.
        const QString phone = auth.user->phone;
        // Frees the seats. A device that loses its last binder asks for a new password at the next
        // registration.
        for (SimDevice &d : _devices) d.binders.removeAll(phone);
        // The account's tokens disappear with it, and auth.user must not be used from here on.
        _users.removeIf([&](const SimUser &u) { return u.phone == phone; });
        emit tokensChanged();
        return HttpResponse::ok();
    });
}

}  // namespace cloudsim
