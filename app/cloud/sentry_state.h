#pragma once

#include "core/ordered_json.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// The Sentry clip state of one device for the signed-in account, as the cloud
// reports it (in the bound-device list and in the replies of Sentry calls).
// Immutable: a change is a copy made by `copyWith`.
struct SentryState {
    static constexpr qint64 kMaxNewCount = 9999;

    // The list that holds the new clips: "cloud" (the cloud space) or
    // "sentry" (the device's Sentry recordings).
    QString tab = QStringLiteral("sentry");
    qint64 newCount = 0;  // 0..9999
    // Clip keys marked new: non-empty, no repeats, in the order the cloud
    // gave them. A set: the order does not count for equality.
    QStringList newKeys;
    QString cardText;        // the line the device card shows
    bool notifyOa = true;    // alerts also go out through the WeChat official account
    bool notifyApp = true;   // the application shows blinking hints for new clips
    bool wxBound = false;    // the account is linked to a WeChat user

    // None when `value` is not an object. Never raises: a value of the wrong
    // kind gives that field's empty reading.
    static std::optional<SentryState> fromJson(const OrderedJson &value);

    // `tab` and the three switches are always kept.
    SentryState copyWith(std::optional<qint64> newCount = std::nullopt,
                         std::optional<QStringList> newKeys = std::nullopt,
                         std::optional<QString> cardText = std::nullopt) const;

    friend bool operator==(const SentryState &a, const SentryState &b);
};

size_t qHash(const SentryState &state, size_t seed = 0) noexcept;

// A request to open a device's Sentry clips, waiting for the home screen.
// Immutable.
struct SentryOpenTarget {
    QString uid{};  // the device number, upper case
    QString key{};  // the clip to highlight; empty: open the list only
    QString tab{};  // "cloud" or "sentry"

    // "SentryOpenTarget(<uid> <key> <tab>)", for log lines.
    QString toString() const;

    friend bool operator==(const SentryOpenTarget &, const SentryOpenTarget &) = default;
};
