#pragma once

#include "cloud/app_user_session.h"
#include "cloud/cloud_http.h"
#include "cloud/sentry_state.h"
#include "core/ordered_json.h"
#include "models/device_member.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

// The verdict on the stored token.
enum class AppTokenProbe { valid, invalid, unknown };

// Outcome of the operations that sign in or change the account.
struct AppAuthResult {
    bool ok = false;
    QString message;  // what the user is told; "ok" on a plain success
    std::optional<AppUserSession> session;
};

struct SmsSendResult {
    QString error;   // empty when the code was sent
    qint64 waitS = 0;  // seconds before a new code may be asked for
};

struct PhoneCheckResult {
    QString error;                   // empty on an answer
    std::optional<bool> registered;  // none when no answer was obtained
    bool shareInvited = false;       // a device has been shared to this number
};

class AppRegisterTicket {
public:
    bool ok = false;
    QString message;
    QString registerTicket;
    qint64 seatsUsed = 0;   // accounts already bound to the device
    qint64 seatsTotal = 0;  // accounts the device admits
    // The new account will be the device's first binder and must set a new
    // device password (sent with the registration).
    bool needNewDevicePassword = false;
};

struct ShareTicketResult {
    QString message;  // empty on success
    std::optional<QString> ticket;
};

// ---- bound devices and device administration ----

// A notice the cloud wants shown on a device card.
struct DeviceNotice {
    static constexpr qsizetype kMaxNotices = 3;
    static constexpr qsizetype kMaxTextLength = 80;  // UTF-16 code units

    QString text{};   // 1 to 80 characters
    QString level{};  // "info", "warn" or "error"
    QString when{};   // the device state in which the card shows it: "online", "offline" or "any"

    // At most three notices, from the objects of a JSON array whose text is
    // not blank; anything that is not an array gives none.
    static QList<DeviceNotice> listFromJson(const OrderedJson &value);

    friend bool operator==(const DeviceNotice &, const DeviceNotice &) = default;
};

// One device of the account's bound-device list, with what the cloud knows
// of it.
struct AppDeviceBuildSnapshot {
    QString uid{};  // trimmed, upper case; never empty in a fetched list
    QList<DeviceNotice> notices{};
    std::optional<SentryState> sentry{};
    bool sigNum = false;   // the cloud asks the app to show the signal value
    bool isOwner = true;   // only an explicit false says the device is merely shared
    QString ownerMasked{};
    std::optional<DeviceMember> member{};
    // Versions and the vehicle as the cloud writes them; none for blank or
    // "unknown" in any letter case.
    std::optional<QString> mcuVersion{};
    std::optional<QString> mcuBuildTime{};
    std::optional<QString> pyVersion{};
    std::optional<QString> pyBuildTime{};
    bool online = false;
    bool simBlocked = false;
    QString simBlockMessage{};
    QString wifiPolicy = QStringLiteral("off");  // "ap", "share" or "off"
    std::optional<QDateTime> serviceExpiresAt{};  // local time
    std::optional<QString> vehicleModel{};

    // One element of the reply's "devices". Never raises: a plan record that
    // cannot be read is left out (and logged).
    static AppDeviceBuildSnapshot fromJson(const OrderedJson &device);
};

struct DevicePasswordInfo {
    bool isOwner = false;
    QString ownerMasked{};
    // Shown to the user and nowhere else: never printed, never kept.
    QString password{};
};

struct DeviceShareEntry {
    qint64 at = 0;         // when the share was made, Unix seconds
    qint64 expiresAt = 0;  // when it ends, Unix seconds
    bool invited = false;  // the number had no account and was invited
    QString phone{};
};

struct DeviceSharesInfo {
    static constexpr qint64 kDefaultMaxShares = 2;

    bool isOwner = false;
    qint64 maxShares = kDefaultMaxShares;
    QString ownerMasked{};
    QList<DeviceShareEntry> shares{};
};

struct ShareDeviceResult {
    bool invited = false;
    QString message{};  // empty on success
    bool ok = false;
};

// The bodies of the account requests, keys in the order they are written.
// Values are texts; optional keys are left out rather than sent empty.
namespace app_auth_body {
OrderedJson login(const QString &username, const QString &password);
OrderedJson loginWithSms(const QString &code, const QString &phone);
OrderedJson sendSmsCode(const QString &phone, const QString &purpose, const QString &ticket);
OrderedJson checkPhoneRegistered(const QString &phone);
OrderedJson verifyDeviceForRegister(const QString &devicePassword, const QString &uid);
OrderedJson verifyShareForRegister(const QString &phone);
OrderedJson registerAccount(const QString &displayName, const QString &newDevicePassword, const QString &password,
                            const QString &phone, const QString &smsCode, const QString &ticket);
OrderedJson resetPasswordWithSms(const QString &code, const QString &newPassword, const QString &phone);
OrderedJson changePassword(const QString &currentPassword, const QString &newPassword);
OrderedJson changePhone(const QString &newPhone, const QString &password, const QString &smsCode);
OrderedJson changeDisplayName(const QString &name);
OrderedJson deleteAccount(const QString &password);
OrderedJson bindDevice(const QString &devicePassword, const QString &uid, const QString &newDevicePassword);
OrderedJson unbindDevice(const QString &uid);
OrderedJson changeDevicePassword(const QString &newPassword, const QString &oldPassword, const QString &uid);
OrderedJson shareDevice(const QString &uid, const QString &phone);
OrderedJson uploadDeviceNames(const QMap<QString, QString> &names);
}  // namespace app_auth_body

// The one signed-in account of the process: its session, how the session is
// stored and restored, and every account call to the cloud. Account calls
// use a client of their own and their own reply rule (status 200, a JSON
// object, "code" the number 0); they never raise a failed exchange to their
// caller but return it as their failure result. Main thread only.
class AppAuthApi final {
public:
    AppAuthApi() = delete;

    static constexpr const char *kTokenKey = "app.auth.token";
    static constexpr const char *kUsernameKey = "app.auth.username";
    static constexpr const char *kDisplayNameKey = "app.auth.display_name";
    static constexpr const char *kRoleKey = "app.auth.role";
    static constexpr const char *kBoundUidsKey = "app.auth.bound_uids";
    static constexpr const char *kMembershipKey = "app.auth.membership";
    // Whole exchange, from sending to the complete reply, on the app clock.
    static constexpr qint64 kRequestTimeoutMs = 15'000;

    // The signed-in session, or none. Replaced as a whole, never changed in
    // place.
    static const std::optional<AppUserSession> &current();
    // A session with a non-empty token is current.
    static bool signedIn();
    // How many times clearSession has run in this process. What was started
    // for a sign-in compares it with the count of its start: a change means
    // that sign-in has ended, even when another one is current by now.
    static quint64 signOuts();
    // Makes `session` current without storing it. Its token is masked in
    // every log line from now on.
    static void setCurrent(std::optional<AppUserSession> session);

    // The token is kept through SecretStore, the other entries in the
    // preferences. Raises PrefsError or SecretStoreError when an entry
    // cannot be written; `current` is set only once all are written.
    static void saveSession(const AppUserSession &session);
    // The stored session, also made current; none (and none current) when
    // the token or the user name is missing. Makes no request.
    static std::optional<AppUserSession> restoreSession();
    // Removes the stored entries and the stored token; none is current
    // afterwards, even when removing failed (which is logged).
    static void clearSession();

    static QCoro::Task<AppTokenProbe> probeToken();
    // The fresh plan, stored into the session it was asked for while that
    // sign-in is still current; none on any failure, or when another sign-in
    // (or none) has become current meanwhile.
    static QCoro::Task<std::optional<AppMembership>> refreshProfile();

    static QCoro::Task<AppAuthResult> login(QString username, QString password);
    static QCoro::Task<AppAuthResult> loginWithSms(QString code, QString phone);
    static QCoro::Task<SmsSendResult> sendSmsCode(QString phone, QString purpose, QString ticket = {});
    static QCoro::Task<PhoneCheckResult> checkPhoneRegistered(QString phone);
    static QCoro::Task<AppRegisterTicket> verifyDeviceForRegister(QString devicePassword, QString uid);
    static QCoro::Task<ShareTicketResult> verifyShareForRegister(QString phone);
    // `register` is a reserved word in C++.
    static QCoro::Task<AppAuthResult> registerAccount(QString displayName, QString newDevicePassword, QString password,
                                                      QString phone, QString smsCode, QString ticket);
    static QCoro::Task<AppAuthResult> resetPasswordWithSms(QString code, QString newPassword, QString phone);
    static QCoro::Task<AppAuthResult> changePassword(QString currentPassword, QString newPassword);
    // Empty on success, else the failure text. The new user name is stored
    // only while the same sign-in is current.
    static QCoro::Task<QString> changePhone(QString newPhone, QString password, QString smsCode);
    // As changePhone, for the display name.
    static QCoro::Task<QString> changeDisplayName(QString name);
    // The stored session stays; the caller signs out afterwards.
    static QCoro::Task<AppAuthResult> deleteAccount(QString password);

    // ---- bound devices and device administration ----
    // None of these raises a failed exchange; each answers its own
    // not-signed-in result without a request. Bound numbers are stored only
    // while the sign-in they were asked for is still current.

    // What bindDevice answers when the cloud wants a new device password
    // before it binds: U+0000 then "need_new_device_password". Compare the
    // whole text.
    static const QString &bindSentinel();

    // The account's bound devices in the cloud's order (possibly none of
    // them), or none when the list could not be had.
    static QCoro::Task<std::optional<QList<AppDeviceBuildSnapshot>>> fetchDeviceBuildSnapshotsOrNull();
    // Stores the snapshots' numbers as the session's bound numbers when they
    // differ from it as a set; whether they did (and were stored).
    static bool applyServerBoundUids(const QList<AppDeviceBuildSnapshot> &snapshots);
    // Fetches the list and applies it; false when nothing changed or the list
    // could not be had.
    static QCoro::Task<bool> refreshBoundUidsFromServer();

    // Empty on success, bindSentinel(), or the failure text. The device
    // password goes out upper-cased as the activation code.
    static QCoro::Task<QString> bindDevice(QString devicePassword, QString uid, QString newDevicePassword = {});
    // Empty on success, else the failure text.
    static QCoro::Task<QString> unbindDevice(QString uid);
    static QCoro::Task<std::optional<DevicePasswordInfo>> fetchDevicePassword(QString uid);
    // Empty on success, else the failure text.
    static QCoro::Task<QString> changeDevicePassword(QString newPassword, QString oldPassword, QString uid);
    static QCoro::Task<std::optional<DeviceSharesInfo>> fetchDeviceShares(QString uid);
    // Adds a share of the device for `phone`, or revokes it.
    static QCoro::Task<ShareDeviceResult> shareDevice(QString uid, QString phone, bool revoke = false);
    // The user's custom names, device number to name; whether the cloud took
    // them. An empty map sends nothing and gives false.
    static QCoro::Task<bool> uploadDeviceNames(QMap<QString, QString> names);

    // ---- shared steps ----

    // The reply body as a JSON object, or none (not JSON, or not an object).
    static std::optional<OrderedJson> _decodeJson(const QByteArray &body);
    // Status 200, a reply object, and its "code" a number whose integer value
    // is 0.
    static bool _replySucceeded(int status, const std::optional<OrderedJson> &reply);
    // The reply's "message" as text when present and not null, else
    // `fallback`.
    static QString _replyMessage(const std::optional<OrderedJson> &reply, const QString &fallback);
    static AppUserSession _sessionFromResponse(const OrderedJson &reply, const QString &fallbackUsername);
    // POSTs an unauthorised sign-in request and, on success, stores and
    // returns the session of the reply.
    static QCoro::Task<AppAuthResult> _postForSession(QString path, OrderedJson body, QString failureText,
                                                      QString fallbackUsername);

    // Signed out, no client, as in a fresh process (the stored session stays).
    static void resetForTests();

    // One exchange on the account client, within the 15 s limit. `token`
    // non-empty adds the authorisation header; a body adds the JSON content
    // type. Raises CloudTransportError / CloudTimeoutError like
    // CloudHttp::send, whose rule `resend` follows: a POST reaches the cloud
    // at most once unless it only reads. The other signed-in cloud services
    // send through it too.
    static QCoro::Task<CloudReply> exchange(QByteArray method, QUrl url, std::optional<OrderedJson> body,
                                            QString token,
                                            CloudHttp::Resend resend = CloudHttp::Resend::byMethod);

private:
    static QNetworkAccessManager *client();
};

// The typed number as an 11-digit mainland mobile number ("+86", a leading
// "86" on 13 characters, blanks, hyphens and parentheses dropped), or the
// empty text when it is none.
QString normalizeAppPhone(const QString &text);
