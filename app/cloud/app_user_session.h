#pragma once

#include "core/ordered_json.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// The account's service plan. Immutable.
class AppMembership {
public:
    QString level;
    QString name;
    qint64 expireAt = 0;
    bool expired = false;
    qint64 daysLeft = 0;
    bool allowLive = false;
    bool allowDownload = false;
    qint64 quotaBytes = 0;
    qint64 retentionDays = 0;
    qint64 usedBytes = 0;

    // The plan assumed wherever none is known: level "unknown", live and
    // downloads allowed, quota -1.
    static const AppMembership &defaults();

    // Any JSON value: a non-object gives the defaults; an object that lacks
    // keys gives level "free", nothing allowed and quota 0.
    static AppMembership fromJson(const OrderedJson &value);
    // The ten keys in their fixed order, as the stored session keeps them.
    OrderedJson toJson() const;

    friend bool operator==(const AppMembership &, const AppMembership &) = default;
};

// The signed-in session. Immutable: a change is a copy made by `copyWith`.
class AppUserSession {
public:
    AppUserSession(QString userToken, QString username, QString displayName, QString role, QStringList boundUids,
                   AppMembership membership);

    QString userToken() const { return _userToken; }
    QString username() const { return _username; }
    QString displayName() const { return _displayName; }
    QString role() const { return _role; }
    QStringList boundUids() const { return _boundUids; }
    const AppMembership &membership() const { return _membership; }

    // Identifies one sign-in within this process: a new number for every
    // session that is built from a sign-in reply or from the stored session,
    // kept by every copy. Results of requests that were started for one
    // sign-in are applied only while that sign-in is still current.
    quint64 signInId() const { return _signInId; }
    bool isSameSignIn(const AppUserSession &other) const { return _signInId == other._signInId; }

    // The token and the role are always kept.
    AppUserSession copyWith(std::optional<QString> username = std::nullopt,
                            std::optional<QString> displayName = std::nullopt,
                            std::optional<QStringList> boundUids = std::nullopt,
                            std::optional<AppMembership> membership = std::nullopt) const;

    // The content only; two sign-ins with equal content are equal.
    friend bool operator==(const AppUserSession &a, const AppUserSession &b);

private:
    QString _userToken;
    QString _username;
    QString _displayName;
    QString _role;
    QStringList _boundUids;
    AppMembership _membership;
    quint64 _signInId = 0;
};

// The integer rule of cloud replies: a number gives its integer part (cut
// toward zero, clamped to 64 bits); any other value its text parsed as a
// decimal integer; 0 when that fails, for null and when the key is absent.
qint64 appIntegerRule(const OrderedJson &object, const QString &key);
