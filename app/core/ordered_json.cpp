/*
 * Reads, holds and writes JSON while keeping object members in their stored order. Text handed to
 * parse goes through a recursive-descent Parser that walks one pointer over the UTF-8 bytes and
 * stops at its first error; the QString form encodes to UTF-8 first and then takes the same path.
 * Values live in one variant, and the accessors test which kind it holds and give a fallback, an
 * empty container or a shared null when it is another. toJson runs the recursive writer, which
 * emits members as stored, without spaces. The last two functions convert to and from Qt's JSON
 * types, element by element.
 */
#include "core/ordered_json.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringEncoder>

#include <charconv>
#include <cmath>
#include <cstring>

namespace {
// One null lives for the whole program, so at() and value() can return a reference even when there
// is nothing to refer to.
const OrderedJson &nullValue() {
    static const OrderedJson n;
    return n;
}

// Lookups search linearly: objects are small in practice. Building an object
// from a list of members hashes the keys instead, so parsing a hostile text
// with many keys stays linear.
template <typename Members>
auto findMember(Members &members, const QString &key) -> decltype(members.data()) {
    // The pointer leads into the vector itself, const or not as the container is, and is good only
    // until members are added or removed.
    for (auto &m : members) {
        if (m.first == key) return &m;
    }
    return nullptr;
}

// ---- writing ---------------------------------------------------------------

void appendUtf8(QByteArray &out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC shows the split: the top four bits give E2, the middle six 82 and the last six
        // AC.
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Walks UTF-16 units, not characters. The short escapes in the switch use continue to go straight
// to the next unit, so only units without a short form reach the tests below it.
void writeString(QByteArray &out, const QString &s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s.at(i).unicode();
        switch (c) {
        case u'"': out += "\\\""; continue;
        case u'\\': out += "\\\\"; continue;
        case u'\b': out += "\\b"; continue;
        case u'\f': out += "\\f"; continue;
        case u'\n': out += "\\n"; continue;
        case u'\r': out += "\\r"; continue;
        case u'\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(c, s.at(i + 1).unicode()));
            // The low half was written together with the high one; without this step it would come
            // round again as a lone surrogate and add a U+FFFD.
            ++i;
        } else if (QChar::isSurrogate(c)) {
            // Not representable in UTF-8, and our own parser refuses a lone
            // surrogate escape: write what a lenient decoder would show.
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    out += '"';
}

void writeDouble(QByteArray &out, double d) {
    // JSON has no notation for infinity or NaN, so such a double reads back as a null and not as a
    // number.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[32];
    // Without a format argument to_chars gives the shortest text that reads back as the same
    // double, independent of the locale. That is at most 24 characters, so the buffer suffices.
    // 1.0 comes out as "1" and gets ".0" below, while 1e+30 already shows its kind.
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    const QByteArray text(buf, res.ptr - buf);
    out += text;
    // "1" would read back as an integer.
    if (!text.contains('.') && !text.contains('e')) out += ".0";
}

// Recurses once per nesting level. No depth limit applies here, so a value built in code deeper
// than kMaxDepth gives text that parse refuses.
void write(QByteArray &out, const OrderedJson &v) {
    switch (v.type()) {
    case OrderedJson::Type::Null: out += "null"; break;
    case OrderedJson::Type::Bool: out += v.toBool() ? "true" : "false"; break;
    case OrderedJson::Type::Integer: out += QByteArray::number(v.toInteger()); break;
    case OrderedJson::Type::Double: writeDouble(out, v.toDouble()); break;
    case OrderedJson::Type::String: writeString(out, v.toString()); break;
    case OrderedJson::Type::Array: {
        out += '[';
        bool first = true;
        for (const OrderedJson &e : v.toArray()) {
            if (!first) out += ',';
            first = false;
            write(out, e);
        }
        out += ']';
        break;
    }
    case OrderedJson::Type::Object: {
        out += '{';
        bool first = true;
        for (const auto &[key, value] : v.toObject()) {
            if (!first) out += ',';
            first = false;
            writeString(out, key);
            out += ':';
            write(out, value);
        }
        out += '}';
        break;
    }
    }
}

// ---- parsing ---------------------------------------------------------------

class Parser {
public:
    // Keeps bare pointers into the caller's bytes, which must outlive the parser. The end is
    // exclusive and no terminating zero is relied on.
    Parser(const char *begin, const char *end) : _begin(begin), _p(begin), _end(end) {}

    std::optional<OrderedJson> parseDocument() {
        skipWs();
        std::optional<OrderedJson> v = parseValue(0);
        if (!v) return std::nullopt;
        skipWs();
        // Exactly one value may fill the text: for "1 2" the number ends at offset 1, the space is
        // skipped, and this fails at offset 2.
        if (_p != _end) return fail("unexpected text after the value");
        return v;
    }

    QString error() const { return _error; }

private:
    const char *_begin;
    const char *_p;
    const char *_end;
    QString _error;

    // Keeps the first message only. The offset counts bytes from the start and is taken from _p at
    // the time of the call, so a caller that wants to point at an earlier spot moves _p back
    // first. The nullopt result converts to whichever optional the caller returns.
    std::nullopt_t fail(const char *what) {
        if (_error.isEmpty()) _error = QStringLiteral("%1 at offset %2").arg(QLatin1String(what)).arg(_p - _begin);
        return std::nullopt;
    }

    bool atEnd() const { return _p == _end; }
    // The zero at the end matches none of the characters callers compare with. A real zero byte in
    // the text looks the same, which is why the error paths ask atEnd() separately.
    char peek() const { return atEnd() ? '\0' : *_p; }

    void skipWs() {
        while (!atEnd() && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r')) ++_p;
    }

    // Moves _p only on a full match, so a misspelt word is reported at its first letter. What
    // follows the word is left to the caller: "truex" passes here and fails on the x.
    bool literal(const char *word) {
        const qsizetype len = qsizetype(std::strlen(word));
        if (_end - _p < len || std::memcmp(_p, word, size_t(len)) != 0) return false;
        _p += len;
        return true;
    }

    // Expects leading white space to be skipped already. The depth is the number of arrays and
    // objects open around this value; each container adds one, so 512 nested brackets pass and the
    // 513th is refused.
    std::optional<OrderedJson> parseValue(int depth) {
        if (atEnd()) return fail("unexpected end of text");
        switch (*_p) {
        case '{': return parseObject(depth + 1);
        case '[': return parseArray(depth + 1);
        case '"': {
            std::optional<QString> s = parseString();
            if (!s) return std::nullopt;
            return OrderedJson(*s);
        }
        case 't':
            if (literal("true")) return OrderedJson(true);
            break;
        case 'f':
            if (literal("false")) return OrderedJson(false);
            break;
        case 'n':
            if (literal("null")) return OrderedJson();
            break;
        default:
            if (*_p == '-' || (*_p >= '0' && *_p <= '9')) return parseNumber();
            break;
        }
        return fail("unexpected character");
    }

    std::optional<OrderedJson> parseArray(int depth) {
        if (depth > OrderedJson::kMaxDepth) return fail("nesting too deep");
        ++_p;  // '['
        OrderedJson::Array items;
        skipWs();
        // The empty array is settled before the loop, so inside it each comma must be followed by
        // a value: "[1,]" fails at offset 3, on the bracket.
        if (peek() == ']') {
            ++_p;
            return OrderedJson(std::move(items));
        }
        for (;;) {
            skipWs();
            std::optional<OrderedJson> v = parseValue(depth);
            if (!v) return std::nullopt;
            items.push_back(std::move(*v));
            skipWs();
            if (peek() == ',') {
                ++_p;
                continue;
            }
            if (peek() == ']') {
                ++_p;
                return OrderedJson(std::move(items));
            }
            return fail(atEnd() ? "unexpected end of text" : "expected ',' or ']'");
        }
    }

    std::optional<OrderedJson> parseObject(int depth) {
        if (depth > OrderedJson::kMaxDepth) return fail("nesting too deep");
        ++_p;  // '{'
        OrderedJson::Object members;
        skipWs();
        if (peek() == '}') {
            ++_p;
            return OrderedJson(std::move(members));
        }
        for (;;) {
            skipWs();
            // Also refuses a trailing comma, since after a comma only a quoted name will do:
            // {"a":1,} fails at offset 7.
            if (peek() != '"') return fail(atEnd() ? "unexpected end of text" : "expected a member name");
            std::optional<QString> key = parseString();
            if (!key) return std::nullopt;
            skipWs();
            if (peek() != ':') return fail(atEnd() ? "unexpected end of text" : "expected ':'");
            ++_p;
            skipWs();
            std::optional<OrderedJson> v = parseValue(depth);
            if (!v) return std::nullopt;
            members.emplace_back(std::move(*key), std::move(*v));
            skipWs();
            if (peek() == ',') {
                ++_p;
                continue;
            }
            if (peek() == '}') {
                ++_p;
                // A repeated name keeps its first place and its last value.
                return OrderedJson(std::move(members));
            }
            return fail(atEnd() ? "unexpected end of text" : "expected ',' or '}'");
        }
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::optional<char32_t> parseHex4() {
        // The length is checked before the four bytes are read. _p moves only after all four prove
        // to be hex digits, so a bad digit is reported at the start of the group.
        if (_end - _p < 4) return fail("incomplete \\u escape");
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(_p[i]);
            if (d < 0) return fail("bad \\u escape");
            v = (v << 4) | char32_t(d);
        }
        _p += 4;
        return v;
    }

    // Length of the valid UTF-8 sequence at _p (lead byte >= 0x80), or 0.
    int utf8SequenceLength() const {
        // Plain char may be signed, which would make bytes from 0x80 up negative and break the
        // range tests. The caller must make sure at least one byte is left.
        const auto *s = reinterpret_cast<const unsigned char *>(_p);
        const qsizetype avail = _end - _p;
        const unsigned char b0 = s[0];
        int len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only spell characters below 0x80 in two bytes.
        // Stray continuation bytes and leads above F4 end in the final else.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;       // overlong
            else if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;       // overlong
            else if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            return 0;
        }
        // Must come before the later bytes are read, as a sequence may be cut off by the end of
        // the text. The second byte has its own range: ED A0 80, which would be U+D800, fails
        // because A0 is above 9F.
        if (avail < len) return 0;
        if (s[1] < lo || s[1] > hi) return 0;
        for (int i = 2; i < len; ++i) {
            if ((s[i] & 0xC0) != 0x80) return 0;
        }
        return len;
    }

    // Called with _p on the opening quote. Escapes, plain runs and checked multi-byte sequences
    // are collected as UTF-8 and converted once at the closing quote; as each piece is valid by
    // then, the conversion has nothing to replace.
    std::optional<QString> parseString() {
        ++_p;  // opening quote
        QByteArray utf8;
        for (;;) {
            if (atEnd()) return fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                ++_p;
                return QString::fromUtf8(utf8);
            }
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                ++_p;
                if (atEnd()) return fail("unterminated string");
                // Steps past the escape letter, so that parseHex4 finds _p on the first digit. The
                // default branch steps back again to report the offending letter itself.
                const char e = *_p++;
                switch (e) {
                case '"': utf8 += '"'; break;
                case '\\': utf8 += '\\'; break;
                case '/': utf8 += '/'; break;
                case 'b': utf8 += '\b'; break;
                case 'f': utf8 += '\f'; break;
                case 'n': utf8 += '\n'; break;
                case 'r': utf8 += '\r'; break;
                case 't': utf8 += '\t'; break;
                case 'u': {
                    std::optional<char32_t> cp = parseHex4();
                    if (!cp) return std::nullopt;
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail("lone low surrogate");
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u') return fail("lone high surrogate");
                        _p += 2;
                        std::optional<char32_t> low = parseHex4();
                        if (!low) return std::nullopt;
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone high surrogate");
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    appendUtf8(utf8, *cp);
                    break;
                }
                default:
                    --_p;
                    return fail("bad escape");
                }
                continue;
            }
            if (c < 0x80) {
                // Plain characters go in as one run.
                const char *run = _p;
                while (!atEnd()) {
                    const unsigned char r = static_cast<unsigned char>(*_p);
                    // Stops at the bytes the outer loop treats specially. The first byte has
                    // already passed these tests, so the run is never empty and the outer loop
                    // always advances.
                    if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
                    ++_p;
                }
                utf8.append(run, _p - run);
                continue;
            }
            const int len = utf8SequenceLength();
            if (len == 0) return fail("invalid UTF-8");
            utf8.append(_p, len);
            _p += len;
        }
    }

    // Checks the JSON grammar by hand and leaves only the conversion to from_chars, whose own
    // grammar is wider than JSON's. The conversion does not depend on the locale.
    std::optional<OrderedJson> parseNumber() {
        const char *start = _p;
        const auto digits = [this] {
            const char *from = _p;
            while (!atEnd() && *_p >= '0' && *_p <= '9') ++_p;
            return _p - from;
        };
        if (peek() == '-') ++_p;
        const char *intStart = _p;
        const auto intLen = digits();
        if (intLen == 0) return fail("bad number");
        // A zero may stand only alone before the fraction or exponent: "0" and "0.5" pass, "012"
        // is reported at offset 1, just after the zero.
        if (intLen > 1 && *intStart == '0') {
            _p = intStart + 1;
            return fail("leading zero in number");
        }
        bool integral = true;
        const char *fracStart = nullptr;
        qsizetype fracLen = 0;
        if (peek() == '.') {
            ++_p;
            integral = false;
            fracStart = _p;
            fracLen = digits();
            if (fracLen == 0) return fail("bad number");
        }
        // Decimal exponent of the leading significant digit, saturated: tells
        // an overflow from an underflow when the conversion is out of range.
        qint64 magnitude = 0;
        if (peek() == 'e' || peek() == 'E') {
            ++_p;
            integral = false;
            bool negative = false;
            if (peek() == '+' || peek() == '-') negative = *_p++ == '-';
            const char *expStart = _p;
            if (digits() == 0) return fail("bad number");
            // The digits were checked above; this reads them again for their value. Stopping once
            // 100000 is reached keeps an exponent of any length from overflowing: the result stays
            // below one million in size.
            for (const char *d = expStart; d < _p && qAbs(magnitude) < 100000; ++d)
                magnitude = magnitude * 10 + (negative ? -(*d - '0') : (*d - '0'));
        }
        if (integral) {
            // Covers the full signed range. 9223372036854775808 is one too large, so it falls
            // through and becomes a double. "-0" becomes the integer 0, while "-0.0" remains a
            // double with its sign.
            qint64 n = 0;
            const auto res = std::from_chars(start, _p, n);
            if (res.ec == std::errc() && res.ptr == _p) return OrderedJson(n);
            // Too large for 64 bits: it stays a number, as a double.
        }
        double d = 0;
        const auto res = std::from_chars(start, _p, d);
        if (res.ec == std::errc() && res.ptr == _p) return OrderedJson(d);
        if (res.ec != std::errc::result_out_of_range) return fail("bad number");
        // Only numbers outside the range of a double get here, and the exponent is now corrected
        // by the place of the first non-zero digit. "1e400" gives 400 + 1 = 401, an overflow;
        // "0.001e-400" gives -400 - 2 = -402, an underflow.
        const char *sig = intStart;
        while (sig < intStart + intLen && *sig == '0') ++sig;
        if (sig < intStart + intLen) {
            magnitude += (intStart + intLen) - sig;
        } else {
            qsizetype zeros = 0;
            while (zeros < fracLen && fracStart[zeros] == '0') ++zeros;
            magnitude -= zeros;
        }
        if (magnitude > 0) {
            // The whole number is at fault, so the error points at its start and not behind it.
            _p = start;
            return fail("number out of range");
        }
        // Too small for a double is not an error: it becomes zero and keeps its sign, so "-1e-400"
        // reads as -0.0.
        return OrderedJson(*start == '-' ? -0.0 : 0.0);
    }
};
}  // namespace

// The hash maps each key to its position in the new list. Members a:1, b:2, a:3 become a:3, b:2,
// because the second a only overwrites the value at position 0.
OrderedJson::OrderedJson(Object value) {
    Object unique;
    unique.reserve(value.size());
    QHash<QString, size_t> index;
    for (auto &m : value) {
        const auto it = index.constFind(m.first);
        if (it != index.constEnd()) {
            unique[*it].second = std::move(m.second);
        } else {
            // Must come before the push: it needs the key before it is moved away, and the size
            // while it still equals the new member's position.
            index.insert(m.first, unique.size());
            unique.push_back(std::move(m));
        }
    }
    _value = std::move(unique);
}

// No other kind is read as a truth value: the integer 1 gives the fallback.
bool OrderedJson::toBool(bool fallback) const {
    if (const bool *b = std::get_if<bool>(&_value)) return *b;
    return fallback;
}

qint64 OrderedJson::toInteger(qint64 fallback) const {
    if (const qint64 *n = std::get_if<qint64>(&_value)) return *n;
    if (const double *d = std::get_if<double>(&_value)) {
        // NaN has to be caught first. It fails both comparisons below and would reach the cast,
        // which is undefined for it and for values outside 64 bits.
        if (std::isnan(*d)) return fallback;
        // 2^63 is exact as a double; anything at or beyond it saturates.
        if (*d >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
        if (*d <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
        return qint64(*d);
    }
    return fallback;
}

double OrderedJson::toDouble(double fallback) const {
    if (const double *d = std::get_if<double>(&_value)) return *d;
    // Integers beyond 2^53 in size may be rounded here.
    if (const qint64 *n = std::get_if<qint64>(&_value)) return double(*n);
    return fallback;
}

QString OrderedJson::toString(const QString &fallback) const {
    if (const QString *s = std::get_if<QString>(&_value)) return *s;
    return fallback;
}

// The shared empty array lets callers loop over the result without testing the kind first.
// Otherwise the reference leads into this value and lasts only as long as its content stays
// unchanged; toObject works the same way.
const OrderedJson::Array &OrderedJson::toArray() const {
    static const Array empty;
    if (const Array *a = std::get_if<Array>(&_value)) return *a;
    return empty;
}

const OrderedJson::Object &OrderedJson::toObject() const {
    static const Object empty;
    if (const Object *o = std::get_if<Object>(&_value)) return *o;
    return empty;
}

qsizetype OrderedJson::size() const {
    if (const Array *a = std::get_if<Array>(&_value)) return qsizetype(a->size());
    if (const Object *o = std::get_if<Object>(&_value)) return qsizetype(o->size());
    return 0;
}

void OrderedJson::append(OrderedJson value) {
    // Only null turns into an array. On a bool, number, string or object the call does nothing and
    // reports nothing.
    if (isNull()) _value = Array{};
    if (Array *a = std::get_if<Array>(&_value)) a->push_back(std::move(value));
}

const OrderedJson &OrderedJson::at(qsizetype index) const {
    const Array &a = toArray();
    // The negative test must precede the cast, which would turn -1 into a huge unsigned index.
    if (index < 0 || size_t(index) >= a.size()) return nullValue();
    return a[size_t(index)];
}

void OrderedJson::insert(const QString &key, OrderedJson value) {
    if (isNull()) _value = Object{};
    Object *o = std::get_if<Object>(&_value);
    if (!o) return;
    // Each insert searches all members, so adding many one by one takes quadratic time; the
    // constructor taking a whole Object avoids that.
    if (Member *m = findMember(*o, key)) {
        m->second = std::move(value);
    } else {
        o->emplace_back(key, std::move(value));
    }
}

bool OrderedJson::remove(const QString &key) {
    Object *o = std::get_if<Object>(&_value);
    if (!o) return false;
    Member *m = findMember(*o, key);
    if (!m) return false;
    // The distance from the start of the vector turns the pointer into an index. Later members
    // move up one place and keep their order, so pointers obtained from find before this are no
    // longer good.
    o->erase(o->begin() + (m - o->data()));
    return true;
}

// Tells an absent key (nullptr) from one that is present with a null value; value() gives a null
// for both. On anything but an object it finds nothing.
const OrderedJson *OrderedJson::find(const QString &key) const {
    const Object *o = std::get_if<Object>(&_value);
    if (!o) return nullptr;
    const Member *m = findMember(*o, key);
    return m ? &m->second : nullptr;
}

const OrderedJson &OrderedJson::value(const QString &key) const {
    const OrderedJson *v = find(key);
    return v ? *v : nullValue();
}

QStringList OrderedJson::keys() const {
    QStringList out;
    for (const auto &m : toObject()) out << m.first;
    return out;
}

QByteArray OrderedJson::toJson() const {
    QByteArray out;
    write(out, *this);
    return out;
}

std::optional<OrderedJson> OrderedJson::parse(const QByteArray &utf8, QString *error) {
    Parser parser(utf8.constData(), utf8.constData() + utf8.size());
    std::optional<OrderedJson> v = parser.parseDocument();
    // On success the caller's error string is left as it was.
    if (!v && error) *error = parser.error();
    return v;
}

std::optional<OrderedJson> OrderedJson::parse(const QString &text, QString *error) {
    // A lone surrogate in the text itself would otherwise slip through the
    // conversion as U+FFFD.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    // Naming the type QByteArray matters: encode() returns a deferred result and the encoding runs
    // on this conversion. hasError() is meaningful only after it.
    const QByteArray utf8 = encoder.encode(text);
    if (encoder.hasError()) {
        if (error) *error = QStringLiteral("lone surrogate in text");
        return std::nullopt;
    }
    // Offsets in error messages count UTF-8 bytes, so after non-ASCII characters they differ from
    // positions in the given text.
    return parse(utf8, error);
}

OrderedJson OrderedJson::fromQJsonValue(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool: return OrderedJson(value.toBool());
    case QJsonValue::Double:
        // Qt keeps integers apart internally; only the variant shows it.
        if (value.toVariant().typeId() == QMetaType::LongLong) return OrderedJson(value.toInteger());
        return OrderedJson(value.toDouble());
    case QJsonValue::String: return OrderedJson(value.toString());
    case QJsonValue::Array: {
        Array items;
        const QJsonArray a = value.toArray();
        items.reserve(size_t(a.size()));
        for (const QJsonValue &e : a) items.push_back(fromQJsonValue(e));
        return OrderedJson(std::move(items));
    }
    case QJsonValue::Object: {
        Object members;
        const QJsonObject obj = value.toObject();
        members.reserve(size_t(obj.size()));
        // Recurses for nested values, as the array case does, with no depth limit of its own.
        for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), fromQJsonValue(it.value()));
        return OrderedJson(std::move(members));
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    return OrderedJson();
}

QJsonValue OrderedJson::toQJsonValue() const {
    switch (type()) {
    case Type::Null: return QJsonValue(QJsonValue::Null);
    case Type::Bool: return QJsonValue(toBool());
    case Type::Integer: return QJsonValue(toInteger());
    case Type::Double: return QJsonValue(toDouble());
    case Type::String: return QJsonValue(toString());
    case Type::Array: {
        QJsonArray a;
        for (const OrderedJson &e : toArray()) a.append(e.toQJsonValue());
        return a;
    }
    case Type::Object: {
        QJsonObject o;
        // QJsonObject sorts its keys, so the member order is lost here. A trip through Qt and back
        // may therefore compare unequal to the original.
        for (const auto &[key, value] : toObject()) o.insert(key, value.toQJsonValue());
        return o;
    }
    }
    return QJsonValue(QJsonValue::Null);
}
