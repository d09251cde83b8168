#pragma once

#include "core/ordered_json.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>

// Readers shared by the value types that are built from cloud replies and
// device messages. Such JSON is written by several firmware and server
// versions, so every reader states what a missing key, a null and a value of
// the wrong kind give.
namespace model_json {

// The value under `key`, or nullptr when the key is absent or holds null: the
// cloud writes null for "not known" as often as it leaves a key out.
inline const OrderedJson *present(const OrderedJson &object, const QString &key) {
    const OrderedJson *v = object.find(key);
    return v && !v->isNull() ? v : nullptr;
}

// At most 120 characters of the value's JSON, for error texts: a hostile
// reply must not turn into a megabyte of log.
inline QString excerpt(const OrderedJson &value) {
    QString json = QString::fromUtf8(value.toJson());
    if (json.size() > 120) json = json.left(120) + QStringLiteral("...");
    return json;
}

// A text as it is; any other value as its compact JSON ("12", "1.5", "true").
inline QString textForm(const OrderedJson &value) {
    if (value.isString()) return value.toString();
    return QString::fromUtf8(value.toJson());
}

inline std::optional<QString> text(const OrderedJson &object, const QString &key) {
    const OrderedJson *v = present(object, key);
    if (!v) return std::nullopt;
    return textForm(*v);
}

// True only for the JSON value true: 1, "true" and the like are not flags.
inline bool isTrue(const OrderedJson &object, const QString &key) {
    const OrderedJson *v = present(object, key);
    return v && v->isBool() && v->toBool();
}

// A number as an integer (a fraction is cut off, far-out values saturate);
// none when absent. Any other kind raises `Error`, naming `record` and the key.
template <class Error>
std::optional<qint64> integer(const OrderedJson &object, const QString &key, const QString &record) {
    const OrderedJson *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->isNumber())
        throw Error(QStringLiteral("%1 field \"%2\" is not a number: %3")
                        .arg(record, key, excerpt(*v)));
    return v->toInteger();
}

// As `integer`, for fields that are real numbers.
template <class Error>
std::optional<double> real(const OrderedJson &object, const QString &key, const QString &record) {
    const OrderedJson *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->isNumber())
        throw Error(QStringLiteral("%1 field \"%2\" is not a number: %3")
                        .arg(record, key, excerpt(*v)));
    return v->toDouble();
}

// Records are read from objects only; anything else is a broken reply.
template <class Error>
void requireObject(const OrderedJson &value, const QString &record) {
    if (!value.isObject())
        throw Error(QStringLiteral("%1 is not a JSON object: %2").arg(record, excerpt(value)));
}

// Two optional moments are the same when both are none, or both are the same
// instant in the same kind of zone (QDateTime's == ignores the zone kind,
// which a round trip through JSON does not).
inline bool sameMoment(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->isValid() != b->isValid()) return false;
    if (!a->isValid()) return true;
    return a->toMSecsSinceEpoch() == b->toMSecsSinceEpoch() && a->timeSpec() == b->timeSpec();
}

}  // namespace model_json
