/*
 * Checks that values written through Prefs come back equal, both in the running process and from a
 * copy of the settings file opened under a new name. The round-trip tests write a value, read it
 * directly, then pass the same read to fromDisk. The settings path is shared by the whole process,
 * so each change of it is followed by Prefs::reopen(), and fromDisk puts the old path back before
 * it returns. The last test puts a regular file where the settings folder belongs, expects writes
 * to throw, and then expects them to work once the folder is there again.
 */
#include "core/app_paths.h"
#include "core/prefs.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>

namespace {

QString u(const char *utf8) { return QString::fromUtf8(utf8); }

class PrefsTest : public testing::Test {
protected:
    TempHome home;
    // Numbers the copies copy0.ini, copy1.ini and so on. QFile::copy does not overwrite, so a
    // reused name would fail the second call within one test.
    int copies = 0;

    // Runs `read` against what is on disk now. Qt serves a file it has open
    // in this process from memory, with the values still typed; a copy under
    // a new name is parsed from its text, as after a restart.
    template <typename T>
    T fromDisk(const std::function<T()> &read) {
        const QString original = AppPaths::settingsFile();
        const QString copy = home.root() + QStringLiteral("/copy%1.ini").arg(copies++);
        // Nothing flushes Prefs before this copy, so it holds only what the setter had already put
        // on disk. A setter that left its value in memory fails in the "from disk" checks.
        EXPECT_TRUE(QFile::copy(original, copy));
        AppPaths::setSettingsFile(copy);
        Prefs::reopen();
        T value = read();
        AppPaths::setSettingsFile(original);
        Prefs::reopen();
        return value;
    }
};

TEST_F(PrefsTest, TextListsRoundTrip) {
    // The first three cases must stay apart: no items, one empty item, two empty items. Others
    // hold characters with a meaning in Qt's INI text: the comma separates list items, a leading @
    // marks a typed value, and quotes, backslashes and line breaks need escaping.
    const std::vector<QStringList> cases = {
        {},
        {QString()},
        {QString(), QString()},
        {QStringLiteral("a")},
        {QStringLiteral("a,b")},
        {QStringLiteral("a, b")},
        {QStringLiteral("a"), QStringLiteral("b")},
        {QStringLiteral("ABC=tesla"), QStringLiteral("DEF=li=x")},
        {QStringLiteral("@Invalid()")},
        {QStringLiteral("@x"), QStringLiteral("@@y")},
        {QStringLiteral("  spaced  ")},
        {QStringLiteral("line\nbreak"), QStringLiteral("tab\there")},
        {QStringLiteral("quote\"d"), QStringLiteral("back\\slash")},
        {u("设备=特斯拉"), u("é")},
        {QStringLiteral("semi;colon # hash")},
        {QStringLiteral("[General]")},
    };
    for (const QStringList &list : cases) {
        // The size is part of the name because the joined text is not unique: an empty list and a
        // list of one empty text both print as "[]", but "of 0" and "of 1" tell them apart.
        const std::string name = "[" + list.join(QStringLiteral("|")).toStdString() + "] of " + std::to_string(list.size());
        Prefs::setStringList(QStringLiteral("app.list"), list);
        // The getter returns an optional, so a missing value fails here even when the expected
        // list is empty.
        EXPECT_EQ(Prefs::getStringList(QStringLiteral("app.list")), list) << name << " (same process)";
        // The type is spelled out because T cannot be deduced from a lambda.
        EXPECT_EQ(fromDisk<std::optional<QStringList>>([] { return Prefs::getStringList(QStringLiteral("app.list")); }), list)
            << name << " (from disk)";
    }
    EXPECT_EQ(Prefs::getStringList(QStringLiteral("app.absent")), std::nullopt);
}

TEST_F(PrefsTest, TextsRoundTrip) {
    // "a, b" must come back as one text and not as a list of two. The last case ends in a
    // character outside the basic plane, four bytes in UTF-8 and a surrogate pair in QString.
    const std::vector<QString> cases = {
        QString(),
        QStringLiteral("plain"),
        QStringLiteral("a, b"),
        QStringLiteral("a,b,c"),
        QStringLiteral("@Invalid()"),
        QStringLiteral("  spaced  "),
        QStringLiteral("semi;colon # hash"),
        QStringLiteral("line1\nline2\r\n\tend\\"),
        QStringLiteral("="),
        QStringLiteral("[General]"),
        u(R"({"ABC":{"tier":2,"name":"标准 \"版\"","color":"#8C95A3","until":0},"DEF":{"list":[1,2],"esc":"\\u0001\n"}})"),
        u("中文 éü \xF0\x9F\x98\x80"),
    };
    for (const QString &text : cases) {
        Prefs::setString(QStringLiteral("app.text"), text);
        EXPECT_EQ(Prefs::getString(QStringLiteral("app.text")), text) << text.toStdString() << " (same process)";
        EXPECT_EQ(fromDisk<std::optional<QString>>([] { return Prefs::getString(QStringLiteral("app.text")); }), text)
            << text.toStdString() << " (from disk)";
    }
    EXPECT_EQ(Prefs::getString(QStringLiteral("app.absent")), std::nullopt);
}

TEST_F(PrefsTest, NumbersAndFlagsRoundTrip) {
    // The two limits catch a detour through double, which has 53 bits of precision and cannot hold
    // 9223372036854775807 exactly.
    for (const qint64 n : {qint64(0), qint64(-1), std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}) {
        Prefs::setInt(QStringLiteral("app.int"), n);
        EXPECT_EQ(Prefs::getInt(QStringLiteral("app.int")), n);
        EXPECT_EQ(fromDisk<std::optional<qint64>>([] { return Prefs::getInt(QStringLiteral("app.int")); }), n);
    }
    for (const bool b : {true, false}) {
        Prefs::setBool(QStringLiteral("app.flag"), b);
        EXPECT_EQ(Prefs::getBool(QStringLiteral("app.flag")), b);
        EXPECT_EQ(fromDisk<std::optional<bool>>([] { return Prefs::getBool(QStringLiteral("app.flag")); }), b);
    }
    // Values of another kind are none, not a guess.
    Prefs::setString(QStringLiteral("app.text"), QStringLiteral("12x"));
    // The text begins with digits, so a lenient parse that stops at the x would give 12 here.
    EXPECT_EQ(Prefs::getInt(QStringLiteral("app.text")), std::nullopt);
    EXPECT_EQ(Prefs::getBool(QStringLiteral("app.text")), std::nullopt);
    EXPECT_EQ(Prefs::getInt(QStringLiteral("app.absent")), std::nullopt);
    EXPECT_EQ(Prefs::getBool(QStringLiteral("app.absent")), std::nullopt);
}

TEST_F(PrefsTest, ContainsRemoveAndKeys) {
    Prefs::setString(QStringLiteral("app.settings.a"), QStringLiteral("1"));
    // An empty list is still a stored value: contains() must be true for it, also after the file
    // is parsed again.
    Prefs::setStringList(QStringLiteral("app.settings.b"), {});
    EXPECT_TRUE(Prefs::contains(QStringLiteral("app.settings.a")));
    EXPECT_TRUE(Prefs::contains(QStringLiteral("app.settings.b")));
    EXPECT_TRUE(fromDisk<bool>([] { return Prefs::contains(QStringLiteral("app.settings.b")); }));
    QStringList keys = Prefs::keys();
    // Sorted because the order of keys() is not part of the check. The comparison is exact, so a
    // stray key from elsewhere fails it too.
    keys.sort();
    EXPECT_EQ(keys, QStringList({QStringLiteral("app.settings.a"), QStringLiteral("app.settings.b")}));

    Prefs::remove(QStringLiteral("app.settings.a"));
    EXPECT_FALSE(Prefs::contains(QStringLiteral("app.settings.a")));
    EXPECT_FALSE(fromDisk<bool>([] { return Prefs::contains(QStringLiteral("app.settings.a")); }));
    Prefs::remove(QStringLiteral("app.settings.none"));  // removing what is absent is no failure
}

TEST_F(PrefsTest, WriteFailureRaisesAndRecovers) {
    // A folder cannot be made inside a regular file, whatever the user's
    // rights, so the file cannot be written.
    const auto block = [](const QString &dir) {
        QFile f(dir);
        return f.open(QIODevice::WriteOnly);
    };
    // The file has to go first, since a folder cannot be made while its name is taken.
    const auto unblock = [](const QString &dir) { return QFile::remove(dir) && QDir().mkpath(dir); };

    // A file that never existed.
    const QString fresh = home.root() + QStringLiteral("/fresh");
    ASSERT_TRUE(block(fresh));
    AppPaths::setSettingsFile(fresh + QStringLiteral("/settings.ini"));
    Prefs::reopen();
    EXPECT_THROW(Prefs::setString(QStringLiteral("app.a"), QStringLiteral("1")), PrefsError);
    EXPECT_THROW(Prefs::setStringList(QStringLiteral("app.b"), {QStringLiteral("x")}), PrefsError);
    EXPECT_THROW(Prefs::setInt(QStringLiteral("app.c"), 1), PrefsError);
    EXPECT_THROW(Prefs::setBool(QStringLiteral("app.d"), true), PrefsError);
    // Once the file can be written again, writes succeed again.
    ASSERT_TRUE(unblock(fresh));
    // There is no reopen() between the failures and this write: the same open Prefs has to recover
    // by itself.
    EXPECT_NO_THROW(Prefs::setString(QStringLiteral("app.e"), QStringLiteral("back")));
    EXPECT_EQ(fromDisk<std::optional<QString>>([] { return Prefs::getString(QStringLiteral("app.e")); }),
              QStringLiteral("back"));

    // A file that was written before and then could not be.
    const QString moved = home.root() + QStringLiteral("/moved");
    // Puts the file on disk first, so that the failures below meet settings that were already
    // saved once.
    Prefs::setString(QStringLiteral("app.f"), QStringLiteral("kept"));
    ASSERT_TRUE(QDir().rename(fresh, moved));
    ASSERT_TRUE(block(fresh));
    EXPECT_THROW(Prefs::setString(QStringLiteral("app.g"), QStringLiteral("lost")), PrefsError);
    // Removing a key that exists also has to reach the file, so it must raise just as a setter
    // does.
    EXPECT_THROW(Prefs::remove(QStringLiteral("app.f")), PrefsError);
    // Only the blocking file is removed, without unblock(), because the renamed folder with its
    // settings takes this name back.
    ASSERT_TRUE(QFile::remove(fresh));
    ASSERT_TRUE(QDir().rename(moved, fresh));
    EXPECT_NO_THROW(Prefs::setString(QStringLiteral("app.h"), QStringLiteral("back")));
    EXPECT_EQ(fromDisk<std::optional<QString>>([] { return Prefs::getString(QStringLiteral("app.h")); }),
              QStringLiteral("back"));
}

}  // namespace
