// Every text the program shows through tr, trf or trMark needs an English and
// a Traditional row, or English readers see Chinese and Traditional readers
// get a character-by-character conversion. This reads the sources under app/
// and checks the compiled tables against them.
#include "core/l10n.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <cctype>
#include <cstring>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// ---- A small C++ tokenizer: enough to find calls and their string literals ----

struct Token {
    // Numbers and character literals produce no token at all, so a later pass sees only these
    // three kinds.
    enum Kind { identifier, literal, punct } kind;
    QByteArray text;      // identifier or punctuation
    QString value;        // a literal's decoded text
    // Set from an empty prefix, with a raw marker R dropped first, so R"(x)" counts as narrow and
    // u8"x" does not.
    bool narrow = false;  // a literal without encoding prefix: "..."
    // For a literal, the line of its opening quote, also when a raw literal runs over several
    // lines.
    int line = 0;
};

// Bytes with the high bit set count as letters, so a UTF-8 character outside a literal stays in
// one word instead of becoming several punctuation tokens.
bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c & 0x80); }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

void appendCodePoint(QByteArray &utf8, char32_t cp) { utf8 += QString::fromUcs4(&cp, 1).toUtf8(); }

// Decodes the inside of a literal (between the quotes) the way the compiler
// does: UTF-8 source text, with escapes. Narrow literals collect bytes; the
// others collect code units or code points.
QString decodeLiteral(const QByteArray &body, bool narrow, bool utf16) {
    // Decoded only at the end, because one character may be spread over several escapes:
    // "\xe8\xae\xbe" adds three bytes that together are 设.
    QByteArray bytes;  // narrow: the bytes of the literal
    QString wide;      // otherwise
    // A multi-byte character has to be decoded whole, so source bytes wait here until an escape or
    // the end of the body. Each escape flushes them before adding its own text, which keeps the
    // order.
    QByteArray run;    // plain source bytes not yet added to `wide`
    auto flushRun = [&] {
        wide += QString::fromUtf8(run);
        run.clear();
    };
    // For escapes that name a value, not a character. A narrow literal keeps the low 8 bits as a
    // byte; a u literal adds one UTF-16 unit, so half of a surrogate pair can be written alone;
    // the others turn a value above 0xFFFF into a pair.
    auto addUnit = [&](uint value) {
        if (narrow) {
            bytes += char(value & 0xFF);
        } else {
            flushRun();
            const char32_t cp = value;
            if (utf16 || value <= 0xFFFF) wide += QChar(char16_t(value));
            else wide += QString::fromUcs4(&cp, 1);
        }
    };
    auto addCodePoint = [&](char32_t cp) {
        if (narrow) {
            appendCodePoint(bytes, cp);
        } else {
            flushRun();
            wide += QString::fromUcs4(&cp, 1);
        }
    };
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char c = body.at(i);
        if (c != '\\') {
            (narrow ? bytes : run) += c;
            continue;
        }
        if (++i >= body.size()) break;
        const char e = body.at(i);
        switch (e) {
        case 'n': addUnit('\n'); break;
        case 't': addUnit('\t'); break;
        case 'r': addUnit('\r'); break;
        case 'a': addUnit('\a'); break;
        case 'b': addUnit('\b'); break;
        case 'f': addUnit('\f'); break;
        case 'v': addUnit('\v'); break;
        case '\n': break;  // a line continued
        case 'x': {
            uint value = 0;
            // A hex escape takes as many digits as follow. In \x41\101 the backslash ends the
            // first escape at 0x41, "A". The loop leaves i on the last digit, and the for
            // statement steps past it.
            while (i + 1 < body.size() && isxdigit(uchar(body.at(i + 1))))
                value = value * 16 + QByteArray(1, body.at(++i)).toUInt(nullptr, 16);
            addUnit(value);
            break;
        }
        case 'u':
        case 'U': {
            const int digits = e == 'u' ? 4 : 8;
            // The digits start after the u or U that i points at; adding their number leaves i on
            // the last one, as the for loop expects.
            addCodePoint(char32_t(body.mid(i + 1, digits).toUInt(nullptr, 16)));
            i += digits;
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                uint value = 0;
                int n = 0;
                // Steps back so that the loop below reads e again as the first digit. At most
                // three octal digits count: \101 is 1*64 + 0*8 + 1 = 65, "A".
                --i;
                while (n < 3 && i + 1 < body.size() && body.at(i + 1) >= '0' && body.at(i + 1) <= '7') {
                    value = value * 8 + uint(body.at(++i) - '0');
                    ++n;
                }
                addUnit(value);
            } else {
                addUnit(uchar(e));  // \" \' \\ \?
            }
        }
    }
    if (narrow) return QString::fromUtf8(bytes);
    flushRun();
    return wide;
}

// An empty error means the whole source was read. After an error, the tokens found before it are
// still returned, and scanSource scans them.
struct Tokenized {
    QList<Token> tokens;
    QString error;
};

// Each round looks at the byte at i, and each branch moves i forward past what it took. Comments,
// numbers and literals are tried before punctuation, since their first characters would otherwise
// pass for single punctuation tokens.
Tokenized tokenize(const QByteArray &src) {
    Tokenized out;
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = src.size();
    // Branches that jump over a span call this for the line breaks inside it; the loop itself
    // counts only those it meets between tokens.
    auto countLines = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k)
            if (src.at(k) == '\n') ++line;
    };
    while (i < n) {
        const char c = src.at(i);
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (src.mid(i, 2) == "//") {
            while (i < n && src.at(i) != '\n') ++i;
        } else if (src.mid(i, 2) == "/*") {
            const qsizetype end = src.indexOf("*/", i + 2);
            // A block comment that is never closed reaches to the end of the source and is not an
            // error.
            const qsizetype stop = end < 0 ? n : end + 2;
            countLines(i, stop);
            i = stop;
        } else if (c >= '0' && c <= '9') {
            // A number, with digit separators (1'000) and exponents.
            ++i;
            while (i < n) {
                const char d = src.at(i);
                // An apostrophe belongs to the number only when a letter or digit follows.
                // Otherwise the one in 1'000 would open a character literal and take the code
                // behind it along.
                if (isIdentChar(d) || d == '.' || (d == '\'' && i + 1 < n && isIdentChar(src.at(i + 1)))) {
                    // A sign continues the number only right after an exponent letter, as in 1e+5
                    // or 0x1p-3; in 1+2 it ends the number and becomes punctuation.
                    ++i;
                } else if ((d == '+' || d == '-') && strchr("eEpP", src.at(i - 1))) {
                    ++i;
                } else {
                    break;
                }
            }
        } else if (isIdentStart(c) || c == '"' || c == '\'') {
            // The word may be empty, when c is a quote itself; the empty entry among the prefixes
            // covers that case. A word that is no prefix becomes an identifier, and the quote
            // after it starts a literal of its own in the next round.
            const qsizetype start = i;
            while (i < n && isIdentChar(src.at(i))) ++i;
            const QByteArray word = src.mid(start, i - start);
            static const QSet<QByteArray> prefixes = {"", "u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
            if (i < n && (src.at(i) == '"' || src.at(i) == '\'') && prefixes.contains(word)) {
                const char quote = src.at(i);
                const bool raw = word.endsWith('R');
                const int startLine = line;
                QByteArray body;
                if (raw && quote == '"') {
                    const qsizetype open = src.indexOf('(', i);
                    if (open < 0) {
                        out.error = u"unterminated raw literal at line %1"_s.arg(line);
                        return out;
                    }
                    // The closing sequence repeats what stands between the quote and the
                    // parenthesis: for uR"x( it is )x", so a lone quote inside the text does not
                    // end the literal.
                    const QByteArray delimiter = ')' + src.mid(i + 1, open - i - 1) + '"';
                    const qsizetype close = src.indexOf(delimiter, open + 1);
                    if (close < 0) {
                        out.error = u"unterminated raw literal at line %1"_s.arg(line);
                        return out;
                    }
                    body = src.mid(open + 1, close - open - 1);
                    // The token keeps startLine, but the count must go on past the breaks inside
                    // the text, or all later tokens would carry too low a line.
                    countLines(i, close);
                    i = close + delimiter.size();
                } else {
                    // A backslash takes the next character with it, so \" does not close the
                    // literal and a continued line is crossed. A bare line break stops the search
                    // and leads to the error below. The step of two can pass the end, hence the
                    // test k >= n.
                    qsizetype k = i + 1;
                    while (k < n && src.at(k) != quote && src.at(k) != '\n') k += src.at(k) == '\\' ? 2 : 1;
                    if (k >= n || src.at(k) != quote) {
                        out.error = u"unterminated literal at line %1"_s.arg(line);
                        return out;
                    }
                    body = src.mid(i + 1, k - i - 1);
                    countLines(i, k);
                    i = k + 1;
                }
                // A user-defined suffix such as _s belongs to the literal.
                while (i < n && isIdentChar(src.at(i))) ++i;
                // Reading them through to the closing quote still matters: the quote in '"' would
                // otherwise open a string.
                if (quote == '\'') continue;  // character literals carry no texts
                const QByteArray prefix = raw ? word.chopped(1) : word;
                Token t{Token::literal, {}, {}, prefix.isEmpty(), startLine};
                // Raw text has no escapes to decode. A u8 literal is decoded as bytes like a
                // narrow one, although its token is not marked narrow.
                t.value = raw ? QString::fromUtf8(body) : decodeLiteral(body, prefix.isEmpty() || prefix == "u8", prefix == "u");
                out.tokens.append(t);
            } else {
                out.tokens.append({Token::identifier, word, {}, false, line});
            }
        } else {
            // Only these two are joined, because scanSource compares them as whole tokens. Split
            // in two, the arrow in p->tr( would leave ">" before tr, and the call would pass for
            // an unqualified one.
            static const QByteArray twoChar[] = {"::", "->"};
            QByteArray p(1, c);
            for (const QByteArray &two : twoChar)
                if (src.mid(i, 2) == two) p = two;
            out.tokens.append({Token::punct, p, {}, false, line});
            i += p.size();
        }
    }
    return out;
}

// ---- Finding the texts ----------------------------------------------------------

struct Found {
    QString text;
    int line;
};

// A literal goes into texts or into bare, never both for the same call.
struct Scan {
    QList<Found> texts;    // need an English and a Traditional row
    QList<Found> bare;     // a plain char literal given to tr
    QString error;
};

bool hasHan(const QString &text) { return L10n::_hasHan(text); }

// Calls of tr, trf, trMark (unqualified or ::-qualified) and L10n::lookup. A
// literal counts as the text of a call when it is part of the first
// argument (adjacent literals joined); for trf, Han literals among the other
// arguments count too, because a text argument is looked up as well.
Scan scanSource(const QByteArray &source) {
    Scan scan;
    const Tokenized tok = tokenize(source);
    scan.error = tok.error;
    const QList<Token> &t = tok.tokens;
    // Any index may be asked for, also -1 or one past the end; the answer there is false, so the
    // callers need no bounds checks.
    auto isPunct = [&](qsizetype k, const char *p) { return k >= 0 && k < t.size() && t[k].kind == Token::punct && t[k].text == p; };
    // Goes on with the next token after a call, not behind its closing parenthesis, so calls
    // nested in the arguments are found too. A Han literal in a tr inside the arguments of trf is
    // therefore recorded by both calls.
    for (qsizetype k = 0; k + 1 < t.size(); ++k) {
        if (t[k].kind != Token::identifier || !isPunct(k + 1, "(")) continue;
        const QByteArray name = t[k].text;
        const bool qualified = isPunct(k - 1, "::");
        // Stays empty without "::" and also when no identifier stands before it, so a leading
        // ::tr(...) is accepted while QObject::tr(...) is not.
        const QByteArray qualifier = qualified && k >= 2 && t[k - 2].kind == Token::identifier ? t[k - 2].text : QByteArray();
        bool ours = false;
        if (name == "tr" || name == "trf" || name == "trMark") {
            // Not a member of something else (obj.tr, QObject::tr).
            ours = !isPunct(k - 1, ".") && !isPunct(k - 1, "->") && qualifier.isEmpty();
        } else if (name == "lookup") {
            // The name alone says too little: cache.lookup(...) is passed over.
            ours = qualifier == "L10n";
        }
        if (!ours) continue;

        // Counts the brackets open inside the call; 0 is directly between its own parentheses.
        int depth = 0;
        // Only commas at depth 0 count. In trf(u"{0}：{1}"_s, {u"特斯拉"_s, u"-"_s, n}) the template
        // is argument 0 and everything in braces argument 1; there 特斯拉 is kept for its Han and "-"
        // is dropped.
        int argument = 0;
        std::optional<Found> pending;  // adjacent literals being joined
        // Holds only while every joined piece is narrow and stands at depth 0. QStringLiteral("后")
        // fails by its depth, u"甲" "乙" by the prefix of its first piece.
        bool pendingNarrowAtTop = false;
        // Files the joined literal, or drops it when it is no text of this call, and empties
        // pending. Does nothing when no literal is waiting, so it can run on every other token.
        auto finish = [&] {
            if (!pending) return;
            if (name == "tr" && pendingNarrowAtTop) scan.bare.append(*pending);
            else if (argument == 0 || (name == "trf" && hasHan(pending->text))) scan.texts.append(*pending);
            pending.reset();
        };
        for (qsizetype m = k + 2; m < t.size(); ++m) {
            const Token &tk = t[m];
            if (tk.kind == Token::literal) {
                if (!pending) {
                    pending = Found{QString(), tk.line};
                    pendingNarrowAtTop = true;
                }
                pending->text += tk.value;
                pendingNarrowAtTop = pendingNarrowAtTop && tk.narrow && depth == 0;
                continue;
            }
            // Any token that is not a literal ends the joining. This must come before argument and
            // depth change below, as the literal belongs to the argument before the comma.
            finish();
            if (tk.kind != Token::punct) continue;
            if (tk.text == "(" || tk.text == "[" || tk.text == "{") {
                ++depth;
            } else if (tk.text == ")" || tk.text == "]" || tk.text == "}") {
                // At depth 0 the bracket is the call's own closing one and ends the scan;
                // otherwise it only closes an inner level.
                if (depth-- == 0) break;
            } else if (tk.text == "," && depth == 0) {
                ++argument;
            }
        }
        // Needed when the tokens run out right after a literal, as they can behind a tokenizer
        // error; after the break nothing is waiting any more.
        finish();
    }
    return scan;
}

// The build has to define the macro as a string literal, and the sources must still be at that
// path when the test runs.
QString appDir() { return QStringLiteral(RAVO_APP_SOURCE_DIR); }

struct Located {
    QString where;  // file:line
    QString text;
};

struct SourcesScan {
    QList<Located> texts;
    QList<Located> bare;
    QStringList errors;
    int files = 0;
};

// Problems are collected instead of stopping the scan, so one run names them all. An unreadable
// file is an error and is not counted in files.
SourcesScan scanApp() {
    SourcesScan out;
    const QDir root(appDir());
    QDirIterator it(root.path(), {u"*.cpp"_s, u"*.h"_s}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            out.errors << path + u": unreadable"_s;
            continue;
        }
        ++out.files;
        const Scan scan = scanSource(f.readAll());
        const QString rel = u"app/"_s + root.relativeFilePath(path);
        if (!scan.error.isEmpty()) out.errors << rel + u": "_s + scan.error;
        for (const Found &x : scan.texts) out.texts.append({rel + u':' + QString::number(x.line), x.text});
        for (const Found &x : scan.bare) out.bare.append({rel + u':' + QString::number(x.line), x.text});
    }
    return out;
}

// The backslash goes first; replaced last, it would double the one just written for a line break,
// which would then look like a literal backslash followed by n.
QString shown(const QString &text) {
    QString s = text;
    s.replace(u'\\', u"\\\\"_s).replace(u'\n', u"\\n"_s).replace(u'\t', u"\\t"_s);
    return u'"' + s + u'"';
}

// The placeholders {n} of a text, as a set.
QSet<QString> placeholders(const QString &text) {
    // No leading zeros and no spaces: {0} and {10} match, {01} does not, in line with what trf
    // fills in.
    static const QRegularExpression re(u"\\{(0|[1-9][0-9]*)\\}"_s);
    // As a set, order and repetition do not matter, so "已保存 {0} 条 -> {1}" agrees with a
    // translation that puts {1} first.
    QSet<QString> out;
    for (const QRegularExpressionMatch &m : re.globalMatch(text)) out.insert(m.captured(0));
    return out;
}

}  // namespace

// ---- The scanner itself ----------------------------------------------------------

TEST(L10nSourceScan, FindsTheLiteralsOfEveryCallForm) {
    // Both lists are compared in full and in source order, so an extra text fails a case just as a
    // missing one does.
    struct Case {
        const char *why;
        QByteArray source;
        QStringList texts;
        QStringList bare;
    };
    // Most sources are raw literals, so their escapes reach the scanner undecoded. The one with
    // comments and strings holds )" inside, which would end such a literal early, and so is
    // written with escapes.
    const Case cases[] = {
        {"u\"\"_s", R"(x = tr(u"前"_s);)", {u"前"_s}, {}},
        {"QStringLiteral", R"(x = tr(QStringLiteral("后"));)", {u"后"_s}, {}},
        {"fromUtf8 is not bare", R"(x = tr(QString::fromUtf8("在线"));)", {u"在线"_s}, {}},
        {"marker", R"(const QString k[] = {trMark(u"左"_s), trMark(QStringLiteral("右"))};)", {u"左"_s, u"右"_s}, {}},
        {"template and Han arguments of trf", R"(trf(u"{0}：{1}"_s, {u"特斯拉"_s, u"-"_s, n});)",
         {u"{0}：{1}"_s, u"特斯拉"_s}, {}},
        {"direct lookup", R"(L10n::lookup(u"理想"_s, L10n::current()); cache.lookup(u"别的"_s);)", {u"理想"_s}, {}},
        {"global qualifier", R"(::tr(u"全局"_s);)", {u"全局"_s}, {}},
        {"members of other classes", R"(obj.tr(u"甲"_s); p->tr(u"乙"_s); QObject::tr("丙"); AppLanguageUi::tr(l, u"a"_s, u"丁"_s);)",
         {}, {}},
        {"both branches", R"(tr(ok ? u"在线"_s : u"离线"_s);)", {u"在线"_s, u"离线"_s}, {}},
        {"adjacent literals joined", R"(tr(u"甲" "乙"
              u"丙"_s);)", {u"甲乙丙"_s}, {}},
        {"escapes", R"(tr(u"一\n二\t\"三\" \\ \u8bbe\u5907 \x41\101"_s);)", {u"一\n二\t\"三\" \\ 设备 AA"_s}, {}},
        {"narrow escapes", R"(tr(QStringLiteral("\xe8\xae\xbe\u5907\n"));)", {u"设备\n"_s}, {}},
        {"raw literal", R"(tr(uR"x(原样\n")x"_s);)", {u"原样\\n\""_s}, {}},
        {"variables carry no literal", R"(tr(name); trf(templ, {u"前"_s});)", {u"前"_s}, {}},
        {"comments and strings", "// tr(u\"注释\"_s)\n/* tr(u\"块\"_s) */ auto s = u\"tr(u\\\"串\\\"_s)\"_s;", {}, {}},
        {"character literals and separators", R"(char q = '"'; int n = 1'000; tr(u"后"_s);)", {u"后"_s}, {}},
        {"bare char literal", R"(tr("裸"); tr(ok ? "是" : u"否"_s);)", {u"否"_s}, {u"裸"_s, u"是"_s}},
        {"declarations", R"(QString tr(const QString &text); QString tr(const char *) = delete;)", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Scan scan = scanSource(c.source);
        // Also guards the cases with odd quotes: a misread '"' or 1'000 can show up here as an
        // unterminated literal.
        EXPECT_EQ(scan.error, QString());
        QStringList texts, bare;
        for (const Found &f : scan.texts) texts << f.text;
        for (const Found &f : scan.bare) bare << f.text;
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(bare, c.bare);
    }
}

TEST(L10nSourceScan, ReportsTheLineOfEachText) {
    const Scan scan = scanSource("/* one\n two */\nint a;\nx = tr(\n  u\"第五行\"_s);\ny = tr(uR\"(多\n行)\"_s); z = tr(u\"第七行\"_s);\n");
    // Stops here on any other count, since the checks below index three entries.
    ASSERT_EQ(scan.texts.size(), 3);
    EXPECT_EQ(scan.texts[0].line, 5);
    EXPECT_EQ(scan.texts[1].line, 6);
    EXPECT_EQ(scan.texts[2].line, 7);
}

// ---- The tables against the sources ------------------------------------------------

TEST(L10nRows, EveryTextShownHasAnEnglishAndATraditionalRow) {
    const SourcesScan scan = scanApp();
    // A missing directory or one without sources yields no texts, and the checks below would then
    // pass without having compared anything. These two assertions stop the test first.
    ASSERT_TRUE(QFileInfo(appDir()).isDir()) << appDir().toStdString();
    ASSERT_GT(scan.files, 0);
    EXPECT_TRUE(scan.errors.isEmpty()) << scan.errors.join(u'\n').toStdString();

    QStringList missing;
    for (const Located &x : scan.texts) {
        // Compares the decoded and joined text exactly; a row that differs in one space or comma
        // counts as missing.
        if (!L10n::englishPhrases().contains(x.text)) missing << x.where + u": no English row for "_s + shown(x.text);
        if (!L10n::traditionalPhrases().contains(x.text))
            missing << x.where + u": no Traditional row for "_s + shown(x.text);
    }
    EXPECT_TRUE(missing.isEmpty()) << "Add the rows to app/core/l10n/english.tsv and traditional.tsv:\n"
                                   << missing.join(u'\n').toStdString();

    QStringList bare;
    for (const Located &x : scan.bare)
        bare << x.where + u": tr(\"...\") with a char literal; write tr(u\"...\"_s): "_s + shown(x.text);
    EXPECT_TRUE(bare.isEmpty()) << bare.join(u'\n').toStdString();
}

TEST(L10nRows, TheTablesParseCleanly) {
    EXPECT_TRUE(L10n::tableProblems().isEmpty()) << L10n::tableProblems().join(u'\n').toStdString();
    EXPECT_FALSE(L10n::englishPhrases().isEmpty());
    EXPECT_FALSE(L10n::traditionalPhrases().isEmpty());
    // A lower bound that notices a map cut short, not its exact size.
    EXPECT_GT(L10n::hantCharacters().size(), 2500);
}

// Reaches rows whose text no scanned call contains, which the comparison with the sources cannot
// see.
TEST(L10nRows, BothTablesHaveTheSameKeys) {
    QStringList problems;
    for (auto it = L10n::englishPhrases().cbegin(); it != L10n::englishPhrases().cend(); ++it)
        if (!L10n::traditionalPhrases().contains(it.key())) problems << u"only in english.tsv: "_s + shown(it.key());
    for (auto it = L10n::traditionalPhrases().cbegin(); it != L10n::traditionalPhrases().cend(); ++it)
        if (!L10n::englishPhrases().contains(it.key())) problems << u"only in traditional.tsv: "_s + shown(it.key());
    // A QHash has no fixed order of iteration; sorting gives the same message for the same
    // problems in every run.
    problems.sort();
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}

TEST(L10nRows, TranslationsKeepThePlaceholdersAndAreInTheirLanguage) {
    // Characters the map would change but that Traditional-Chinese readers
    // also write as they are (台 as in 一台, 群 and so on); none is in use yet.
    const QSet<char32_t> traditionalAlso = {};
    QStringList problems;
    // The tables are told apart below by address, which relies on each accessor returning a
    // reference to the same object on every call.
    const std::pair<const char *, const QHash<QString, QString> *> tables[] = {
        {"english.tsv", &L10n::englishPhrases()}, {"traditional.tsv", &L10n::traditionalPhrases()}};
    for (const auto &[file, table] : tables) {
        for (auto it = table->cbegin(); it != table->cend(); ++it) {
            const QString where = QString::fromUtf8(file) + u": "_s + shown(it.key()) + u": "_s;
            if (placeholders(it.key()) != placeholders(it.value()))
                problems << where + u"placeholders differ in "_s + shown(it.value());
            if (table == &L10n::englishPhrases() && L10n::_hasHan(it.value()))
                problems << where + u"English text with Han characters: "_s + shown(it.value());
            // Goes by code point, so a character outside the Basic Multilingual Plane is looked up
            // whole. Each key of the map is a character it would convert: a 设 left in a value is
            // reported, since the map turns it into 設.
            if (table == &L10n::traditionalPhrases()) {
                for (const char32_t cp : it.value().toUcs4())
                    if (L10n::hantCharacters().contains(cp) && !traditionalAlso.contains(cp))
                        problems << where + u"Simplified character "_s + QString::fromUcs4(&cp, 1) + u" in "_s +
                                        shown(it.value());
            }
        }
    }
    problems.sort();
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}
