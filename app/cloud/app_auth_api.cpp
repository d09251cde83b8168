/*
 * Keeps the one signed-in account of the process and runs its account calls: sign-in,
 * registration, and password, phone and name changes. A call builds its JSON body, sends it
 * through exchange(), and has attempt() turn the reply into an Outcome, which is read in a fixed
 * order: first whether there was an exchange at all, then whether the cloud agreed. Replies that
 * sign in pass through _sessionFromResponse and saveSession, which stores the entries before the
 * session becomes current. The session, the sign-out count and the network client are
 * function-local statics without a lock. The calls are coroutines, so the session may be replaced
 * while one waits.
 */
#include "cloud/app_auth_api.h"

#include "cloud/app_auth_exchange.h"
#include "cloud/cloud_clients.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/model_json.h"
#include "core/prefs.h"
#include "platform/secret_store.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace {

using app_auth_exchange::attempt;
using app_auth_exchange::codeIs;
using app_auth_exchange::describe;
using app_auth_exchange::Outcome;

// Built on first use. The reference is writable, but only setCurrent and resetForTests change the
// session through it; the rest of the code reads.
std::optional<AppUserSession> &currentSession() {
    static std::optional<AppUserSession> s;
    return s;
}

// Raised only by clearSession and never set back, not even by resetForTests, so two equal readings
// mean that no sign-out ran between them.
quint64 &signOutCount() {
    static quint64 n = 0;
    return n;
}

// A QPointer turns null when its object is destroyed, so client() sees a manager deleted elsewhere
// as absent and makes a new one. It does not own the manager.
QPointer<QNetworkAccessManager> &clientHolder() {
    static QPointer<QNetworkAccessManager> c;
    return c;
}

QString key(const char *name) { return QString::fromLatin1(name); }

// What one exchange gave: a complete reply, or the description of why there
// was none.

// The token of the current sign-in, or empty when signed out.
QString currentToken() {
    // The session is only referred to, while the token is returned as a text of its own, which
    // stays valid when the session is replaced during a wait.
    const auto &s = AppAuthApi::current();
    return s ? s->userToken() : QString();
}

}  // namespace

// ---- bodies ----

namespace app_auth_body {
// The user name loses outer blanks, the password goes out exactly as typed because blanks may
// belong to it: " ada " becomes "ada", " pw " stays " pw ".
OrderedJson login(const QString &username, const QString &password) {
    return OrderedJson::Object{{u"username"_s, username.trimmed()}, {u"password"_s, password}};
}

OrderedJson loginWithSms(const QString &code, const QString &phone) {
    return OrderedJson::Object{{u"phone"_s, phone.trimmed()}, {u"code"_s, code.trimmed()}};
}

OrderedJson sendSmsCode(const QString &phone, const QString &purpose, const QString &ticket) {
    OrderedJson body = OrderedJson::Object{{u"phone"_s, phone.trimmed()}, {u"purpose"_s, purpose}};
    if (!ticket.isEmpty()) body.insert(u"register_ticket"_s, ticket);
    return body;
}

OrderedJson checkPhoneRegistered(const QString &phone) { return OrderedJson::Object{{u"phone"_s, phone.trimmed()}}; }

// Both parameters are texts, so the compiler does not notice swapped arguments; the password comes
// first. The device number is sent trimmed and in upper case, the same form in which
// _sessionFromResponse keeps bound numbers: " ab12 " becomes "AB12". Unlike an account password,
// the device password is trimmed.
OrderedJson verifyDeviceForRegister(const QString &devicePassword, const QString &uid) {
    return OrderedJson::Object{{u"uid"_s, uid.trimmed().toUpper()}, {u"device_password"_s, devicePassword.trimmed()}};
}

OrderedJson verifyShareForRegister(const QString &phone) { return OrderedJson::Object{{u"phone"_s, phone.trimmed()}}; }

// Six texts in alphabetical order of their names, which is not the order of the keys in the body.
// Swapped arguments compile without a warning, so compare a call with this list name by name.
OrderedJson registerAccount(const QString &displayName, const QString &newDevicePassword, const QString &password,
                            const QString &phone, const QString &smsCode, const QString &ticket) {
    OrderedJson body = OrderedJson::Object{{u"register_ticket"_s, ticket},
                                           {u"phone"_s, phone.trimmed()},
                                           {u"password"_s, password},
                                           {u"display_name"_s, displayName.trimmed()}};
    // The test is made on the trimmed text, so a code of blanks only counts as not given and its
    // key is left out.
    if (!smsCode.trimmed().isEmpty()) body.insert(u"sms_code"_s, smsCode.trimmed());
    if (!newDevicePassword.trimmed().isEmpty()) body.insert(u"new_device_password"_s, newDevicePassword.trimmed());
    return body;
}

// The parameters again follow the alphabet, code before password before phone, while the body
// starts with the phone.
OrderedJson resetPasswordWithSms(const QString &code, const QString &newPassword, const QString &phone) {
    return OrderedJson::Object{
        {u"phone"_s, phone.trimmed()}, {u"code"_s, code.trimmed()}, {u"new_password"_s, newPassword}};
}

OrderedJson changePassword(const QString &currentPassword, const QString &newPassword) {
    return OrderedJson::Object{{u"current_password"_s, currentPassword}, {u"new_password"_s, newPassword}};
}

OrderedJson changePhone(const QString &newPhone, const QString &password, const QString &smsCode) {
    OrderedJson body = OrderedJson::Object{{u"new_phone"_s, newPhone.trimmed()}, {u"password"_s, password}};
    if (!smsCode.trimmed().isEmpty()) body.insert(u"sms_code"_s, smsCode.trimmed());
    return body;
}

OrderedJson changeDisplayName(const QString &name) { return OrderedJson::Object{{u"display_name"_s, name.trimmed()}}; }

OrderedJson deleteAccount(const QString &password) { return OrderedJson::Object{{u"password"_s, password}}; }
}  // namespace app_auth_body

// ---- session ----

const std::optional<AppUserSession> &AppAuthApi::current() { return currentSession(); }

quint64 AppAuthApi::signOuts() { return signOutCount(); }

// Both halves are needed: _sessionFromResponse gives a session with an empty token when the reply
// has no "user_token", and such a session does not count as signed in.
bool AppAuthApi::signedIn() {
    const auto &s = currentSession();
    return s && !s->userToken().isEmpty();
}

void AppAuthApi::setCurrent(std::optional<AppUserSession> session) {
    // Registered for good: a line about this sign-in may still be printed
    // after it has ended.
    if (session) LogMask::registerSecret(session->userToken());
    // The parameter is a copy of its own, so passing the current session itself is fine. The
    // optional behind current() stays the same object; only its content changes, and a reference
    // held across a wait therefore shows the new session.
    currentSession() = std::move(session);
}

// The order matters: a write that raises skips everything after it, setCurrent included, so the
// previously current session stays current. Entries already written are not rolled back.
void AppAuthApi::saveSession(const AppUserSession &session) {
    // Registered before the first write, so a line printed while the entries are being stored
    // already has the token masked.
    LogMask::registerSecret(session.userToken());
    SecretStore::write(key(kTokenKey), session.userToken());
    // A token in clear from an older file must not outlive the first save.
    if (Prefs::contains(key(kTokenKey))) Prefs::remove(key(kTokenKey));
    Prefs::setString(key(kUsernameKey), session.username());
    Prefs::setString(key(kDisplayNameKey), session.displayName());
    Prefs::setString(key(kRoleKey), session.role());
    Prefs::setStringList(key(kBoundUidsKey), session.boundUids());
    // The plan is kept as JSON text in a single entry, which restoreSession parses back.
    Prefs::setString(key(kMembershipKey), QString::fromUtf8(session.membership().toJson().toJson()));
    setCurrent(session);
}

// Looks for the token in the secret store first and in the preferences only when the store has
// none or an empty one. Token and user name are required; every other entry has a substitute.
std::optional<AppUserSession> AppAuthApi::restoreSession() {
    std::optional<QString> token = SecretStore::read(key(kTokenKey));
    if (!token || token->isEmpty()) {
        // A token kept in clear by an older version moves into the store.
        const std::optional<QString> legacy = Prefs::getString(key(kTokenKey));
        if (legacy && !legacy->isEmpty()) {
            // Masked before the store is tried, because the handler below prints the message of a
            // failed write.
            LogMask::registerSecret(*legacy);
            token = legacy;
            try {
                // Written first and removed second: when the write raises, the removal is skipped,
                // the token stays in the preferences and the next start tries again. The session
                // is still restored, since `token` is already set.
                SecretStore::write(key(kTokenKey), *legacy);
                Prefs::remove(key(kTokenKey));
            } catch (const AppException &e) {
                appPrint(u"[AUTH] token not moved into the secret store: "_s + e.message());
            }
        }
    }
    const std::optional<QString> username = Prefs::getString(key(kUsernameKey));
    if (!token || token->isEmpty() || !username || username->isEmpty()) {
        // Only the session in memory is dropped here; whatever is stored stays stored.
        setCurrent(std::nullopt);
        return std::nullopt;
    }
    AppMembership membership = AppMembership::defaults();
    const std::optional<QString> stored = Prefs::getString(key(kMembershipKey));
    if (stored && !stored->isEmpty()) {
        // A stored text that does not parse leaves the default plan in place instead of failing
        // the whole restore.
        if (const std::optional<OrderedJson> parsed = OrderedJson::parse(*stored))
            membership = AppMembership::fromJson(*parsed);
    }
    // Substitutes for missing entries: with only a token and the user name "ada" stored, the
    // display name is "ada" too, the role is "user" and the list of bound numbers is empty.
    AppUserSession session(*token, *username, Prefs::getString(key(kDisplayNameKey)).value_or(*username),
                           Prefs::getString(key(kRoleKey)).value_or(u"user"_s),
                           Prefs::getStringList(key(kBoundUidsKey)).value_or(QStringList()), membership);
    setCurrent(session);
    return session;
}

void AppAuthApi::clearSession() {
    // The token first, as it is written first: a sign-out that stops half-way
    // leaves no usable session behind.
    try {
        SecretStore::remove(key(kTokenKey));
    } catch (const AppException &e) {
        appPrint(u"[AUTH] sign-out: stored token not removed: "_s + e.message());
    }
    // The token key is in the list as well, for a copy still kept in the preferences. Each entry
    // has its own try, so one that cannot be removed does not keep the others.
    for (const char *name : {kTokenKey, kUsernameKey, kDisplayNameKey, kRoleKey, kBoundUidsKey, kMembershipKey}) {
        try {
            if (Prefs::contains(key(name))) Prefs::remove(key(name));
        } catch (const AppException &e) {
            appPrint(u"[AUTH] sign-out: %1 not removed: %2"_s.arg(key(name), e.message()));
        }
    }
    setCurrent(std::nullopt);
    // Counted even when a removal failed, since the sign-in has ended in memory either way.
    ++signOutCount();
}

// ---- reply rule ----

std::optional<OrderedJson> AppAuthApi::_decodeJson(const QByteArray &body) {
    std::optional<OrderedJson> parsed = OrderedJson::parse(body);
    // Valid JSON such as [1] or "ok" is refused too, so callers can look up keys without checking
    // the kind of value first.
    if (!parsed || !parsed->isObject()) return std::nullopt;
    return parsed;
}

// Neither half is enough alone: status 200 with "code" 1001 is a failure, and so is status 500
// with "code" 0.
bool AppAuthApi::_replySucceeded(int status, const std::optional<OrderedJson> &reply) {
    return status == 200 && codeIs(reply, 0);
}

QString AppAuthApi::_replyMessage(const std::optional<OrderedJson> &reply, const QString &fallback) {
    if (!reply) return fallback;
    return model_json::text(*reply, u"message"_s).value_or(fallback);
}

// Fills the gaps of a sign-in reply rather than refusing it. With the fallback "ada" and neither
// name in the reply, both names become "ada"; a missing token becomes an empty one.
AppUserSession AppAuthApi::_sessionFromResponse(const OrderedJson &reply, const QString &fallbackUsername) {
    QStringList uids;
    const OrderedJson &list = reply.value(u"bound_uids"_s);
    if (list.isArray()) {
        for (const OrderedJson &item : list.toArray()) {
            // Brought to trimmed upper case so that numbers compare equal however the cloud writes
            // them. Blank items are dropped; order and duplicates stay as received.
            const QString uid = model_json::textForm(item).trimmed().toUpper();
            if (!uid.isEmpty()) uids.append(uid);
        }
    }
    const std::optional<QString> username = model_json::text(reply, u"username"_s);
    const QString displayName =
        model_json::text(reply, u"display_name"_s).value_or(username.value_or(fallbackUsername));
    return AppUserSession(model_json::text(reply, u"user_token"_s).value_or(QString()),
                          username.value_or(fallbackUsername), displayName,
                          model_json::text(reply, u"role"_s).value_or(u"user"_s), uids,
                          AppMembership::fromJson(reply.value(u"membership"_s)));
}

// ---- exchange ----

QNetworkAccessManager *AppAuthApi::client() {
    auto &c = clientHolder();
    // Made at the first exchange and then reused by the following ones.
    if (!c) c = CloudClients::newClient();
    return c;
}

// The parameters are taken by value because a coroutine keeps its own copies of them across the
// wait, whereas a reference would last only as long as the caller's variable.
QCoro::Task<CloudReply> AppAuthApi::exchange(QByteArray method, QUrl url, std::optional<OrderedJson> body,
                                             QString token, CloudHttp::Resend resend) {
    QNetworkRequest request(url);
    QByteArray payload;
    if (body) {
        request.setRawHeader("Content-Type", "application/json");
        payload = body->toJson();
    }
    // Every caller decides through `token` whether the request is authorised; an empty one sends
    // no header at all.
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    co_return co_await CloudHttp::send(client(), method, request, payload, kRequestTimeoutMs, resend);
}

// Shared by loginWithSms and resetPasswordWithSms. `failureText` serves twice: as the prefix
// before a transport or storage error, and as the substitute when a refusal carries no message of
// its own.
QCoro::Task<AppAuthResult> AppAuthApi::_postForSession(QString path, OrderedJson body, QString failureText,
                                                       QString fallbackUsername) {
    // No token, named, not `{}` inside the co_await (the same in the calls
    // below): g++ 12 destroys braced aggregates there twice, and the rule is
    // kept for every type.
    const QString noToken;
    const Outcome out = co_await attempt(exchange("POST", buildAppApiUri(path), std::move(body), noToken), path);
    // Asked before succeeded(), because without an exchange there is no reply to judge, only the
    // description in `failure`. The reply object is used only after both tests have passed.
    if (!out.exchanged()) co_return AppAuthResult{false, failureText + u": "_s + out.failure, std::nullopt};
    if (!out.succeeded()) co_return AppAuthResult{false, out.message(failureText), std::nullopt};
    const AppUserSession session = _sessionFromResponse(*out.object, fallbackUsername);
    // A session that cannot be stored is reported as a failed sign-in, although the cloud accepted
    // it; saveSession has not made it current then.
    try {
        saveSession(session);
    } catch (const AppException &e) {
        co_return AppAuthResult{false, failureText + u": "_s + e.message(), std::nullopt};
    }
    co_return AppAuthResult{true, u"ok"_s, session};
}

// ---- token and plan ----

QCoro::Task<AppTokenProbe> AppAuthApi::probeToken() {
    // Without a session the verdict is invalid and no request is made. Otherwise only a 403 with
    // "code" 1001 says invalid. A timeout, a 500 or a 403 with another code gives unknown, so a
    // passing disturbance is not taken for a rejected token.
    if (!signedIn()) co_return AppTokenProbe::invalid;
    const QString path = u"/api/app/user/profile"_s;
    const Outcome out = co_await attempt(exchange("GET", buildAppUserProfileUri(), std::nullopt, currentToken()), path);
    if (!out.exchanged()) co_return AppTokenProbe::unknown;
    if (out.status() == 200) co_return AppTokenProbe::valid;
    if (out.status() == 403 && codeIs(out.object, 1001)) co_return AppTokenProbe::invalid;
    co_return AppTokenProbe::unknown;
}

QCoro::Task<std::optional<AppMembership>> AppAuthApi::refreshProfile() {
    if (!signedIn()) co_return std::nullopt;
    // A copy, not a reference: the current session may be replaced during the wait, and the
    // comparison below needs the one the request was sent for.
    const AppUserSession askedFor = *current();
    try {
        const Outcome out = co_await attempt(
            exchange("GET", buildAppUserProfileUri(), std::nullopt, askedFor.userToken()), u"/api/app/user/profile"_s);
        if (!out.succeeded()) co_return std::nullopt;
        const AppMembership membership = AppMembership::fromJson(out.object->value(u"membership"_s));
        // Applied to the session as it is now (another refresh may have
        // replaced it meanwhile), and only while it is the same sign-in.
        const auto &now = current();
        if (!now || !now->isSameSignIn(askedFor)) co_return std::nullopt;
        saveSession(now->copyWith(std::nullopt, std::nullopt, std::nullopt, membership));
        co_return membership;
    } catch (const std::exception &e) {
        appPrint(u"[AUTH] profile refresh failed: "_s + describe(e));
        co_return std::nullopt;
    }
}

// ---- sign-in and registration ----

QCoro::Task<AppAuthResult> AppAuthApi::login(QString username, QString password) {
    // The same steps as in _postForSession, but errors are put into the {0} of a translated
    // sentence instead of following a prefix.
    const QString path = u"/api/app/login"_s;
    const QString noToken;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppLoginUri(), app_auth_body::login(username, password), noToken), path);
    if (!out.exchanged()) co_return AppAuthResult{false, trf(u"登录请求失败: {0}"_s, {out.failure}), std::nullopt};
    if (!out.succeeded()) co_return AppAuthResult{false, out.message(tr(u"用户名或密码错误"_s)), std::nullopt};
    const AppUserSession session = _sessionFromResponse(*out.object, username);
    try {
        saveSession(session);
    } catch (const AppException &e) {
        co_return AppAuthResult{false, trf(u"登录请求失败: {0}"_s, {e.message()}), std::nullopt};
    }
    co_return AppAuthResult{true, u"ok"_s, session};
}

// The trimmed phone number becomes the user name when the reply names none.
QCoro::Task<AppAuthResult> AppAuthApi::loginWithSms(QString code, QString phone) {
    co_return co_await _postForSession(u"/api/app/login/sms"_s, app_auth_body::loginWithSms(code, phone),
                                       tr(u"登录失败"_s), phone.trimmed());
}

QCoro::Task<SmsSendResult> AppAuthApi::sendSmsCode(QString phone, QString purpose, QString ticket) {
    const QString path = u"/api/app/sms/send"_s;
    // Only the purpose "change_phone" sends the token; for the others the request goes out without
    // it even when somebody is signed in.
    const QString token = purpose == u"change_phone"_s ? currentToken() : QString();
    const Outcome out = co_await attempt(
        exchange("POST", buildAppApiUri(path), app_auth_body::sendSmsCode(phone, purpose, ticket), token), path);
    if (!out.exchanged()) co_return SmsSendResult{trf(u"获取验证码失败: {0}"_s, {out.failure}), 0};
    // Read before success is judged, because a refusal can tell a waiting time too. "resend_s"
    // wins over "retry_after": with 60 and 30 the result is 60. Without either it stays 0.
    qint64 waitS = 0;
    if (out.object) {
        if (model_json::present(*out.object, u"resend_s"_s)) waitS = appIntegerRule(*out.object, u"resend_s"_s);
        else if (model_json::present(*out.object, u"retry_after"_s)) waitS = appIntegerRule(*out.object, u"retry_after"_s);
    }
    if (out.succeeded()) co_return SmsSendResult{QString(), waitS};
    co_return SmsSendResult{out.message(tr(u"获取验证码失败"_s)), waitS};
}

QCoro::Task<PhoneCheckResult> AppAuthApi::checkPhoneRegistered(QString phone) {
    const QString path = u"/api/app/account/check"_s;
    const QString noToken;
    // Only asks: Qt may send it again on a new connection.
    const Outcome out = co_await attempt(exchange("POST", buildAppApiUri(path),
                                                  app_auth_body::checkPhoneRegistered(phone), noToken,
                                                  CloudHttp::Resend::allowed),
                                         path);
    if (!out.exchanged())
        co_return PhoneCheckResult{trf(u"网络不通，请稍后再试: {0}"_s, {out.failure}), std::nullopt, false};
    // A 404 is answered as registered, without an error. It has to be tested before the last
    // return, which would turn it into a failure with no answer.
    if (out.status() == 404) co_return PhoneCheckResult{QString(), true, false};
    if (out.succeeded())
        co_return PhoneCheckResult{QString(), model_json::isTrue(*out.object, u"registered"_s),
                                   model_json::isTrue(*out.object, u"share_invited"_s)};
    // No value for `registered` means not known, which callers must keep apart from false, a
    // number without an account.
    co_return PhoneCheckResult{out.message(tr(u"查询失败，请稍后再试"_s)), std::nullopt, false};
}

QCoro::Task<AppRegisterTicket> AppAuthApi::verifyDeviceForRegister(QString devicePassword, QString uid) {
    const QString path = u"/api/app/register/verify-device"_s;
    const QString noToken;
    const Outcome out = co_await attempt(exchange("POST", buildAppRegisterVerifyDeviceUri(),
                                                  app_auth_body::verifyDeviceForRegister(devicePassword, uid), noToken),
                                         path);
    AppRegisterTicket ticket;
    if (!out.exchanged()) {
        ticket.message = trf(u"设备验证失败: {0}"_s, {out.failure});
        co_return ticket;
    }
    if (!out.succeeded()) {
        ticket.message = out.message(tr(u"设备号或设备密码不正确"_s));
        co_return ticket;
    }
    // Set only from here on; the two early returns leave `ok` false, the ticket empty and the seat
    // counts at 0.
    ticket.ok = true;
    ticket.message = u"ok"_s;
    ticket.registerTicket = model_json::text(*out.object, u"register_ticket"_s).value_or(QString());
    ticket.seatsUsed = appIntegerRule(*out.object, u"seats_used"_s);
    ticket.seatsTotal = appIntegerRule(*out.object, u"seats_total"_s);
    ticket.needNewDevicePassword = model_json::isTrue(*out.object, u"need_new_device_password"_s);
    co_return ticket;
}

QCoro::Task<ShareTicketResult> AppAuthApi::verifyShareForRegister(QString phone) {
    const QString path = u"/api/app/register/verify-share"_s;
    const QString noToken;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppApiUri(path), app_auth_body::verifyShareForRegister(phone), noToken), path);
    if (!out.exchanged()) co_return ShareTicketResult{trf(u"网络错误：{0}"_s, {out.failure}), std::nullopt};
    // Success needs a ticket that is not empty. A reply that succeeds without one falls through to
    // the failure below, where the substitute text would read HTTP 200.
    if (out.succeeded()) {
        const QString ticket = model_json::text(*out.object, u"register_ticket"_s).value_or(QString());
        if (!ticket.isEmpty()) co_return ShareTicketResult{QString(), ticket};
    }
    co_return ShareTicketResult{out.message(trf(u"验证失败 HTTP {0}"_s, {out.status()})), std::nullopt};
}

// `ticket` is the register ticket obtained beforehand from verifyDeviceForRegister or
// verifyShareForRegister. A successful registration also signs the new account in.
QCoro::Task<AppAuthResult> AppAuthApi::registerAccount(QString displayName, QString newDevicePassword,
                                                       QString password, QString phone, QString smsCode,
                                                       QString ticket) {
    const QString path = u"/api/app/user/register"_s;
    const QString noToken;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppRegisterUri(),
                 app_auth_body::registerAccount(displayName, newDevicePassword, password, phone, smsCode, ticket),
                 noToken),
        path);
    if (!out.exchanged()) co_return AppAuthResult{false, trf(u"注册请求失败: {0}"_s, {out.failure}), std::nullopt};
    if (!out.succeeded()) co_return AppAuthResult{false, out.message(tr(u"注册失败"_s)), std::nullopt};
    const AppUserSession session = _sessionFromResponse(*out.object, phone.trimmed());
    try {
        saveSession(session);
    } catch (const AppException &e) {
        co_return AppAuthResult{false, trf(u"注册请求失败: {0}"_s, {e.message()}), std::nullopt};
    }
    co_return AppAuthResult{true, tr(u"注册成功"_s), session};
}

// A successful reset is a sign-in as well: the session in the reply is stored and replaces the
// current one.
QCoro::Task<AppAuthResult> AppAuthApi::resetPasswordWithSms(QString code, QString newPassword, QString phone) {
    co_return co_await _postForSession(u"/api/app/password/reset-sms"_s,
                                       app_auth_body::resetPasswordWithSms(code, newPassword, phone),
                                       tr(u"重设密码失败"_s), phone.trimmed());
}

// ---- account changes while signed in ----

QCoro::Task<AppAuthResult> AppAuthApi::changePassword(QString currentPassword, QString newPassword) {
    if (!signedIn()) co_return AppAuthResult{false, tr(u"当前未登录"_s), std::nullopt};
    const QString path = u"/api/app/user/change-password"_s;
    const Outcome out = co_await attempt(exchange("POST", buildAppChangePasswordUri(),
                                                  app_auth_body::changePassword(currentPassword, newPassword),
                                                  currentToken()),
                                         path);
    if (!out.exchanged()) co_return AppAuthResult{false, trf(u"修改密码失败: {0}"_s, {out.failure}), std::nullopt};
    if (!out.succeeded()) co_return AppAuthResult{false, out.message(tr(u"修改密码失败"_s)), std::nullopt};
    // Nothing is stored here: the token and the other entries stay as they are, and the result
    // carries the session current after the wait.
    co_return AppAuthResult{true, tr(u"密码修改成功"_s), current()};
}

// Success means that the cloud took the new number. Updating the session here comes second and
// does not alter the answer.
QCoro::Task<QString> AppAuthApi::changePhone(QString newPhone, QString password, QString smsCode) {
    if (!signedIn()) co_return tr(u"当前未登录"_s);
    const AppUserSession askedFor = *current();
    const QString path = u"/api/app/user/change-phone"_s;
    const Outcome out = co_await attempt(exchange("POST", buildAppUserChangePhoneUri(),
                                                  app_auth_body::changePhone(newPhone, password, smsCode),
                                                  askedFor.userToken()),
                                         path);
    if (!out.exchanged()) co_return trf(u"更换手机号失败: {0}"_s, {out.failure});
    if (!out.succeeded()) co_return out.message(tr(u"更换手机号失败"_s));
    // Read again after the wait: the user may have signed out or into another account, whose
    // session must not receive this phone number.
    const auto &now = current();
    if (now && now->isSameSignIn(askedFor)) {
        try {
            // The phone number takes the place of the user name. The name in the reply is
            // preferred, the typed number is the substitute.
            saveSession(now->copyWith(model_json::text(*out.object, u"username"_s).value_or(newPhone)));
        } catch (const AppException &e) {
            // The cloud has the new number; the next sign-in brings it.
            appPrint(u"[AUTH] new phone not stored: "_s + e.message());
        }
    }
    co_return QString();
}

// Works like changePhone: the sign-in is compared after the wait, and a failure to store the name
// is only logged, so the answer is still success.
QCoro::Task<QString> AppAuthApi::changeDisplayName(QString name) {
    if (!signedIn()) co_return tr(u"当前未登录"_s);
    const AppUserSession askedFor = *current();
    const QString path = u"/api/app/user/display-name"_s;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppUserDisplayNameUri(), app_auth_body::changeDisplayName(name), askedFor.userToken()),
        path);
    if (!out.exchanged()) co_return trf(u"修改用户名失败: {0}"_s, {out.failure});
    if (!out.succeeded()) co_return out.message(tr(u"修改用户名失败"_s));
    const auto &now = current();
    if (now && now->isSameSignIn(askedFor)) {
        try {
            saveSession(now->copyWith(std::nullopt, model_json::text(*out.object, u"display_name"_s).value_or(name)));
        } catch (const AppException &e) {
            appPrint(u"[AUTH] new display name not stored: "_s + e.message());
        }
    }
    co_return QString();
}

QCoro::Task<AppAuthResult> AppAuthApi::deleteAccount(QString password) {
    if (!signedIn()) co_return AppAuthResult{false, tr(u"当前未登录"_s), std::nullopt};
    const QString path = u"/api/app/user/delete-account"_s;
    const Outcome out = co_await attempt(
        exchange("POST", buildAppDeleteAccountUri(), app_auth_body::deleteAccount(password), currentToken()), path);
    if (!out.exchanged()) co_return AppAuthResult{false, trf(u"注销失败: {0}"_s, {out.failure}), std::nullopt};
    if (!out.succeeded()) co_return AppAuthResult{false, out.message(tr(u"注销失败"_s)), std::nullopt};
    // No session is returned, yet the current one is left untouched until clearSession runs.
    co_return AppAuthResult{true, tr(u"账号已注销"_s), std::nullopt};
}

// Deletes the client because the QPointer does not own it; deleting a null pointer does nothing,
// so this may run before any exchange. The sign-out count and the stored entries are kept.
void AppAuthApi::resetForTests() {
    currentSession().reset();
    delete clientHolder().data();
    clientHolder().clear();
}

// ---- phone numbers ----

QString normalizeAppPhone(const QString &text) {
    QString s = text.trimmed();
    // Separators go first, since the prefix and length tests below count characters: "+86
    // 138-1234-5678" becomes "+8613812345678" and then "13812345678".
    s.remove(QRegularExpression(u"[ \\-()]"_s));
    // After "+86" the rest is left for the pattern to judge. A bare "86" is dropped only from 13
    // characters, two for the prefix and eleven for the number, so a shorter text that merely
    // starts with 86 stays whole.
    if (s.startsWith(u"+86"_s)) s = s.mid(3);
    else if (s.startsWith(u"86"_s) && s.size() == 13) s = s.mid(2);
    // Anchored at both ends, so the whole text must be the number: a 1, a digit from 3 to 9 and
    // nine more digits. A text starting with 12 gives the empty result. \z, unlike $, does not
    // allow a final line break.
    static const QRegularExpression mobile(u"\\A1[3-9][0-9]{9}\\z"_s);
    return mobile.match(s).hasMatch() ? s : QString();
}
