#include "core/l10n.h"
#include "core/log_buffer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kMissingPrefix = u"[L10N] 缺英文: "_s;

class L10nTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        LogBuffer::resetForTests();
    }
    void TearDown() override {
        L10n::resetForTests();
        LogBuffer::resetForTests();
    }
    static int reportsOf(const QString &text) {
        int n = 0;
        for (const QString &line : LogBuffer::snapshot())
            if (line.endsWith(kMissingPrefix + text)) ++n;
        return n;
    }
    static int allReports() {
        int n = 0;
        for (const QString &line : LogBuffer::snapshot())
            if (line.contains(kMissingPrefix)) ++n;
        return n;
    }
};

QString ucs4(char32_t cp) { return QString::fromUcs4(&cp, 1); }

}  // namespace

// ---- English ----------------------------------------------------------------

TEST_F(L10nTest, EnglishComesFromThePhraseTableThenTheFirstMatchingPattern) {
    struct Case {
        int pattern;  // the pattern expected to answer; 0: the phrase table or none
        QString source;
        QString english;
    };
    const Case cases[] = {
        {0, u"1 分钟内"_s, u"Under 1 min"_s},
        {0, u" · 失败{0}"_s, u" · failed {0}"_s},
        {0, u"(设备日志:当前没有连接中的设备)"_s, u"(Device logs: no device is connected)"_s},
        {1, u"密码错误，再错 4 次将被锁定"_s, u"Wrong password; 4 more attempts before lockout"_s},
        {2, u"密码错误次数过多，已锁定，请 24 小时后再试"_s, u"Too many wrong passwords; locked. Try again in 24 h"_s},
        {3, u"密码错误次数过多，请 2 分 30 秒后再试"_s, u"Too many wrong passwords; try again in 2 min 30 s"_s},
        {4, u"密码错误次数过多，请 45 秒后再试"_s, u"Too many wrong passwords; try again in 45 s"_s},
        {5, u"操作太频繁，请 60 秒后再试"_s, u"Too many requests; try again in 60 s"_s},
        {6, u"上传太频繁,请 5 秒后再试"_s, u"Uploading too often; try again in 5 s"_s},
        {7, u"验证码已发送，请 59 秒后再获取"_s, u"Code already sent; request again in 59 s"_s},
        {8, u"验证码不正确，还可以再试 2 次"_s, u"Incorrect code; 2 attempts left"_s},
        {9, u"该设备已绑定 5 个账号（上限），请先让其中一位在 App 内解绑"_s,
         u"This device already has 5 accounts bound (the limit); ask one of them to unbind it in the App first"_s},
        {10, u"该设备已绑定 5 个账号（上限）"_s, u"This device already has 5 accounts bound (the limit)"_s},
        {11, u"最多分享给 10 个账号，请先取消一个"_s, u"You can share with at most 10 accounts. Remove one first"_s},
        {12, u"设备号应为 32 位十六进制，收到 3 位：A1B"_s,
         u"The device number should be 32 hexadecimal characters; got 3: A1B"_s},
        // A group's text is put in once, never read again for placeholders.
        {12, u"设备号应为 32 位十六进制，收到 3 位：{1}"_s,
         u"The device number should be 32 hexadecimal characters; got 3: {1}"_s},
        {13, u"设备号只能含 0-9/A-F，收到：XYZ-12"_s, u"The device number may contain only 0-9/A-F; got: XYZ-12"_s},
        {13, u"设备号只能含 0-9/A-F，收到："_s, u"The device number may contain only 0-9/A-F; got: "_s},
    };
    ASSERT_EQ(L10n::_enPatterns().size(), 13);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        EXPECT_EQ(L10n::lookup(c.source, AppLanguage::en), c.english);
        if (c.pattern > 0) {
            // The expected pattern is the first one that matches.
            for (int i = 0; i < c.pattern - 1; ++i)
                EXPECT_FALSE(L10n::_enPatterns().at(i).expression.match(c.source).hasMatch()) << "pattern " << i + 1;
            EXPECT_TRUE(L10n::_enPatterns().at(c.pattern - 1).expression.match(c.source).hasMatch());
            EXPECT_EQ(L10n::_matchEnPattern(c.source), c.english);
        }
    }
    EXPECT_EQ(allReports(), 0);
}

TEST_F(L10nTest, PatternsMatchOnlyTheWholeTextInItsExactForm) {
    const QString misses[] = {
        // Pattern 3 with an ASCII comma, pattern 6 with a full-width one.
        u"密码错误次数过多,请 2 分 30 秒后再试"_s,
        u"上传太频繁，请 5 秒后再试"_s,
        // Something before or after the text, a final line break.
        u"提示：密码错误，再错 4 次将被锁定"_s,
        u"密码错误，再错 4 次将被锁定。"_s,
        u"密码错误，再错 4 次将被锁定\n"_s,
        // Numbers that are not ASCII digits, or missing.
        u"密码错误，再错 四 次将被锁定"_s,
        u"密码错误，再错 ４ 次将被锁定"_s,
        u"密码错误，再错  次将被锁定"_s,
        // The device number text across lines.
        u"设备号只能含 0-9/A-F，收到：AB\nCD"_s,
    };
    for (const QString &text : misses) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(L10n::_matchEnPattern(text), std::nullopt);
        EXPECT_EQ(L10n::lookup(text, AppLanguage::en), text);
    }
}

TEST_F(L10nTest, AMissingHanTextIsReportedOncePerProcessOthersNever) {
    struct Case {
        QString text;
        int reports;
    };
    const Case cases[] = {
        {u"一段没有英文的话"_s, 1},
        // The edges of the class: U+3400 and U+9FFF are Han, U+33FF and
        // U+A000 are not.
        {u"A"_s + ucs4(0x3400), 1},
        {u"B"_s + ucs4(0x9FFF), 1},
        {u"C"_s + ucs4(0x33FF), 0},
        {u"D"_s + ucs4(0xA000), 0},
        // Texts without Han: status texts, numbers, codes, Han from another
        // plane.
        {u"Not Found"_s, 0},
        {u"404"_s, 0},
        {u"（）：，"_s, 0},
        {u"𠀀"_s, 0},
        {QString(), 0},
    };
    int reports = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(L10n::lookup(c.text, AppLanguage::en), c.text);
        EXPECT_EQ(reportsOf(c.text), c.reports);
        EXPECT_EQ(L10n::_missing().contains(c.text), c.reports == 1);
        reports += c.reports;
    }
    EXPECT_EQ(allReports(), reports);
}

TEST_F(L10nTest, OnlyEnglishReportsAndOnlyForTheTextItself) {
    const QString unknown = u"一段只在别处出现的话"_s;
    EXPECT_EQ(L10n::lookup(unknown, AppLanguage::zhHans), unknown);
    L10n::lookup(unknown, AppLanguage::zhHant);
    // An argument of trf is not a text of the program: no report.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(trf(u" · 失败{0}"_s, {unknown}), u" · failed "_s + unknown);
    EXPECT_EQ(allReports(), 0);
    // tr in English is the lookup, report included.
    EXPECT_EQ(tr(unknown), unknown);
    EXPECT_EQ(reportsOf(unknown), 1);
}

// ---- Traditional --------------------------------------------------------------

TEST_F(L10nTest, TraditionalTakesTheWholePhraseElseConvertsEachCodePoint) {
    struct Case {
        const char *why;
        QString source;
        QString traditional;
    };
    const Case cases[] = {
        {"phrase row, with vocabulary", u"(设备日志:当前没有连接中的设备)"_s, u"(裝置日誌:當前沒有連線中的裝置)"_s},
        {"phrase row, placeholder kept", u" · 失败{0}"_s, u" · 失敗{0}"_s},
        {"part of a phrase: characters only", u"设备日志"_s, u"設備日志"_s},
        {"the samples of the map", u"万与个为体发复"_s, u"萬與個爲體發復"_s},
        {"unchanged characters", u"ABC 123 日本"_s, u"ABC 123 日本"_s},
        {"empty", QString(), QString()},
        // Outside the Basic Multilingual Plane: looked up as one code point,
        // the pair kept together, its neighbours converted.
        {"non-BMP without a row", u"𠀀"_s, u"𠀀"_s},
        {"non-BMP between neighbours", u"个𠮷发"_s, u"個𠮷發"_s},
        {"emoji before a neighbour", u"😀个"_s, u"😀個"_s},
        {"non-BMP with a row", u"发"_s + ucs4(0x2CB4E), u"發"_s + ucs4(0x92D0)},
        // A lone surrogate is no code point: it stays, and so does its use
        // as a neighbour.
        {"lone high surrogate", QString(QChar(0xD842)) + u"个"_s, QString(QChar(0xD842)) + u"個"_s},
        {"lone low surrogate", u"个"_s + QString(QChar(0xDFB7)), u"個"_s + QString(QChar(0xDFB7))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(l10nToHant(c.source), c.traditional);
        EXPECT_EQ(L10n::lookup(c.source, AppLanguage::zhHant), c.traditional);
        EXPECT_EQ(L10n::lookup(c.source, AppLanguage::zhHans), c.source);
    }
}

TEST_F(L10nTest, TheCharacterMapGivesOpenCcsFirstCandidate) {
    const std::pair<char32_t, char32_t> samples[] = {
        {0x4E07, 0x842C}, {0x4E0E, 0x8207}, {0x4E2A, 0x500B}, {0x4E3A, 0x7232},
        {0x4F53, 0x9AD4}, {0x53D1, 0x767C}, {0x590D, 0x5FA9},
    };
    for (const auto &[from, to] : samples) {
        SCOPED_TRACE(QString::number(from, 16).toStdString());
        EXPECT_EQ(L10n::hantCharacters().value(from), to);
    }
    // Derived from OpenCC: its notice travels with the map.
    EXPECT_TRUE(L10n::hantCharactersNotice().contains(u"Apache License, Version 2.0"_s));
    EXPECT_TRUE(L10n::hantCharactersNotice().contains(u"BYVoid"_s));
    // The file's own description above it, with the note of the script that
    // writes the file, is for the sources' readers, not for users.
    EXPECT_TRUE(L10n::hantCharactersNotice().startsWith(u"Derived from the dictionaries of OpenCC"_s))
        << L10n::hantCharactersNotice().left(200).toStdString();
    EXPECT_FALSE(L10n::hantCharactersNotice().contains(u"Generated by"_s));
    EXPECT_FALSE(L10n::hantCharactersNotice().contains(u"do not edit"_s));
}

// ---- trf ----------------------------------------------------------------------

TEST_F(L10nTest, TrfTranslatesTheTemplateAndFillsItInOnePass) {
    struct Case {
        const char *why;
        AppLanguage language;
        QString templ;
        QVariantList args;
        QString expected;
    };
    const QString saved = u"已保存 {0} 条 -> {1}"_s;
    const Case cases[] = {
        {"number, English", AppLanguage::en, u" · 失败{0}"_s, {3}, u" · failed 3"_s},
        {"number, Traditional", AppLanguage::zhHant, u" · 失败{0}"_s, {3}, u" · 失敗3"_s},
        {"number, Simplified", AppLanguage::zhHans, u" · 失败{0}"_s, {3}, u" · 失败3"_s},
        {"translation reorders", AppLanguage::en, saved, {12, u"/tmp/log.txt"_s}, u"Saved to /tmp/log.txt: 12 lines"_s},
        {"Simplified keeps the order", AppLanguage::zhHans, saved, {12, u"/tmp/a"_s}, u"已保存 12 条 -> /tmp/a"_s},
        // What was put in is not read again.
        {"argument holds a later placeholder", AppLanguage::en, saved, {u"{1}"_s, u"/x"_s}, u"Saved to /x: {1} lines"_s},
        {"argument holds an earlier placeholder", AppLanguage::en, saved, {7, u"{0}"_s}, u"Saved to {0}: 7 lines"_s},
        {"source text, argument with placeholder", AppLanguage::zhHans, u"{0}{0}{1}"_s, {u"{1}"_s, u"B"_s},
         u"{1}{1}B"_s},
        {"every occurrence", AppLanguage::zhHans, u"{0}-{0}-{0}"_s, {u"甲"_s}, u"甲-甲-甲"_s},
        {"placeholder without argument", AppLanguage::en, u" · 失败{0}"_s, {}, u" · failed {0}"_s},
        {"extra arguments", AppLanguage::zhHans, u"{0}"_s, {1, 2}, u"1"_s},
        {"not placeholders", AppLanguage::zhHans, u"{01}{ 0}{0 }{-1}{}{{0}}"_s, {u"X"_s}, u"{01}{ 0}{0 }{-1}{}{X}"_s},
        {"index above nine", AppLanguage::zhHans, u"{10}{1}"_s,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, u"ten"_s}, u"ten1"_s},
        // Plain text forms of values that are not texts.
        {"plain forms", AppLanguage::zhHans, u"{0}|{1}|{2}|{3}|{4}|{5}"_s,
         {-42, qint64(9007199254740993), 2.5, 3.0, true, QVariant()}, u"-42|9007199254740993|2.5|3|true|"_s},
        // Text arguments are looked up as whole texts.
        {"text argument, English phrase", AppLanguage::en, u" · 失败{0}"_s, {u"未知车型"_s}, u" · failed Unknown model"_s},
        {"text argument, English pattern", AppLanguage::en, u" · 失败{0}"_s, {u"上传太频繁,请 5 秒后再试"_s},
         u" · failed Uploading too often; try again in 5 s"_s},
        {"text argument, Traditional phrase", AppLanguage::zhHant, u" · 失败{0}"_s, {u"未知车型"_s}, u" · 失敗未知車型"_s},
        // A device name stays as the user wrote it: no character conversion,
        // no report.
        {"free text, Traditional", AppLanguage::zhHant, u" · 失败{0}"_s, {u"老王的车"_s}, u" · 失敗老王的车"_s},
        {"free text, English", AppLanguage::en, u" · 失败{0}"_s, {u"老王的车"_s}, u" · failed 老王的车"_s},
        {"text argument, Simplified", AppLanguage::zhHans, u" · 失败{0}"_s, {u"未知车型"_s}, u" · 失败未知车型"_s},
        // Only a QString is a text: the same words as bytes are written as
        // they are.
        {"bytes are not a text", AppLanguage::en, u" · 失败{0}"_s, {u"未知车型"_s.toUtf8()}, u" · failed 未知车型"_s},
        // A name the user chose stays as written even when it is a phrase.
        {"verbatim, English", AppLanguage::en, u" · 失败{0}"_s, {verbatim(u"未知车型"_s)}, u" · failed 未知车型"_s},
        {"verbatim, Traditional", AppLanguage::zhHant, u" · 失败{0}"_s, {verbatim(u"我的设备"_s)}, u" · 失敗我的设备"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        L10n::setLanguage(c.language);
        EXPECT_EQ(trf(c.templ, c.args), c.expected);
    }
    EXPECT_EQ(allReports(), 0);
}

// ---- Language -------------------------------------------------------------------

TEST_F(L10nTest, EachActualChangeOfLanguageIsAnnouncedOnce) {
    QSignalSpy spy(&L10n::notifier(), &L10nNotifier::languageChanged);
    const std::pair<AppLanguage, bool> steps[] = {
        {AppLanguage::zhHans, false}, {AppLanguage::en, true},     {AppLanguage::en, false},
        {AppLanguage::zhHant, true},  {AppLanguage::zhHans, true}, {AppLanguage::zhHans, false},
    };
    int expected = 0;
    for (const auto &[language, announced] : steps) {
        L10n::setLanguage(language);
        if (announced) ++expected;
        ASSERT_EQ(spy.size(), expected);
        EXPECT_EQ(L10n::language(), language);
        EXPECT_EQ(L10n::current(), language);
        if (announced) {
            EXPECT_EQ(spy.last().at(0).value<AppLanguage>(), language);
        }
    }
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(tr(u"1 分钟内"_s), u"Under 1 min"_s);
    L10n::setLanguage(AppLanguage::zhHant);
    EXPECT_EQ(tr(u"1 分钟内"_s), u"1 分鐘內"_s);
}

TEST_F(L10nTest, RebuildAllReachesEveryDescendantOnceEachBeforeItsChildren) {
    // Plain objects do not pass the event on: every one is sent it.
    struct Recorder : QObject {
        std::vector<QObject *> *seen;
        Recorder(QObject *parent, std::vector<QObject *> *seen) : QObject(parent), seen(seen) {}
        bool event(QEvent *e) override {
            if (e->type() == QEvent::LanguageChange) seen->push_back(this);
            return QObject::event(e);
        }
    };
    std::vector<QObject *> seen;
    Recorder root(nullptr, &seen);
    auto *a = new Recorder(&root, &seen);
    auto *a1 = new Recorder(a, &seen);
    auto *a1x = new Recorder(a1, &seen);
    auto *a2 = new Recorder(a, &seen);
    auto *b = new Recorder(&root, &seen);
    auto *b1 = new Recorder(b, &seen);

    L10n::rebuildAll(&root);

    const std::vector<QObject *> preorder = {a, a1, a1x, a2, b, b1};
    EXPECT_EQ(seen, preorder);
    L10n::rebuildAll(nullptr);
    EXPECT_EQ(seen.size(), preorder.size());
}
