/*
 * Pins down a JSON value type that keeps object keys in the order they were given and keeps whole
 * numbers apart from doubles. The writing tests compare the exact bytes from toJson; the reading
 * tests feed text to parse, which returns an empty optional and fills an error text when it
 * refuses. Round trips join the two, so what the writer does, such as ending 1.0 in ".0", has to
 * match how the parser picks a kind. The last tests cover exchange with Qt's JSON classes and the
 * fallback results of the accessors.
 */
#include "core/ordered_json.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace {

// Decodes explicitly from UTF-8, so the four bytes F0 9F 98 80 become one surrogate pair, that is
// two QChars.
QString s(const char *utf8) { return QString::fromUtf8(utf8); }

// The explicit length keeps embedded NUL bytes; building the array from a bare pointer would stop
// at the first one.
QByteArray bytes(const char *data, size_t len) { return QByteArray(data, qsizetype(len)); }

std::string show(const QByteArray &b) { return b.toStdString(); }

// ---- writing -----------------------------------------------------------------

struct WriteCase {
    const char *name;
    OrderedJson value;
    QByteArray expected;
};

TEST(OrderedJsonWrite, EachKindInCompactForm) {
    const double inf = std::numeric_limits<double>::infinity();
    // 2^63 is one more than the largest qint64, so it is stored as a double and written with ".0".
    // That suffix keeps whole doubles from being read back as integers. NaN and the infinities
    // have no JSON spelling and become null.
    const std::vector<WriteCase> cases = {
        {"null", OrderedJson(), "null"},
        {"true", OrderedJson(true), "true"},
        {"false", OrderedJson(false), "false"},
        {"zero", OrderedJson(0), "0"},
        {"negative", OrderedJson(-42), "-42"},
        {"int64 max", OrderedJson(std::numeric_limits<qint64>::max()), "9223372036854775807"},
        {"int64 min", OrderedJson(std::numeric_limits<qint64>::min()), "-9223372036854775808"},
        {"uint64 beyond int64 becomes a double", OrderedJson(quint64(1) << 63), "9223372036854775808.0"},
        {"double with fraction", OrderedJson(1.5), "1.5"},
        {"whole double keeps a fraction", OrderedJson(1.0), "1.0"},
        {"negative zero", OrderedJson(-0.0), "-0.0"},
        {"shortest form of 0.1", OrderedJson(0.1), "0.1"},
        {"large double", OrderedJson(1e100), "1e+100"},
        {"smallest subnormal", OrderedJson(5e-324), "5e-324"},
        {"NaN", OrderedJson(std::nan("")), "null"},
        {"infinity", OrderedJson(inf), "null"},
        {"minus infinity", OrderedJson(-inf), "null"},
        {"text", OrderedJson("abc"), "\"abc\""},
        {"empty array", OrderedJson::array(), "[]"},
        {"empty object", OrderedJson::object(), "{}"},
        {"nested", OrderedJson(OrderedJson::Array{1, OrderedJson::Array{}, OrderedJson(OrderedJson::Object{{"k", nullptr}})}),
         "[1,[],{\"k\":null}]"},
    };
    for (const WriteCase &c : cases) EXPECT_EQ(show(c.value.toJson()), show(c.expected)) << c.name;
}

TEST(OrderedJsonWrite, EscapesTexts) {
    // Half a surrogate pair has no UTF-8 form. The writer puts U+FFFD (EF BF BD) in its place and
    // carries on, so the "x" after it survives.
    QString lone;
    lone.append(QChar(0xD800));
    lone.append(QLatin1Char('x'));
    QString loneLow;
    loneLow.append(QChar(0xDC00));
    const std::vector<std::pair<QString, QByteArray>> cases = {
        {s("say \"hi\""), "\"say \\\"hi\\\"\""},
        {s("back\\slash"), "\"back\\\\slash\""},
        {s("a/b"), "\"a/b\""},
        {s("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\""},
        {QString(QChar(0x01)) + QChar(0x1F) + QChar(0x00), "\"\\u0001\\u001f\\u0000\""},
        {QString(QChar(0x7F)), "\"\x7f\""},
        {s("中文 é"), "\"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9\""},
        {s("\xF0\x9F\x98\x80"), "\"\xf0\x9f\x98\x80\""},
        {lone, "\"\xef\xbf\xbdx\""},
        {loneLow, "\"\xef\xbf\xbd\""},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(show(OrderedJson(text).toJson()), show(expected)) << text.toStdString();
        // Whatever is written must be readable again.
        EXPECT_TRUE(OrderedJson::parse(OrderedJson(text).toJson()).has_value()) << text.toStdString();
    }
    // Keys are escaped like values.
    EXPECT_EQ(show(OrderedJson(OrderedJson::Object{{s("a\"b\n"), 1}}).toJson()), "{\"a\\\"b\\n\":1}");
}

// ---- key order -----------------------------------------------------------------

TEST(OrderedJsonObject, KeepsInsertionOrderThroughInsertReplaceRemoveAndParse) {
    // A default-constructed value is null; the first insert turns it into an object.
    OrderedJson o;
    o.insert("zeta", 1);
    o.insert("alpha", 2);
    o.insert("mid", 3);
    EXPECT_EQ(o.keys(), QStringList({"zeta", "alpha", "mid"}));
    EXPECT_EQ(show(o.toJson()), R"({"zeta":1,"alpha":2,"mid":3})");

    o.insert("alpha", "two");  // replaced in place
    EXPECT_EQ(show(o.toJson()), R"({"zeta":1,"alpha":"two","mid":3})");
    EXPECT_EQ(o.value("alpha").toString(), "two");
    EXPECT_TRUE(o.contains("mid"));
    // value() gives null for a missing key, just as for a key that holds null. find() tells the
    // two apart, since it returns a null pointer only when the key is missing.
    EXPECT_TRUE(o.value("absent").isNull());
    EXPECT_EQ(o.find("absent"), nullptr);

    EXPECT_TRUE(o.remove("zeta"));
    EXPECT_FALSE(o.remove("zeta"));
    o.insert("zeta", true);  // comes back at the end
    EXPECT_EQ(show(o.toJson()), R"({"alpha":"two","mid":3,"zeta":true})");

    // Parsing keeps the text's order at every level, unlike QJsonObject.
    const QByteArray text = R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":null},"0":false})";
    const std::optional<OrderedJson> parsed = OrderedJson::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(show(parsed->toJson()), show(text));
    EXPECT_EQ(parsed->keys(), QStringList({"b", "a", "0"}));
    // QJsonObject sorts its keys, so Qt writes "0", "a", "b" here. The check shows that this text
    // really depends on order being kept.
    EXPECT_NE(QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact), text);
}

TEST(OrderedJsonObject, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    const std::optional<OrderedJson> parsed = OrderedJson::parse(QByteArray(R"({"a":1,"b":2,"a":3})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(show(parsed->toJson()), R"({"a":3,"b":2})");

    // Building from a list follows the same rule as parsing: "a" takes the first place, "b" the
    // second, and the later "a" only replaces the value 1 with 3.
    const OrderedJson built(OrderedJson::Object{{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_EQ(built, *parsed);
}

TEST(OrderedJsonObject, EqualityIncludesOrderAndKind) {
    const OrderedJson ab(OrderedJson::Object{{"a", 1}, {"b", 2}});
    const OrderedJson ba(OrderedJson::Object{{"b", 2}, {"a", 1}});
    EXPECT_NE(ab, ba);
    EXPECT_EQ(ab, OrderedJson(OrderedJson::Object{{"a", 1}, {"b", 2}}));
    // Equal numbers of different kinds are still different values, because they are written
    // differently, as 1 and 1.0.
    EXPECT_NE(OrderedJson(1), OrderedJson(1.0));
    EXPECT_NE(OrderedJson("1"), OrderedJson(1));
    EXPECT_NE(OrderedJson(), OrderedJson(false));
}

// ---- reading -------------------------------------------------------------------

TEST(OrderedJsonParse, NumbersKeepTheirKind) {
    struct Case {
        const char *text;
        OrderedJson::Type type;
        double value;  // compared bit for bit for doubles
        qint64 integer;
    };
    using T = OrderedJson::Type;
    // The spelling decides the kind: a point or an exponent makes a double, and bare digits make
    // an integer unless they leave the qint64 range. So "-0" is the integer 0 without a sign,
    // while "-0.0" keeps it. Values too small for a double become zero with their sign, and
    // "0e99999" is zero however large its exponent. Each row fills only the field for its kind.
    const std::vector<Case> cases = {
        {"0", T::Integer, 0, 0},
        {"-0", T::Integer, 0, 0},
        {"12", T::Integer, 0, 12},
        {"-7", T::Integer, 0, -7},
        {"9223372036854775807", T::Integer, 0, std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", T::Integer, 0, std::numeric_limits<qint64>::min()},
        {"9223372036854775808", T::Double, 9223372036854775808.0, 0},
        {"-9223372036854775809", T::Double, -9223372036854775808.0, 0},
        {"1.0", T::Double, 1.0, 0},
        {"-0.0", T::Double, -0.0, 0},
        {"1e2", T::Double, 100.0, 0},
        {"1E+2", T::Double, 100.0, 0},
        {"25e-2", T::Double, 0.25, 0},
        {"-1.5e3", T::Double, -1500.0, 0},
        {"0.1", T::Double, 0.1, 0},
        {"5e-324", T::Double, 5e-324, 0},
        {"1e-400", T::Double, 0.0, 0},
        {"-1e-400", T::Double, -0.0, 0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         T::Double, 0.0, 0},
        {"0e99999", T::Double, 0.0, 0},
    };
    for (const Case &c : cases) {
        const std::optional<OrderedJson> v = OrderedJson::parse(QByteArray(c.text));
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->type(), c.type) << c.text;
        if (c.type == T::Integer) {
            EXPECT_EQ(v->toInteger(), c.integer) << c.text;
        } else {
            // Comparing with == would accept 0.0 for -0.0; the bit patterns differ in the sign.
            EXPECT_EQ(std::bit_cast<quint64>(v->toDouble()), std::bit_cast<quint64>(c.value)) << c.text;
        }
    }
}

TEST(OrderedJsonParse, AcceptsWhitespaceEscapesAndScalarDocuments) {
    const std::vector<std::pair<QByteArray, OrderedJson>> cases = {
        {" \t\r\n[ 1 , { \"a\" : true } ]\n ", OrderedJson(OrderedJson::Array{1, OrderedJson(OrderedJson::Object{{"a", true}})})},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", OrderedJson(s("\"\\/\b\f\n\r\t"))},
        {"\"\\u00e9\\u00E9\\u4e2d\"", OrderedJson(s("éé中"))},
        {"\"\\ud83d\\ude00\"", OrderedJson(s("\xF0\x9F\x98\x80"))},
        {"\"\\u0000\"", OrderedJson(QString(QChar(0)))},
        {"\"\xe4\xb8\xad\xf0\x9f\x98\x80\"", OrderedJson(s("中\xF0\x9F\x98\x80"))},
        {"\"\x7f\"", OrderedJson(QString(QChar(0x7F)))},
        {"null", OrderedJson()},
        {"false", OrderedJson(false)},
        {"\"\"", OrderedJson(QString())},
        {"{}", OrderedJson::object()},
        {"[]", OrderedJson::array()},
    };
    for (const auto &[text, expected] : cases) {
        const std::optional<OrderedJson> v = OrderedJson::parse(text);
        ASSERT_TRUE(v) << show(text);
        EXPECT_EQ(*v, expected) << show(text);
    }
}

TEST(OrderedJsonParse, RejectsMalformedInput) {
    // Besides broken grammar, the list holds input that a lenient reader would let through. C0 AF
    // is a two-byte form of "/", ED A0 80 encodes the surrogate U+D800, and F4 90 80 80 would be
    // 0x110000, one past the last code point. A number beyond the double range is refused,
    // although one too small becomes zero. A NUL after the value counts as further text, so the
    // parser has to go by length.
    const std::vector<std::pair<const char *, QByteArray>> cases = {
        {"empty", ""},
        {"only blanks", "  \n"},
        {"truncated literal", "nul"},
        {"literal with capital", "True"},
        {"literal followed by letters", "nullx"},
        {"trailing comma in array", "[1,]"},
        {"leading comma in array", "[,1]"},
        {"missing comma", "[1 2]"},
        {"unclosed array", "[1"},
        {"trailing comma in object", "{\"a\":1,}"},
        {"unquoted name", "{a:1}"},
        {"single-quoted name", "{'a':1}"},
        {"missing colon", "{\"a\" 1}"},
        {"number as name", "{1:1}"},
        {"unclosed object", "{\"a\":1"},
        {"leading zero", "01"},
        {"negative leading zero", "-01"},
        {"lone minus", "-"},
        {"bare point", "1."},
        {"point first", ".5"},
        {"plus sign", "+1"},
        {"empty exponent", "1e"},
        {"signed empty exponent", "1e+"},
        {"hexadecimal", "0x10"},
        {"NaN", "NaN"},
        {"Infinity", "-Infinity"},
        {"overflowing double", "1e400"},
        {"overflowing double, digits only",
         "1" + QByteArray(400, '0') + ".0"},
        {"unterminated string", "\"abc"},
        {"unknown escape", "\"\\x41\""},
        {"escaped apostrophe", "\"\\'\""},
        {"short unicode escape", "\"\\u12\""},
        {"non-hex unicode escape", "\"\\u12g4\""},
        {"lone high surrogate", "\"\\uD800\""},
        {"lone low surrogate", "\"\\uDC00\""},
        {"high surrogate then letter", "\"\\uD800\\u0041\""},
        {"high surrogate then text", "\"\\uD800abcdef\""},
        {"two high surrogates", "\"\\uD800\\uD800\""},
        {"raw tab in string", "\"a\tb\""},
        {"raw newline in string", "\"a\nb\""},
        {"raw control character", "\"\x01\""},
        {"NUL in string", bytes("\"a\0b\"", 5)},
        {"NUL after value", bytes("[1]\0", 4)},
        {"two values", "1 2"},
        {"garbage after array", "[] x"},
        {"two objects", "{}{}"},
        {"truncated UTF-8", "\"\xc3\""},
        {"overlong UTF-8", "\"\xc0\xaf\""},
        {"overlong three-byte UTF-8", "\"\xe0\x80\xaf\""},
        {"UTF-8 surrogate", "\"\xed\xa0\x80\""},
        {"UTF-8 beyond U+10FFFF", "\"\xf4\x90\x80\x80\""},
        {"stray continuation byte", "\"\x80\""},
        {"byte order mark", "\xef\xbb\xbf{}"},
        {"non-ASCII outside string", "[\xc3\xa9]"},
        {"comment", "[1] // no"},
    };
    for (const auto &[name, text] : cases) {
        // Declared inside the loop, so that a message left by an earlier case can't satisfy the
        // check for this one.
        QString error;
        EXPECT_FALSE(OrderedJson::parse(text, &error).has_value()) << name;
        EXPECT_FALSE(error.isEmpty()) << name;
    }
}

TEST(OrderedJsonParse, TextOverloadRejectsLoneSurrogatesAndReadsTheRest) {
    // A plain conversion to UTF-8 would replace the lone half and hide it from the parser, so this
    // overload must refuse such text itself. The writer is more lenient and substitutes U+FFFD.
    QString lone = s("\"a");
    lone.append(QChar(0xDBFF));
    lone.append(QLatin1Char('"'));
    EXPECT_FALSE(OrderedJson::parse(lone).has_value());

    const std::optional<OrderedJson> v = OrderedJson::parse(s(R"({"名":"值 \u00e9"})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value(s("名")).toString(), s("值 é"));
}

TEST(OrderedJsonParse, NestingIsLimited) {
    // For example, depth 3 with brackets and nothing inside gives [[[]]].
    const auto nested = [](int depth, char open, char close, const QByteArray &inner) {
        return QByteArray(depth, open) + inner + QByteArray(depth, close);
    };
    // The limit is inclusive: exactly max open levels are accepted and one more is refused.
    const int max = OrderedJson::kMaxDepth;
    EXPECT_TRUE(OrderedJson::parse(nested(max, '[', ']', "")));
    EXPECT_FALSE(OrderedJson::parse(nested(max + 1, '[', ']', "")));

    QByteArray objects;
    for (int i = 0; i < max; ++i) objects += "{\"k\":";
    objects += "1" + QByteArray(max, '}');
    EXPECT_TRUE(OrderedJson::parse(objects));
    // Arrays and objects share one depth count. Neither kind exceeds the limit here on its own,
    // but max objects inside one array make max + 1 levels.
    EXPECT_FALSE(OrderedJson::parse("[" + objects + "]"));

    // Hostile depth fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(OrderedJson::parse(QByteArray(1'000'000, '[')));
    // 200,000 repeats open 400,000 levels of alternating kind, so a limit kept in only one of the
    // two paths would not hold. The text is never closed and can't be valid; what matters is that
    // parse returns.
    QByteArray mixed;
    for (int i = 0; i < 200'000; ++i) mixed += "{\"a\":[";
    EXPECT_FALSE(OrderedJson::parse(mixed));
}

TEST(OrderedJsonParse, ManyKeysStayFast) {
    // A wide object whose keys repeat: each repeat replaces the value in its
    // first place. Merging repeats by search would make this test crawl.
    QByteArray text = "{";
    // The keys k0 to k24999 each occur twice, first with i and then with i + 25,000, so k0 ends up
    // as 25,000. A linear search per key would cost about 600 million comparisons.
    for (int i = 0; i < 50'000; ++i) text += "\"k" + QByteArray::number(i % 25'000) + "\":" + QByteArray::number(i) + ",";
    // The loop leaves a comma behind, which needs another member after it. This key brings the
    // count to 25,001.
    text += "\"end\":0}";
    const std::optional<OrderedJson> v = OrderedJson::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 25'001);
    EXPECT_EQ(v->keys().first(), "k0");
    EXPECT_EQ(v->value("k0").toInteger(), 25'000);
}

// ---- round trips -----------------------------------------------------------------

TEST(OrderedJsonRoundTrip, ValuesComeBackEqual) {
    // Gathers values that are easily damaged on the way: both ends of the qint64 range, which a
    // double can't hold exactly at the top, the whole double 3.0, the smallest normal double,
    // negative zero and an empty key. "z" stands before "a", so sorting would break the equality
    // as well.
    OrderedJson doc(OrderedJson::Object{
        {"z", OrderedJson(OrderedJson::Array{1, -1.25, "x\"\\\n\x01 中", true, nullptr})},
        {"a", OrderedJson(OrderedJson::Object{{"max", std::numeric_limits<qint64>::max()},
                                                {"min", std::numeric_limits<qint64>::min()},
                                                {"whole", 3.0},
                                                {"tiny", 2.2250738585072014e-308},
                                                {"neg0", -0.0}})},
        {"", OrderedJson::object()},
    });
    const std::optional<OrderedJson> back = OrderedJson::parse(doc.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
    // 0.0 == -0.0 holds for doubles, so the sign is asked for directly.
    EXPECT_TRUE(std::signbit(back->value("a").value("neg0").toDouble()));

    // Doubles come back bit for bit from their shortest form.
    std::mt19937_64 rng(20261214);
    // The fixed seed gives the same 20,000 values on every run, so a failure can be repeated.
    for (int i = 0; i < 20000; ++i) {
        double d;
        do {
            // Random bits taken as a double reach very small and very large exponents alike. NaN
            // and infinities are drawn again, since they are written as null and could not come
            // back.
            d = std::bit_cast<double>(rng());
        } while (!std::isfinite(d));
        const std::optional<OrderedJson> v = OrderedJson::parse(OrderedJson(d).toJson());
        // The kind is checked too: a large whole double must be written with a point or an
        // exponent, as in 1e+100, or it would be read as an integer or not fit one.
        ASSERT_TRUE(v && v->isDouble()) << show(OrderedJson(d).toJson());
        ASSERT_EQ(std::bit_cast<quint64>(v->toDouble()), std::bit_cast<quint64>(d)) << show(OrderedJson(d).toJson());
    }
}

TEST(OrderedJsonRoundTrip, QJsonValueInterop) {
    const QByteArray text = R"({"i":7,"big":9007199254740993,"d":1.5,"s":"t","b":false,"n":null,"a":[1,{"x":"y"}]})";
    const QJsonDocument qt = QJsonDocument::fromJson(text);
    ASSERT_TRUE(qt.isObject());
    const OrderedJson o = OrderedJson::fromQJsonValue(qt.object());
    EXPECT_TRUE(o.value("i").isInteger());
    EXPECT_EQ(o.value("big").toInteger(), 9007199254740993LL);  // beyond a double's exact range
    EXPECT_TRUE(o.value("d").isDouble());
    EXPECT_EQ(o.value("s").toString(), "t");
    EXPECT_TRUE(o.value("b").isBool());
    EXPECT_TRUE(o.value("n").isNull());
    EXPECT_EQ(o.value("a").at(1).value("x").toString(), "y");
    // The array has two elements; an index past the end gives null instead of failing.
    EXPECT_TRUE(o.value("a").at(5).isNull());

    EXPECT_EQ(o.toQJsonValue(), QJsonValue(qt.object()));
    // The parsed value keeps the order of the text and the Qt object sorts its keys, but order is
    // lost in the conversion to QJsonValue, so the two compare equal.
    EXPECT_EQ(OrderedJson::parse(text)->toQJsonValue(), QJsonValue(qt.object()));
    // Undefined has no JSON counterpart and turns into null.
    EXPECT_TRUE(OrderedJson::fromQJsonValue(QJsonValue(QJsonValue::Undefined)).isNull());
    EXPECT_EQ(OrderedJson(qint64(1) << 60).toQJsonValue().toInteger(), qint64(1) << 60);
}

TEST(OrderedJsonAccess, ConversionsBetweenKinds) {
    // Doubles are cut towards zero, so -2.7 gives -2, and those out of range stop at the nearest
    // qint64 limit. NaN has no nearest integer and gives the fallback.
    EXPECT_EQ(OrderedJson(-2.7).toInteger(), -2);
    EXPECT_EQ(OrderedJson(1e30).toInteger(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(OrderedJson(-1e30).toInteger(), std::numeric_limits<qint64>::min());
    EXPECT_EQ(OrderedJson(std::nan("")).toInteger(-5), -5);
    // Text is not searched for a number: "3" gives the fallback 9. Only numbers convert between
    // kinds, as the integer 3 does to 3.0.
    EXPECT_EQ(OrderedJson("3").toInteger(9), 9);
    EXPECT_EQ(OrderedJson(3).toDouble(), 3.0);
    EXPECT_EQ(OrderedJson(1).toBool(true), true);  // not a flag: the fallback
    EXPECT_EQ(OrderedJson(true).toString("f"), "f");
    // Asking a value of another kind for its size or members is allowed and gives 0 or an empty
    // object, so callers need no check of the kind first.
    EXPECT_EQ(OrderedJson(5).size(), 0);
    EXPECT_TRUE(OrderedJson("x").toObject().empty());
}

}  // namespace
