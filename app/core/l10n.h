#pragma once

#include "core/app_setting_values.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QStringList>
#include <QStringView>
#include <QVariantList>

#include <optional>

// Announces a change of the interface language.
class L10nNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // Once per actual change, after the new language is in place.
    void languageChanged(AppLanguage language);
};

// A source text that carries numbers, and its English template: {0}, {1}...
// stand for the expression's groups in order.
struct L10nEnPattern {
    QRegularExpression expression;
    QString templ;
};

// The interface language and the translation machinery. Every user-facing
// text is written in Simplified Chinese where it is used and translated when
// it is shown, from tables compiled into the library (core/l10n/*.tsv).
class L10n final {
public:
    L10n() = delete;

    // Simplified Chinese until start-up sets the stored choice.
    static AppLanguage language();
    // The same: what tr translates into.
    static AppLanguage current();
    // Announces the change through notifier(); setting the current language
    // again announces nothing.
    static void setLanguage(AppLanguage language);
    static L10nNotifier &notifier();

    // One source text in the given language; never fails, and gives the text
    // itself when there is nothing better. English: the phrase table, then the
    // number patterns; a Han text found in neither is printed once per process
    // as "[L10N] 缺英文: " + text. Traditional: l10nToHant.
    static QString lookup(const QString &text, AppLanguage language);

    // Sends QEvent::LanguageChange to every descendant of `root` (not to
    // `root` itself), depth-first, each before its children, exactly once:
    // widgets re-apply their texts in changeEvent, in place. A widget passes
    // the event on to its own children, so those are not sent it again.
    static void rebuildAll(QObject *root);
    // The same, `root` itself included (first): what a language change does
    // to a root that `rebuildOnLanguageChange` watches.
    static void rebuild(QObject *root);
    // Re-translates `root` and everything below it on every language change,
    // for as long as `root` lives.
    static QMetaObject::Connection rebuildOnLanguageChange(QObject *root);

    // The compiled tables, parsed on first use.
    static const QHash<QString, QString> &englishPhrases();
    static const QHash<QString, QString> &traditionalPhrases();
    static const QHash<char32_t, char32_t> &hantCharacters();
    // Malformed lines, unknown escapes and repeated keys found in the tables;
    // empty for a good build.
    static QStringList tableProblems();
    // The licence notice that heads the character map, for the licences page:
    // the comment at the head of the file less its first paragraph, which
    // describes the file.
    static QString hantCharactersNotice();

    // The 13 number patterns of English, in the order they are tried; built
    // once.
    static const QList<L10nEnPattern> &_enPatterns();
    // The English text of the first pattern that matches the whole text, its
    // groups filled in; nothing when none matches.
    static std::optional<QString> _matchEnPattern(const QString &text);
    // Whether the text has a character in U+3400..U+9FFF (CJK Unified
    // Ideographs and Extension A): only such texts are worth reporting as
    // lacking English.
    static bool _hasHan(QStringView text);
    // The source texts reported as lacking English so far.
    static QSet<QString> _missing();

    // Simplified Chinese, without announcing it, and nothing reported yet: as
    // in a fresh process.
    static void resetForTests();
};

// Translates one Simplified Chinese source text into the current language.
QString tr(const QString &text);
// Source texts are QStrings (u"..."_s); a bare char literal would also match
// QObject::tr inside QObject classes, so it is refused here.
QString tr(const char *) = delete;
// Translates a template with "{0}", "{1}"... placeholders and fills them in
// one pass: a filled-in text is never searched for placeholders again. A
// QString argument is a text and is itself looked up in the phrase tables
// (English also tries the number patterns); a free text such as a device name
// stays as it is. Any other argument is written in its plain form (integers
// in decimal, doubles in their shortest form).
QString trf(const QString &templ, const QVariantList &args);
// A free text for trf that is written as it is and never looked up, even
// when it happens to equal a phrase: a device name the user chose, a number.
inline QVariant verbatim(const QString &text) { return text.toUtf8(); }

// Marks a source text that is kept in a table and translated later through
// tr(variable), so that the check for missing translations finds it. Returns
// its argument unchanged.
template <typename Text>
constexpr Text trMark(Text text) {
    return text;
}

// The Traditional Chinese form of a Simplified Chinese text: the Traditional
// phrase table's row for the whole text, else every character converted on
// its own.
QString l10nToHant(const QString &text);
