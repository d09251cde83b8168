#include "core/l10n.h"

#include "core/app_log.h"
#include "core/l10n/tables.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {

std::atomic<AppLanguage> g_language{AppLanguage::zhHans};

QMutex &missingMutex() {
    static QMutex m;
    return m;
}
QSet<QString> &missingSet() {
    static QSet<QString> s;
    return s;
}

// ---- Tables ---------------------------------------------------------------

// Splits a table into its lines, without comments and empty lines. A file
// checked out with CRLF line ends or saved with a byte-order mark reads the
// same as the committed one.
struct TableLine {
    int number;
    QString text;
};
QList<TableLine> tableLines(QByteArrayView data) {
    QString all = QString::fromUtf8(data);
    if (all.startsWith(QChar(0xFEFF))) all.remove(0, 1);
    QList<TableLine> out;
    const QStringList lines = all.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        if (line.endsWith(u'\r')) line.chop(1);
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        out.append({i + 1, line});
    }
    return out;
}

// \n, \t and \\ are the only escapes; anything else after a backslash is a
// mistake in the table, reported rather than guessed at.
std::optional<QString> unescape(const QString &field) {
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c != u'\\') {
            out.append(c);
            continue;
        }
        if (++i == field.size()) return std::nullopt;
        switch (field.at(i).unicode()) {
        case u'n': out.append(u'\n'); break;
        case u't': out.append(u'\t'); break;
        case u'\\': out.append(u'\\'); break;
        default: return std::nullopt;
        }
    }
    return out;
}

struct Tables {
    QHash<QString, QString> english;
    QHash<QString, QString> traditional;
    QHash<char32_t, char32_t> hantChars;
    QStringList problems;
};

QHash<QString, QString> parsePhrases(QByteArrayView data, const QString &file, QStringList &problems) {
    QHash<QString, QString> out;
    for (const TableLine &line : tableLines(data)) {
        const QString where = file + u':' + QString::number(line.number) + u": "_s;
        const QStringList fields = line.text.split(u'\t');
        if (fields.size() != 2) {
            problems << where + u"expected 2 tab-separated columns, found "_s + QString::number(fields.size());
            continue;
        }
        const std::optional<QString> key = unescape(fields.at(0));
        const std::optional<QString> value = unescape(fields.at(1));
        if (!key || !value) {
            problems << where + u"unknown escape (only \\n, \\t and \\\\)"_s;
            continue;
        }
        if (key->isEmpty() || value->isEmpty()) {
            problems << where + u"empty text"_s;
            continue;
        }
        if (out.contains(*key)) {
            problems << where + u"second row for "_s + *key;
            continue;
        }
        out.insert(*key, *value);
    }
    return out;
}

std::optional<char32_t> parseCodePoint(const QString &hex) {
    bool ok = false;
    const uint value = hex.toUInt(&ok, 16);
    if (!ok || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return char32_t(value);
}

QHash<char32_t, char32_t> parseCharacters(QByteArrayView data, const QString &file, QStringList &problems) {
    QHash<char32_t, char32_t> out;
    for (const TableLine &line : tableLines(data)) {
        const QString where = file + u':' + QString::number(line.number) + u": "_s;
        const QStringList fields = line.text.split(u'\t');
        const std::optional<char32_t> from = fields.size() == 4 ? parseCodePoint(fields.at(0)) : std::nullopt;
        const std::optional<char32_t> to = fields.size() == 4 ? parseCodePoint(fields.at(1)) : std::nullopt;
        if (!from || !to) {
            problems << where + u"expected two code points and their two characters"_s;
            continue;
        }
        // The character columns are for readers; they must still say the same.
        if (fields.at(2) != QString::fromUcs4(&*from, 1) || fields.at(3) != QString::fromUcs4(&*to, 1)) {
            problems << where + u"characters differ from the code points"_s;
            continue;
        }
        if (*from == *to || out.contains(*from)) {
            problems << where + u"identity or second row"_s;
            continue;
        }
        out.insert(*from, *to);
    }
    return out;
}

// The lines that open a table with "#", without their marks. Reads no
// further: the notice is shown at start-up, long before a table is needed.
QString leadingComment(QByteArrayView data) {
    QStringList lines;
    qsizetype at = 0;
    while (at < data.size() && data[at] == '#') {
        qsizetype end = data.indexOf('\n', at);
        if (end < 0) end = data.size();
        const QByteArrayView line = data.sliced(at, end - at);
        lines << QString::fromUtf8(line.sliced(line.startsWith("# ") ? 2 : 1));
        at = end + 1;
    }
    return lines.join(u'\n');
}

const Tables &tables() {
    static const Tables t = [] {
        Tables t;
        t.english = parsePhrases(L10nTables::englishPhrases(), u"english.tsv"_s, t.problems);
        t.traditional = parsePhrases(L10nTables::traditionalPhrases(), u"traditional.tsv"_s, t.problems);
        t.hantChars = parseCharacters(L10nTables::hantCharacters(), u"hant_chars.tsv"_s, t.problems);
        for (const QString &problem : t.problems) appPrint(u"[L10N] 翻译表有误: "_s + problem);
        return t;
    }();
    return t;
}

// ---- Placeholders ---------------------------------------------------------

// Replaces every "{i}" whose i names one of `texts` in a single pass over
// `templ`: text that was put in is never read again, so a device name or a
// server message that happens to contain "{1}" stays as it is. Placeholders
// without a text, and braces that are not placeholders, stay too.
QString fillPlaceholders(const QString &templ, const QStringList &texts) {
    QString out;
    out.reserve(templ.size());
    const qsizetype n = templ.size();
    qsizetype i = 0;
    while (i < n) {
        if (templ.at(i) == u'{') {
            qsizetype j = i + 1;
            while (j < n && j - i <= 9 && templ.at(j).isDigit() && templ.at(j).unicode() < 0x80) ++j;
            const qsizetype digits = j - i - 1;
            // "{01}" is not "{1}": only the plain decimal form is a placeholder.
            const bool plain = digits == 1 || (digits > 1 && templ.at(i + 1) != u'0');
            if (plain && j < n && templ.at(j) == u'}') {
                const qsizetype index = templ.mid(i + 1, digits).toLongLong();
                if (index < texts.size()) {
                    out += texts.at(index);
                    i = j + 1;
                    continue;
                }
            }
        }
        out += templ.at(i);
        ++i;
    }
    return out;
}

// ---- Re-translation -------------------------------------------------------

void sendLanguageChange(QObject *object) {
    QEvent event(QEvent::LanguageChange);
    QCoreApplication::sendEvent(object, &event);
}

// Brings the event to the children of `parent` that have not had it.
// `passedOn`: `parent` is a widget that has just handled it, and QWidget
// hands the event to each of its children itself (and they to theirs); a
// plain QObject does not, so its children are sent it here. Handlers may add
// or delete objects, hence the guarded copy of the children.
void reachChildren(QObject *parent, bool passedOn) {
    QList<QPointer<QObject>> children;
    for (QObject *child : parent->children()) children.append(child);
    for (const QPointer<QObject> &child : children) {
        if (!child) continue;
        if (!passedOn) sendLanguageChange(child);
        if (!child) continue;
        reachChildren(child, child->isWidgetType());
    }
}

// ---- English --------------------------------------------------------------

std::optional<QString> englishOf(const QString &text) {
    const auto &english = tables().english;
    const auto it = english.constFind(text);
    if (it != english.constEnd()) return *it;
    return L10n::_matchEnPattern(text);
}

void reportMissingEnglish(const QString &text) {
    if (!L10n::_hasHan(text)) return;
    {
        QMutexLocker lock(&missingMutex());
        if (missingSet().contains(text)) return;
        missingSet().insert(text);
    }
    appPrint(u"[L10N] 缺英文: "_s + text);
}

}  // namespace

AppLanguage L10n::language() { return g_language.load(); }
AppLanguage L10n::current() { return g_language.load(); }

void L10n::setLanguage(AppLanguage language) {
    if (g_language.exchange(language) == language) return;
    emit notifier().languageChanged(language);
}

L10nNotifier &L10n::notifier() {
    // Never destroyed: the program ends without teardown, and listeners may
    // outlive any static destruction order.
    static L10nNotifier *n = new L10nNotifier;
    return *n;
}

QString L10n::lookup(const QString &text, AppLanguage language) {
    switch (language) {
    case AppLanguage::zhHans: return text;
    case AppLanguage::zhHant: return l10nToHant(text);
    case AppLanguage::en: break;
    }
    if (std::optional<QString> english = englishOf(text)) return *english;
    reportMissingEnglish(text);
    return text;
}

void L10n::rebuildAll(QObject *root) {
    if (root) reachChildren(root, false);
}

void L10n::rebuild(QObject *root) {
    if (!root) return;
    QPointer<QObject> guard(root);
    sendLanguageChange(root);
    if (guard) reachChildren(root, root->isWidgetType());
}

QMetaObject::Connection L10n::rebuildOnLanguageChange(QObject *root) {
    return QObject::connect(&notifier(), &L10nNotifier::languageChanged, root, [root] { rebuild(root); });
}

const QHash<QString, QString> &L10n::englishPhrases() { return tables().english; }
const QHash<QString, QString> &L10n::traditionalPhrases() { return tables().traditional; }
const QHash<char32_t, char32_t> &L10n::hantCharacters() { return tables().hantChars; }
QStringList L10n::tableProblems() { return tables().problems; }
QString L10n::hantCharactersNotice() {
    // The comment's first paragraph says what the file is and how it is made,
    // for whoever works on the sources; the notice is what follows it.
    static const QString notice = [] {
        const QString comment = leadingComment(L10nTables::hantCharacters());
        const qsizetype gap = comment.indexOf(u"\n\n"_s);
        return gap < 0 ? comment : comment.mid(gap + 2);
    }();
    return notice;
}

const QList<L10nEnPattern> &L10n::_enPatterns() {
    static const QList<L10nEnPattern> patterns = [] {
        const std::pair<QString, QString> rows[] = {
            {u"^密码错误，再错 (\\d+) 次将被锁定$"_s, u"Wrong password; {0} more attempts before lockout"_s},
            {u"^密码错误次数过多，已锁定，请 (\\d+) 小时后再试$"_s,
             u"Too many wrong passwords; locked. Try again in {0} h"_s},
            {u"^密码错误次数过多，请 (\\d+) 分 (\\d+) 秒后再试$"_s,
             u"Too many wrong passwords; try again in {0} min {1} s"_s},
            {u"^密码错误次数过多，请 (\\d+) 秒后再试$"_s, u"Too many wrong passwords; try again in {0} s"_s},
            {u"^操作太频繁，请 (\\d+) 秒后再试$"_s, u"Too many requests; try again in {0} s"_s},
            // The server writes this one with an ASCII comma.
            {u"^上传太频繁,请 (\\d+) 秒后再试$"_s, u"Uploading too often; try again in {0} s"_s},
            {u"^验证码已发送，请 (\\d+) 秒后再获取$"_s, u"Code already sent; request again in {0} s"_s},
            {u"^验证码不正确，还可以再试 (\\d+) 次$"_s, u"Incorrect code; {0} attempts left"_s},
            {u"^该设备已绑定 (\\d+) 个账号（上限），请先让其中一位在 App 内解绑$"_s,
             u"This device already has {0} accounts bound (the limit); ask one of them to unbind it in the App first"_s},
            {u"^该设备已绑定 (\\d+) 个账号（上限）$"_s, u"This device already has {0} accounts bound (the limit)"_s},
            {u"^最多分享给 (\\d+) 个账号，请先取消一个$"_s, u"You can share with at most {0} accounts. Remove one first"_s},
            {u"^设备号应为 32 位十六进制，收到 (\\d+) 位：(.*)$"_s,
             u"The device number should be 32 hexadecimal characters; got {0}: {1}"_s},
            {u"^设备号只能含 0-9/A-F，收到：(.*)$"_s, u"The device number may contain only 0-9/A-F; got: {0}"_s},
        };
        QList<L10nEnPattern> out;
        for (const auto &[expression, templ] : rows) {
            // $ alone would also match before a final line break; the whole
            // text has to match.
            QRegularExpression re(QRegularExpression::anchoredPattern(expression));
            re.optimize();
            out.append({re, templ});
        }
        return out;
    }();
    return patterns;
}

std::optional<QString> L10n::_matchEnPattern(const QString &text) {
    for (const L10nEnPattern &pattern : _enPatterns()) {
        const QRegularExpressionMatch match = pattern.expression.match(text);
        if (!match.hasMatch()) continue;
        QStringList groups;
        for (int i = 1; i <= pattern.expression.captureCount(); ++i) groups << match.captured(i);
        return fillPlaceholders(pattern.templ, groups);
    }
    return std::nullopt;
}

bool L10n::_hasHan(QStringView text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) return true;
    return false;
}

QSet<QString> L10n::_missing() {
    QMutexLocker lock(&missingMutex());
    return missingSet();
}

void L10n::resetForTests() {
    g_language = AppLanguage::zhHans;
    QMutexLocker lock(&missingMutex());
    missingSet().clear();
}

QString tr(const QString &text) { return L10n::lookup(text, L10n::current()); }

QString trf(const QString &templ, const QVariantList &args) {
    const AppLanguage language = L10n::current();
    const QString translated = L10n::lookup(templ, language);
    QStringList texts;
    texts.reserve(args.size());
    for (const QVariant &arg : args) {
        if (arg.typeId() != QMetaType::QString) {
            texts << arg.toString();
            continue;
        }
        // A text argument is translated only when it is a table key as a
        // whole: free texts (device names, server messages) stay as they are,
        // and a miss is not worth a report.
        const QString text = arg.toString();
        std::optional<QString> translatedArg;
        if (language == AppLanguage::en) {
            translatedArg = englishOf(text);
        } else if (language == AppLanguage::zhHant) {
            const auto &traditional = tables().traditional;
            const auto it = traditional.constFind(text);
            if (it != traditional.constEnd()) translatedArg = *it;
        }
        texts << translatedArg.value_or(text);
    }
    return fillPlaceholders(translated, texts);
}

QString l10nToHant(const QString &text) {
    const Tables &t = tables();
    const auto phrase = t.traditional.constFind(text);
    if (phrase != t.traditional.constEnd()) return *phrase;
    // By code point: a character outside the Basic Multilingual Plane is a
    // surrogate pair and is looked up (and kept) as one.
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        char32_t cp = c.unicode();
        bool pair = false;
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, text.at(i + 1));
            pair = true;
        }
        const auto mapped = t.hantChars.constFind(cp);
        if (mapped != t.hantChars.constEnd()) {
            const char32_t to = *mapped;
            out += QString::fromUcs4(&to, 1);
        } else {
            out += c;
            if (pair) out += text.at(i + 1);
        }
        if (pair) ++i;
    }
    return out;
}
