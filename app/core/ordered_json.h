#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A JSON value whose objects keep their keys in the order they were inserted,
// from parsing through to writing. Wire forms and stored files with a fixed
// key order go through this type rather than QJsonObject, which sorts keys.
//
// Numbers keep their kind: a literal without fraction or exponent that fits in
// 64 bits is an integer, anything else a double. Written doubles always carry
// a fraction or an exponent, so a value read back has the kind it was written
// with.
class OrderedJson {
public:
    enum class Type { Null, Bool, Integer, Double, String, Array, Object };

    using Array = std::vector<OrderedJson>;
    using Member = std::pair<QString, OrderedJson>;
    using Object = std::vector<Member>;

    // Parsing refuses input nested deeper than this (arrays and objects
    // together), so hostile input cannot exhaust the stack.
    static constexpr int kMaxDepth = 512;

    OrderedJson() = default;  // null
    OrderedJson(std::nullptr_t) {}
    OrderedJson(bool value) : _value(value) {}
    // Every integer type; an unsigned value beyond 64-bit signed range can
    // only be kept as a double.
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    OrderedJson(T value) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(qint64)) {
            if (value > quint64(std::numeric_limits<qint64>::max())) {
                _value = double(value);
                return;
            }
        }
        _value = qint64(value);
    }
    OrderedJson(double value) : _value(value) {}
    OrderedJson(const QString &value) : _value(value) {}
    OrderedJson(const char *utf8) : _value(QString::fromUtf8(utf8)) {}
    OrderedJson(Array value) : _value(std::move(value)) {}
    OrderedJson(Object value);  // a repeated key keeps its first position and its last value

    static OrderedJson array() { return OrderedJson(Array{}); }
    static OrderedJson object() { return OrderedJson(Object{}); }

    Type type() const { return Type(_value.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isDouble() const { return type() == Type::Double; }
    bool isNumber() const { return isInteger() || isDouble(); }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    // Conversions give `fallback` when the value is of another kind. A double
    // read as an integer is truncated towards zero and clamped to 64 bits
    // (NaN gives the fallback); an integer read as a double is converted.
    bool toBool(bool fallback = false) const;
    qint64 toInteger(qint64 fallback = 0) const;
    double toDouble(double fallback = 0) const;
    QString toString(const QString &fallback = {}) const;
    const Array &toArray() const;    // empty unless an array
    const Object &toObject() const;  // empty unless an object

    // Arrays and objects: number of elements or members; 0 for other kinds.
    qsizetype size() const;

    // Array access. `append` turns a null value into an array first.
    void append(OrderedJson value);
    const OrderedJson &at(qsizetype index) const;  // null when out of range

    // Object access. `insert` turns a null value into an object first; an
    // existing key keeps its position and gets the new value.
    void insert(const QString &key, OrderedJson value);
    bool remove(const QString &key);
    bool contains(const QString &key) const { return find(key) != nullptr; }
    const OrderedJson *find(const QString &key) const;
    const OrderedJson &value(const QString &key) const;  // null when absent
    const OrderedJson &operator[](const QString &key) const { return value(key); }
    QStringList keys() const;

    // Compact text, UTF-8. Non-finite doubles are written as null; a lone
    // surrogate in a text is written as U+FFFD.
    QByteArray toJson() const;

    // Strict RFC 8259 parsing of a whole text. None for anything malformed;
    // `error`, when given, then receives what was wrong and where.
    static std::optional<OrderedJson> parse(const QByteArray &utf8, QString *error = nullptr);
    static std::optional<OrderedJson> parse(const QString &text, QString *error = nullptr);

    // Interop with QJsonValue. Objects coming from Qt arrive in Qt's (sorted)
    // order; undefined becomes null; integral Qt numbers stay integers.
    static OrderedJson fromQJsonValue(const QJsonValue &value);
    QJsonValue toQJsonValue() const;

    // Same kind and same content; object members must also be in the same
    // order, since the order is part of what this type promises.
    friend bool operator==(const OrderedJson &a, const OrderedJson &b) { return a._value == b._value; }

private:
    std::variant<std::monostate, bool, qint64, double, QString, Array, Object> _value;
};
