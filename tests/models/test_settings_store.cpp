/*
 * Checks how AppSettingsStore carries settings between its in-memory copies and the text kept
 * under the Prefs keys. Most tests put raw text into Prefs, call a Store load or save, then
 * compare the in-memory reader with the stored text, so a value held only in memory can be told
 * from one that was written. Store is used through static calls whose state outlives a test, so
 * the fixture clears it around each one and restart() drops it in the middle. Where nothing may be
 * written, a marker is put under the key first and has to survive. The last tests need no store
 * and pin the enumerations' words and the labels.
 */
#include "core/app_paths.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "models/app_settings_store.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>

namespace {

using Store = AppSettingsStore;

// Reads the bytes as UTF-8, so Chinese literals and the const char * cells of the case tables can
// be compared with QString results.
QString u(const char *utf8) { return QString::fromUtf8(utf8); }

// What the print hook wrote to the console while `fn` ran.
QString printedBy(const std::function<void()> &fn) {
    // GoogleTest allows one stdout capture at a time and it ends only after fn returns, so fn must
    // not call printedBy() itself or let an exception out.
    testing::internal::CaptureStdout();
    fn();
    return QString::fromStdString(testing::internal::GetCapturedStdout());
}

class SettingsStoreTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, but the static state of Store lives on
    // in the process. Without the reset, a map filled by one test would answer lookups in the
    // next.
    void SetUp() override { Store::resetForTests(); }
    void TearDown() override { Store::resetForTests(); }

    // As after a restart: the in-memory copies are gone, the file is read anew.
    void restart() {
        // Resetting does not load anything: afterwards the readers of memory, such as
        // lastDeviceUid() and cachedMemberForUid(), answer "none" until the matching load is
        // called.
        Store::resetForTests();
        Prefs::reopen();
    }

    // Points the store at a file that cannot be created: its folder would have
    // to be made inside a regular file (permissions do not stop root).
    void breakStore() {
        // The blocker has to exist as a regular file before the path below it is used, otherwise
        // the folder could simply be created. A failing ASSERT_TRUE leaves this helper only, not
        // the test that called it.
        const QString blocker = home.root() + QStringLiteral("/blocker");
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a folder");
        f.close();
        AppPaths::setSettingsFile(blocker + QStringLiteral("/settings.ini"));
        // Comes after the path is changed, so that the reopened store works with the new path.
        Prefs::reopen();
    }

    // Equal arguments give equal records, so tests can write plan(2) again instead of keeping a
    // copy. The end is given in seconds since the epoch; without one the plan has no end.
    static DeviceMember plan(qint64 tier, std::optional<qint64> untilSecs = std::nullopt) {
        DeviceMember m;
        m.tier = tier;
        m.source = QStringLiteral("bought");
        m.name = u("标准版");
        m.icon = QStringLiteral("tier_%1").arg(tier);
        m.colorValue = 0xFF112233;
        if (untilSecs) m.until = QDateTime::fromSecsSinceEpoch(*untilSecs);
        m.cloudDays = 7;
        return m;
    }

    // The placeholder keeps a missing key apart from a stored empty text when a comparison fails.
    static QString storedMembers() { return Prefs::getString(Store::kMemberByUidKey).value_or(QStringLiteral("<absent>")); }

    // As a member it is built before SetUp() and destroyed after TearDown(), so both resets run
    // while the temporary home still exists.
    TempHome home;
};

// ---- language ------------------------------------------------------------------

TEST_F(SettingsStoreTest, LoadLanguageFromWordOrEarlierFlag) {
    // Both inputs are optional because an absent key and a key holding an empty text are separate
    // cases.
    struct Case {
        std::optional<const char *> word;
        std::optional<const char *> isChinese;  // written as stored text
        AppLanguage expected;
    };
    // A word that matches exactly decides; otherwise the flag does, and only "false" there means
    // English. So "fr" with "false" gives en through the flag, while "EN" without a flag and " en"
    // with "true" both end at zhHans: the word is neither trimmed nor matched without regard to
    // case.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, AppLanguage::zhHans},
        {std::nullopt, "false", AppLanguage::en},
        {std::nullopt, "true", AppLanguage::zhHans},
        {std::nullopt, "maybe", AppLanguage::zhHans},
        {"zh_hans", "false", AppLanguage::zhHans},
        {"zh_hant", std::nullopt, AppLanguage::zhHant},
        {"zh_hant", "false", AppLanguage::zhHant},
        {"en", "true", AppLanguage::en},
        {"fr", "false", AppLanguage::en},
        {"EN", std::nullopt, AppLanguage::zhHans},
        {" en", "true", AppLanguage::zhHans},
        {"", "false", AppLanguage::en},
    };
    for (const Case &c : cases) {
        // The rows share one store, so both keys are cleared first; a row with an absent value
        // would otherwise read what the row before it left.
        Prefs::remove(Store::kLanguageKey);
        Prefs::remove(Store::kIsChineseKey);
        if (c.word) Prefs::setString(Store::kLanguageKey, u(*c.word));
        if (c.isChinese) Prefs::setString(Store::kIsChineseKey, u(*c.isChinese));
        EXPECT_EQ(Store::loadLanguage(), c.expected)
            << c.word.value_or("<absent>") << " / " << c.isChinese.value_or("<absent>");
    }
    // The flag form the earlier versions wrote.
    Prefs::remove(Store::kLanguageKey);
    // The table stored the flag as text; here it goes in through setBool, and the load has to
    // understand that form too.
    Prefs::setBool(Store::kIsChineseKey, false);
    EXPECT_EQ(Store::loadLanguage(), AppLanguage::en);
}

TEST_F(SettingsStoreTest, SaveLanguageWritesWordAndNeverTheFlag) {
    for (const auto &[language, word] : std::vector<std::pair<AppLanguage, const char *>>{
             {AppLanguage::zhHant, "zh_hant"}, {AppLanguage::en, "en"}, {AppLanguage::zhHans, "zh_hans"}}) {
        // For zhHant the flag becomes false, which alone would load as en, and for en it becomes
        // true, which alone would load as zhHans. The load after the restart can therefore only be
        // right if the word wins.
        Prefs::setBool(Store::kIsChineseKey, language == AppLanguage::en);  // contradicts: must not matter
        Store::saveLanguage(language);
        EXPECT_EQ(Prefs::getString(Store::kLanguageKey), u(word));
        restart();
        EXPECT_EQ(Store::loadLanguage(), language);
    }
    // With the flag gone, a save must not bring it back.
    Prefs::remove(Store::kIsChineseKey);
    Store::saveLanguage(AppLanguage::en);
    EXPECT_FALSE(Prefs::contains(Store::kIsChineseKey));
}

// ---- last device ---------------------------------------------------------------

TEST_F(SettingsStoreTest, LastDeviceUid) {
    // The two readers differ: loadLastDeviceUid() reads the stored text and refreshes memory,
    // lastDeviceUid() only returns what memory holds.
    EXPECT_EQ(Store::loadLastDeviceUid(), std::nullopt);
    EXPECT_EQ(Store::lastDeviceUid(), std::nullopt);

    // An empty uid is ignored altogether. It creates no key here, and further down it does not
    // clear the uid that is already held.
    Store::saveLastDeviceUid(QString());
    EXPECT_FALSE(Prefs::contains(Store::kLastDeviceUidKey));
    EXPECT_EQ(Store::lastDeviceUid(), std::nullopt);

    Store::saveLastDeviceUid(QStringLiteral(" abc "));  // kept as given
    EXPECT_EQ(Store::lastDeviceUid(), QStringLiteral(" abc "));
    Store::saveLastDeviceUid(QString());
    EXPECT_EQ(Store::lastDeviceUid(), QStringLiteral(" abc "));
    // After the restart the uid is still in the file but not in memory, so lastDeviceUid() has
    // none until the load puts it back.
    restart();
    EXPECT_EQ(Store::lastDeviceUid(), std::nullopt);
    EXPECT_EQ(Store::loadLastDeviceUid(), QStringLiteral(" abc "));
    EXPECT_EQ(Store::lastDeviceUid(), QStringLiteral(" abc "));

    // An empty stored text counts as none, and replaces what memory held.
    Prefs::setString(Store::kLastDeviceUidKey, QString());
    EXPECT_EQ(Store::loadLastDeviceUid(), std::nullopt);
    EXPECT_EQ(Store::lastDeviceUid(), std::nullopt);
}

// ---- vehicle model per device ----------------------------------------------------

TEST_F(SettingsStoreTest, LoadVehicleEntriesSkipsMalformedOnes) {
    // Puts a pair in memory that the list below lacks, to show that a load replaces the map and
    // does not merge into it.
    Store::saveVehicleForUid(QStringLiteral("OLD"), QStringLiteral("tesla"));
    // Each entry is split at its first equals sign, so "TWO=li=x" becomes TWO with the model
    // "li=x". Entries without the sign, or with nothing on one side of it, are dropped, and of two
    // entries for one uid the later wins.
    Prefs::setStringList(Store::kVehicleByUidKey, {
                                                      QStringLiteral("=tesla"),
                                                      QStringLiteral("NOEQUALS"),
                                                      QStringLiteral("ENDS="),
                                                      QStringLiteral("TWO=li=x"),
                                                      QStringLiteral("MIXED=Tesla"),
                                                      QStringLiteral("DUP=leap"),
                                                      QStringLiteral("DUP=li"),
                                                      QStringLiteral(" SP = leap "),
                                                  });
    Store::loadVehicleByUid();
    // Lookups trim and upper-case the uid, but the load keeps stored keys as they are. "mixed"
    // therefore finds MIXED, while the key " SP " cannot be reached, since the blanks of any
    // lookup are cut off first.
    const std::vector<std::pair<const char *, std::optional<QString>>> expected = {
        {"OLD", std::nullopt},  // the load replaced the map
        {"", std::nullopt},
        {"NOEQUALS", std::nullopt},
        {"ENDS", std::nullopt},
        {"TWO", QStringLiteral("li=x")},
        {"mixed", QStringLiteral("Tesla")},  // the word as stored, the lookup normalised
        {"DUP", QStringLiteral("li")},
        {"SP", std::nullopt},               // stored with its blanks: " SP "
    };
    for (const auto &[uid, model] : expected) EXPECT_EQ(Store::vehicleForUid(u(uid)), model) << uid;

    // An absent list is an empty one.
    Prefs::remove(Store::kVehicleByUidKey);
    // The load has to empty the map when the key is missing, or TWO would still be found from the
    // load before.
    Store::loadVehicleByUid();
    EXPECT_EQ(Store::vehicleForUid(QStringLiteral("TWO")), std::nullopt);
}

TEST_F(SettingsStoreTest, SaveVehicleNormalisesAndWritesOnlyChanges) {
    // The uid is trimmed and upper-cased, the model trimmed and lower-cased, before either reaches
    // memory or the file.
    Store::saveVehicleForUid(QStringLiteral("  abc123 \t"), QStringLiteral(" TeSLA "));
    EXPECT_EQ(Store::vehicleForUid(QStringLiteral("ABC123")), QStringLiteral("tesla"));
    EXPECT_EQ(Store::vehicleForUid(QStringLiteral(" abc123")), QStringLiteral("tesla"));
    EXPECT_EQ(Prefs::getStringList(Store::kVehicleByUidKey), QStringList{QStringLiteral("ABC123=tesla")});

    // From here on, a write would replace this marker.
    const QStringList marker{QStringLiteral("MARK=er")};
    // Set behind the store's back: memory still holds ABC123 with tesla. A save compares with
    // memory and not with the file, so saving that same pair leaves the marker alone.
    Prefs::setStringList(Store::kVehicleByUidKey, marker);
    // Three kinds of call change nothing: a pair already held, a model that is missing, blank or
    // "unknown" in any case, and a blank uid. None of them may remove the model already held for
    // ABC123 either.
    const std::vector<std::pair<const char *, std::optional<QString>>> ignored = {
        {"ABC123", QStringLiteral("tesla")},  // same pair
        {"abc123 ", QStringLiteral("TESLA")},  // same pair once normalised
        {"ABC123", QStringLiteral("unknown")},
        {"ABC123", QStringLiteral(" UNKNOWN ")},
        {"ABC123", QStringLiteral("")},
        {"ABC123", QStringLiteral("   ")},
        {"ABC123", std::nullopt},
        {"", QStringLiteral("leap")},
        {"   ", QStringLiteral("leap")},
    };
    for (const auto &[uid, model] : ignored) {
        Store::saveVehicleForUid(u(uid), model);
        EXPECT_EQ(Prefs::getStringList(Store::kVehicleByUidKey), marker) << uid << " " << model.value_or("<none>").toStdString();
        EXPECT_EQ(Store::vehicleForUid(QStringLiteral("ABC123")), QStringLiteral("tesla"));
    }

    // A change writes the whole map, in insertion order; an update keeps its place.
    Store::saveVehicleForUid(QStringLiteral("b2"), QStringLiteral("Leap"));
    Store::saveVehicleForUid(QStringLiteral("c3"), QStringLiteral("bmw"));  // any word is kept
    Store::saveVehicleForUid(QStringLiteral("abc123"), QStringLiteral("li"));
    // The marker is gone because the list is written from memory. ABC123 was saved first and stays
    // first with its new model, followed by B2 and C3.
    const QStringList expected{QStringLiteral("ABC123=li"), QStringLiteral("B2=leap"), QStringLiteral("C3=bmw")};
    EXPECT_EQ(Prefs::getStringList(Store::kVehicleByUidKey), expected);

    restart();
    // Loading first brings the stored pairs back into the map, in their order, so the save of D4
    // below adds to them at the end.
    Store::loadVehicleByUid();
    EXPECT_EQ(Store::vehicleForUid(QStringLiteral("abc123")), QStringLiteral("li"));
    EXPECT_EQ(Store::vehicleForUid(QStringLiteral("b2")), QStringLiteral("leap"));
    Store::saveVehicleForUid(QStringLiteral("D4"), QStringLiteral("tesla"));
    EXPECT_EQ(Prefs::getStringList(Store::kVehicleByUidKey), expected + QStringList{QStringLiteral("D4=tesla")});
}

// ---- plan record per device ------------------------------------------------------

TEST_F(SettingsStoreTest, MemberSavedOnceAndWrittenAsOneOrderedObject) {
    const DeviceMember a = plan(2);
    const DeviceMember b = plan(3);
    // DEV-B is saved before DEV-A on purpose: a map sorted by key would write them the other way
    // round and fail the text comparison below.
    Store::saveMemberForUid(QStringLiteral(" dev-b "), b);
    Store::saveMemberForUid(QStringLiteral("dev-a"), a);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV-B")), b);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("dev-a ")), a);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("dev-c")), std::nullopt);

    // The whole stored text is compared, so the order of the entries and of the fields inside them
    // counts, not just their values.
    OrderedJson expected;
    expected.insert(QStringLiteral("DEV-B"), b.toJson());
    expected.insert(QStringLiteral("DEV-A"), a.toJson());
    EXPECT_EQ(storedMembers(), QString::fromUtf8(expected.toJson()));

    // An equal record writes nothing.
    Prefs::setString(Store::kMemberByUidKey, QStringLiteral("marker"));
    // A freshly built plan(2) equals the record in memory, which is what the save compares with;
    // the file holds only the marker by now. Blank uids are turned away without a write as well.
    Store::saveMemberForUid(QStringLiteral("dev-a"), plan(2));
    EXPECT_EQ(storedMembers(), QStringLiteral("marker"));
    Store::saveMemberForUid(QString(), a);
    Store::saveMemberForUid(QStringLiteral("  "), a);
    EXPECT_EQ(storedMembers(), QStringLiteral("marker"));

    // A changed one rewrites the whole map; the entry keeps its place.
    DeviceMember b2 = b;
    // A single differing field is enough to make the record count as changed.
    b2.usedBytes = 99;
    Store::saveMemberForUid(QStringLiteral("DEV-B"), b2);
    // Inserting a key that is already there replaces its value in place, so DEV-B stays ahead of
    // DEV-A in the expected text.
    expected.insert(QStringLiteral("DEV-B"), b2.toJson());
    EXPECT_EQ(storedMembers(), QString::fromUtf8(expected.toJson()));

    restart();
    // cachedMemberForUid() does not read the file on its own; loadMemberByUid() has to run first.
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV-A")), std::nullopt);  // not loaded yet
    Store::loadMemberByUid();
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV-A")), a);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV-B")), b2);
}

TEST_F(SettingsStoreTest, ExpiredMemberIsHiddenButStaysStored) {
    // Has to exist before the time is read on the next line, so that the end of the plan is
    // reckoned from the clock the test moves.
    FakeClock clock;
    // The end is kept in whole seconds. The exact check at the end below holds only if the fake
    // clock starts on a whole second, as a rest of milliseconds would put the end before now.
    const qint64 nowSecs = AppClock::nowMs() / 1000;
    const DeviceMember m = plan(1, nowSecs + 3600);
    Store::saveMemberForUid(QStringLiteral("DEV"), m);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV")), m);

    clock.advance(3600 * 1000);  // the end itself is not yet before now
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV")), m);
    // One millisecond past the end is enough, since a record is hidden once its end lies before
    // now.
    clock.advance(1);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV")), std::nullopt);
    // The lookup only hides the record; the stored text still carries it.
    EXPECT_TRUE(storedMembers().contains(QStringLiteral("\"DEV\"")));

    // Still held: equal to what is cached, so nothing is written...
    Prefs::setString(Store::kMemberByUidKey, QStringLiteral("marker"));
    Store::saveMemberForUid(QStringLiteral("DEV"), m);
    EXPECT_EQ(storedMembers(), QStringLiteral("marker"));
    // ...and visible again if the clock is put back.
    clock.setWallMs(AppClock::nowMs() - 10'000);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV")), m);

    // A plan without an end never expires.
    Store::saveMemberForUid(QStringLiteral("FOREVER"), plan(4));
    // The LL makes the product 64-bit from the first factor on: 100 * 365 * 86400 * 1000 is
    // 3,153,600,000,000, too large for 32 bits.
    clock.setWallMs(AppClock::nowMs() + 100LL * 365 * 86400 * 1000);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("FOREVER")), plan(4));
}

TEST_F(SettingsStoreTest, ForgetMemberWritesOnlyWhenSomethingWasRemoved) {
    Store::saveMemberForUid(QStringLiteral("ONE"), plan(1));
    Store::saveMemberForUid(QStringLiteral("TWO"), plan(2));

    Prefs::setString(Store::kMemberByUidKey, QStringLiteral("marker"));
    // THREE is not held, so nothing is removed and the marker must stay.
    Store::forgetMemberForUid(QStringLiteral("THREE"));
    EXPECT_EQ(storedMembers(), QStringLiteral("marker"));

    // The uid is trimmed and upper-cased here as it is for saves and lookups, so " one " removes
    // ONE. The write that follows replaces the marker with the entries that remain.
    Store::forgetMemberForUid(QStringLiteral(" one "));
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("ONE")), std::nullopt);
    OrderedJson expected;
    expected.insert(QStringLiteral("TWO"), plan(2).toJson());
    EXPECT_EQ(storedMembers(), QString::fromUtf8(expected.toJson()));

    Store::forgetMemberForUid(QStringLiteral("TWO"));
    // Removing the last entry leaves an empty object under the key; the key itself stays.
    EXPECT_EQ(storedMembers(), QStringLiteral("{}"));
}

TEST_F(SettingsStoreTest, LoadMembersKeepsObjectEntriesAsStored) {
    // Mixes entries that are objects with a number, a list and a null. ZED also carries a field
    // the record does not know, with inner keys out of alphabetical order, so any sorting or
    // re-encoding through DeviceMember would show in the text written back.
    const QString stored = u(R"({"ZED":{"tier":5,"future_field":[1,{"b":1,"a":2}],"source":"bought"},)"
                             R"("num":5,"list":[{"tier":1}],"null":null,"low":{"tier":2},"ALPHA":{}})");
    Prefs::setString(Store::kMemberByUidKey, stored);
    Store::loadMemberByUid();
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("ZED"))->tier, 5);
    // An empty object is a valid entry and gives a record with all its defaults.
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("ALPHA")), DeviceMember{});
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("NUM")), std::nullopt);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("LIST")), std::nullopt);
    // Keys are taken as stored, and lookups are upper-cased.
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("low")), std::nullopt);

    // Writing back keeps the entries, their order and their unknown fields.
    Store::saveMemberForUid(QStringLiteral("NEW"), plan(1));
    // num, list and null are missing because the load dropped them. "low" is still written back,
    // although its lower-case key cannot be found by a lookup.
    OrderedJson expected = *OrderedJson::parse(u(R"({"ZED":{"tier":5,"future_field":[1,{"b":1,"a":2}],"source":"bought"},)"
                                                   R"("low":{"tier":2},"ALPHA":{}})"));
    expected.insert(QStringLiteral("NEW"), plan(1).toJson());
    EXPECT_EQ(storedMembers(), QString::fromUtf8(expected.toJson()));

    // Texts that hold no entries leave the map empty, silently.
    for (const char *text : {"", "[]", "{}", "5", "{\"A\":[]}"}) {
        Prefs::setString(Store::kMemberByUidKey, u(text));
        // Only lines with the [MEMBER] tag matter here; other output is allowed.
        QString printed = printedBy([] { Store::loadMemberByUid(); });
        EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("ZED")), std::nullopt) << text;
        EXPECT_FALSE(printed.contains(QStringLiteral("[MEMBER]"))) << text;
    }
    Prefs::remove(Store::kMemberByUidKey);
    Store::loadMemberByUid();
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("NEW")), std::nullopt);
}

TEST_F(SettingsStoreTest, UnreadableMemberCacheIsLoggedAndIgnored) {
    // Held in memory so that the failed load below can be seen to empty the map and not leave the
    // old records standing.
    Store::saveMemberForUid(QStringLiteral("OLD"), plan(1));
    Prefs::setString(Store::kMemberByUidKey, QStringLiteral("{\"A\":{\"tier\":1},"));  // cut short
    const QString printed = printedBy([] { Store::loadMemberByUid(); });
    const QString line = u("[MEMBER] 本机会员缓存读不出,忽略: ");
    EXPECT_TRUE(printed.contains(line)) << printed.toStdString();
    // A line break straight after the prefix would mean that the error text is missing.
    EXPECT_FALSE(printed.contains(line + QLatin1Char('\n'))) << "the error follows the line";
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("OLD")), std::nullopt);
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("A")), std::nullopt);

    // An entry whose numbers are not numbers cannot be made into a record.
    Prefs::setString(Store::kMemberByUidKey, QStringLiteral("{\"BAD\":{\"tier\":\"gold\"}}"));
    // The entry is an object, so the load accepts it. Its tier is turned into a number only at the
    // lookup, which is why the log line is expected from there.
    Store::loadMemberByUid();
    // Starts with a value, so that the nullopt expected below can only come from the lookup.
    std::optional<DeviceMember> got = DeviceMember{};
    const QString printed2 = printedBy([&] { got = Store::cachedMemberForUid(QStringLiteral("BAD")); });
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(printed2.contains(line)) << printed2.toStdString();
    // Saving over it replaces it.
    Store::saveMemberForUid(QStringLiteral("BAD"), plan(2));
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("BAD")), plan(2));
}

// ---- store failures --------------------------------------------------------------

TEST_F(SettingsStoreTest, StoreFailures) {
    // From here on no write succeeds, so each value read back below comes from memory.
    breakStore();
    const QString writeLine = u("[MEMBER] 本机会员缓存写不进,忽略: ");

    // The member cache logs and keeps the new entry in memory.
    QString printed = printedBy([] { Store::saveMemberForUid(QStringLiteral("DEV"), plan(3)); });
    EXPECT_TRUE(printed.contains(writeLine)) << printed.toStdString();
    EXPECT_FALSE(printed.contains(writeLine + QLatin1Char('\n'))) << "the error follows the line";
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV")), plan(3));
    printed = printedBy([] { Store::forgetMemberForUid(QStringLiteral("DEV")); });
    EXPECT_TRUE(printed.contains(writeLine)) << printed.toStdString();
    // The entry is removed from memory even though the write that should follow fails.
    EXPECT_EQ(Store::cachedMemberForUid(QStringLiteral("DEV")), std::nullopt);

    // The fit setting swallows the failure.
    EXPECT_NO_THROW(Store::saveFileFitContain(true));
    // The save sets the cached value and marks it as loaded in spite of the failed write, so the
    // load on the next line answers from memory.
    EXPECT_TRUE(Store::fileFitContainCache());
    EXPECT_TRUE(Store::loadFileFitContain());

    // The others raise, with the in-memory copy already changed.
    EXPECT_THROW(Store::saveLanguage(AppLanguage::en), PrefsError);
    // The device number has to be an acceptable one to reach the write: for a blank number, or one
    // with a slash or a dot, nothing is stored and so nothing would be raised.
    EXPECT_THROW(Store::saveBridgeMedium(QStringLiteral("DEV"), AppBridgeMediumPreference::usbDisk), PrefsError);
    EXPECT_THROW(Store::saveLastDeviceUid(QStringLiteral("DEV")), PrefsError);
    // Memory is changed before the write, so a caller that catches PrefsError still sees the new
    // uid for the rest of the run.
    EXPECT_EQ(Store::lastDeviceUid(), QStringLiteral("DEV"));
    EXPECT_THROW(Store::saveVehicleForUid(QStringLiteral("dev"), QStringLiteral("Tesla")), PrefsError);
    // What memory holds is already normalised: "dev" with "Tesla" is found as DEV with tesla.
    EXPECT_EQ(Store::vehicleForUid(QStringLiteral("DEV")), QStringLiteral("tesla"));
    EXPECT_THROW(Store::saveLiveStreamMode(AppLiveStreamMode::keyframesOnly), PrefsError);
    EXPECT_EQ(Store::liveStreamModeCache(), AppLiveStreamMode::keyframesOnly);
}

// ---- live-stream mode, fit, medium ------------------------------------------------

TEST_F(SettingsStoreTest, LiveStreamMode) {
    // Before any load the cache answers with the default, fullFrames.
    EXPECT_EQ(Store::liveStreamModeCache(), AppLiveStreamMode::fullFrames);
    // Every second row is key_only, so the rows between them have to bring the cache back to
    // fullFrames. Without that, a load that left the cache alone on an absent or unknown word
    // would pass unnoticed. Only the exact word key_only selects keyframesOnly.
    const std::vector<std::pair<std::optional<const char *>, AppLiveStreamMode>> cases = {
        {"key_only", AppLiveStreamMode::keyframesOnly}, {std::nullopt, AppLiveStreamMode::fullFrames},
        {"key_only", AppLiveStreamMode::keyframesOnly}, {"full", AppLiveStreamMode::fullFrames},
        {"key_only", AppLiveStreamMode::keyframesOnly}, {"KEY_ONLY", AppLiveStreamMode::fullFrames},
        {"key_only", AppLiveStreamMode::keyframesOnly}, {"keyframes", AppLiveStreamMode::fullFrames},
    };
    for (const auto &[word, mode] : cases) {
        if (word) Prefs::setString(Store::kLiveStreamModeKey, u(*word));
        else Prefs::remove(Store::kLiveStreamModeKey);
        EXPECT_EQ(Store::loadLiveStreamMode(), mode) << word.value_or("<absent>");
        EXPECT_EQ(Store::liveStreamModeCache(), mode) << word.value_or("<absent>");
    }
    // The table ended on fullFrames, so this save and the one after it each change the mode.
    Store::saveLiveStreamMode(AppLiveStreamMode::keyframesOnly);
    EXPECT_EQ(Store::liveStreamModeCache(), AppLiveStreamMode::keyframesOnly);
    EXPECT_EQ(Prefs::getString(Store::kLiveStreamModeKey), QStringLiteral("key_only"));
    Store::saveLiveStreamMode(AppLiveStreamMode::fullFrames);
    EXPECT_EQ(Store::liveStreamModeCache(), AppLiveStreamMode::fullFrames);
    EXPECT_EQ(Prefs::getString(Store::kLiveStreamModeKey), QStringLiteral("full"));
}

TEST_F(SettingsStoreTest, FileFitReadOnceThenFromMemory) {
    // The loaded flag tells "read, and the answer is false" from "not read yet", which the value
    // alone cannot do.
    EXPECT_FALSE(Store::fileFitContainLoaded());
    Prefs::setBool(Store::kFileFitContainKey, true);
    EXPECT_TRUE(Store::loadFileFitContain());
    EXPECT_TRUE(Store::fileFitContainLoaded());
    // Now the file says false and memory says true; the next load must return true because it does
    // not read again.
    Prefs::setBool(Store::kFileFitContainKey, false);
    EXPECT_TRUE(Store::loadFileFitContain()) << "the store was read a second time";

    // Needed before the key is removed, as a value marked as loaded would hide the removal.
    Store::resetForTests();
    Prefs::remove(Store::kFileFitContainKey);
    EXPECT_FALSE(Store::loadFileFitContain());
    // A missing key counts as read too, with false as its value, so later loads do not go back to
    // the file.
    EXPECT_TRUE(Store::fileFitContainLoaded());

    // A save answers later loads without a read.
    Store::resetForTests();
    Store::saveFileFitContain(true);
    EXPECT_EQ(Prefs::getBool(Store::kFileFitContainKey), true);
    EXPECT_TRUE(Store::fileFitContainLoaded());
    // Contradicts the saved value, so a load that still read the file would return false and be
    // noticed.
    Prefs::setBool(Store::kFileFitContainKey, false);
    EXPECT_TRUE(Store::loadFileFitContain());
    EXPECT_TRUE(Store::fileFitContainCache());
}

TEST_F(SettingsStoreTest, BridgeMedium) {
    // Only the exact text "usb" selects the disk. Other case, a leading blank, an unknown word or
    // no word at all gives tfCard.
    const std::vector<std::pair<std::optional<const char *>, AppBridgeMediumPreference>> cases = {
        {std::nullopt, AppBridgeMediumPreference::tfCard}, {"usb", AppBridgeMediumPreference::usbDisk},
        {"tf", AppBridgeMediumPreference::tfCard},         {"USB", AppBridgeMediumPreference::tfCard},
        {"emmc", AppBridgeMediumPreference::tfCard},       {" usb", AppBridgeMediumPreference::tfCard},
    };
    for (const auto &[word, preference] : cases) {
        if (word) Prefs::setString(Store::kBridgeMediumKey, u(*word));
        else Prefs::remove(Store::kBridgeMediumKey);
        EXPECT_EQ(Store::loadBridgeMedium(), preference) << word.value_or("<absent>");
        // A device without a choice of its own reads the one of earlier versions.
        EXPECT_EQ(Store::loadBridgeMedium(QStringLiteral("0123456789ABCDEF0123456789A1B2C3")), preference)
            << word.value_or("<absent>");
    }
}

TEST_F(SettingsStoreTest, BridgeMediumIsKeptPerDevice) {
    const QString a = QStringLiteral("0123456789ABCDEF0123456789A1B2C3");
    const QString b = QStringLiteral("FEDCBA9876543210FEDCBA9876543210");
    EXPECT_EQ(Store::loadBridgeMedium(a), AppBridgeMediumPreference::tfCard) << "nothing stored";
    // Saved with a leading blank and in lower case; the number contains letters, so the key
    // checked next shows both the trimming and the upper-casing.
    Store::saveBridgeMedium(QStringLiteral(" ") + a.toLower(), AppBridgeMediumPreference::usbDisk);
    // Each device has a key of its own: the shared key, a dot, then the normalised number.
    EXPECT_EQ(Prefs::getString(Store::kBridgeMediumKey + u'.' + a), QStringLiteral("usb"));
    EXPECT_EQ(Store::loadBridgeMedium(a), AppBridgeMediumPreference::usbDisk);
    EXPECT_EQ(Store::loadBridgeMedium(b), AppBridgeMediumPreference::tfCard) << "another device's choice";
    // getString() returns an optional, so false here means that the key is absent, not that its
    // text is empty.
    EXPECT_FALSE(Prefs::getString(Store::kBridgeMediumKey)) << "the shared key is left alone";
    Store::saveBridgeMedium(b, AppBridgeMediumPreference::usbDisk);
    // Switches the first device back while the second one is on usbDisk, so the two loads below
    // must give different answers.
    Store::saveBridgeMedium(a, AppBridgeMediumPreference::tfCard);
    EXPECT_EQ(Store::loadBridgeMedium(a), AppBridgeMediumPreference::tfCard);
    EXPECT_EQ(Store::loadBridgeMedium(b), AppBridgeMediumPreference::usbDisk);
    // The earlier versions' single choice is the default of a device without
    // its own, never overrides one, and is not written again.
    const QString c = QStringLiteral("00000000000000000000000000000C0C");
    Prefs::setString(Store::kBridgeMediumKey, QStringLiteral("usb"));
    EXPECT_EQ(Store::loadBridgeMedium(c), AppBridgeMediumPreference::usbDisk);
    // An explicit choice of tfCard has to be stored like any other: if it were left out as the
    // default, the shared "usb" would now take over for this device.
    EXPECT_EQ(Store::loadBridgeMedium(a), AppBridgeMediumPreference::tfCard);
    // Writes the device's own key only; two lines below, the shared key must still read "usb".
    Store::saveBridgeMedium(c, AppBridgeMediumPreference::tfCard);
    EXPECT_EQ(Store::loadBridgeMedium(c), AppBridgeMediumPreference::tfCard);
    EXPECT_EQ(Prefs::getString(Store::kBridgeMediumKey), QStringLiteral("usb"));
    // Without the shared key, the numbers below must read the built-in default, and the last check
    // can notice a write that lands on that key by mistake.
    Prefs::remove(Store::kBridgeMediumKey);
    // A number that could reach into another key or group stores nothing.
    for (const QString &bad : {QString(), QStringLiteral("  "), QStringLiteral("AB/CD"), QStringLiteral("AB.CD")}) {
        // The refusal is quiet: nothing is raised, and the load that follows gives tfCard although
        // usbDisk was asked for.
        Store::saveBridgeMedium(bad, AppBridgeMediumPreference::usbDisk);
        EXPECT_EQ(Store::loadBridgeMedium(bad), AppBridgeMediumPreference::tfCard) << bad.toStdString();
    }
    // A blank number must not end up writing the choice shared by all devices.
    EXPECT_FALSE(Prefs::getString(Store::kBridgeMediumKey));
}

// ---- enumerations and labels -------------------------------------------------------

TEST(SettingsEnumerations, WordsTextFormsAndOrder) {
    // These words are what lies in users' settings files, and the loads match them exactly. After
    // a change to one, a choice saved earlier would no longer be recognised and would fall back to
    // a default.
    EXPECT_EQ(storedWord(AppLanguage::zhHans), "zh_hans");
    EXPECT_EQ(storedWord(AppLanguage::zhHant), "zh_hant");
    EXPECT_EQ(storedWord(AppLanguage::en), "en");
    EXPECT_EQ(storedWord(AppLiveStreamMode::fullFrames), "full");
    EXPECT_EQ(storedWord(AppLiveStreamMode::keyframesOnly), "key_only");
    EXPECT_EQ(storedWord(AppBridgeMediumPreference::tfCard), "tf");
    EXPECT_EQ(storedWord(AppBridgeMediumPreference::usbDisk), "usb");

    // The text form is the type name, a dot and the enumerator name. It is separate from the
    // stored word: zhHans prints as AppLanguage.zhHans but is stored as zh_hans.
    EXPECT_EQ(toString(AppLanguage::zhHans), "AppLanguage.zhHans");
    EXPECT_EQ(toString(AppLanguage::zhHant), "AppLanguage.zhHant");
    EXPECT_EQ(toString(AppLanguage::en), "AppLanguage.en");
    EXPECT_EQ(toString(AppLiveStreamMode::fullFrames), "AppLiveStreamMode.fullFrames");
    EXPECT_EQ(toString(AppLiveStreamMode::keyframesOnly), "AppLiveStreamMode.keyframesOnly");
    EXPECT_EQ(toString(AppBridgeMediumPreference::tfCard), "AppBridgeMediumPreference.tfCard");
    EXPECT_EQ(toString(AppBridgeMediumPreference::usbDisk), "AppBridgeMediumPreference.usbDisk");

    // Pins the numeric values, so that reordering the enumerators or putting a new one in between
    // is noticed.
    EXPECT_EQ(int(AppLanguage::zhHans), 0);
    EXPECT_EQ(int(AppLanguage::zhHant), 1);
    EXPECT_EQ(int(AppLanguage::en), 2);
    EXPECT_EQ(int(AppLiveStreamMode::keyframesOnly), 1);
    EXPECT_EQ(int(AppBridgeMediumPreference::usbDisk), 1);
}

TEST(SettingsLabels, BridgeMediumLabelsPerLanguage) {
    using P = AppBridgeMediumPreference;
    using L = AppLanguage;
    // Holds both texts for one pair of medium and language: label is the wording of the
    // preference, medium the bare name of the medium.
    struct Case {
        P preference;
        L language;
        const char *label;
        const char *medium;
    };
    // For the TF card the two Chinese scripts share the medium name and differ only in the label,
    // so those rows tell them apart by the label alone.
    for (const Case &c : std::vector<Case>{
             {P::tfCard, L::en, "TF card first", "TF card"},
             {P::tfCard, L::zhHans, "TF卡优先", "TF卡"},
             {P::tfCard, L::zhHant, "TF卡優先", "TF卡"},
             {P::usbDisk, L::en, "USB disk first", "USB disk"},
             {P::usbDisk, L::zhHans, "U盘优先", "U盘"},
             {P::usbDisk, L::zhHant, "U盤優先", "U盤"},
         }) {
        EXPECT_EQ(AppBridgeMediumPreferenceUi::label(c.preference, c.language), u(c.label)) << c.label;
        EXPECT_EQ(AppBridgeMediumPreferenceUi::mediumLabel(c.preference, c.language), u(c.medium)) << c.medium;
    }
}

TEST(SettingsLabels, LanguageUiPicksTheTextOfTheLanguage) {
    const QString en = QStringLiteral("Saved");
    const QString hans = u("锁存");
    EXPECT_EQ(AppLanguageUi::tr(AppLanguage::en, en, hans), en);
    EXPECT_EQ(AppLanguageUi::tr(AppLanguage::zhHans, en, hans), hans);
    // Without a Traditional text of its own, the result is converted from the Simplified one.
    EXPECT_EQ(AppLanguageUi::tr(AppLanguage::zhHant, en, hans), l10nToHant(hans));
    // A Traditional text that is passed in is used as it is, in place of the conversion. The two
    // calls below show that it has no effect on the other languages.
    EXPECT_EQ(AppLanguageUi::tr(AppLanguage::zhHant, en, hans, u("鎖存")), u("鎖存"));
    EXPECT_EQ(AppLanguageUi::tr(AppLanguage::en, en, hans, u("鎖存")), en);
    EXPECT_EQ(AppLanguageUi::tr(AppLanguage::zhHans, en, hans, u("鎖存")), hans);
}

}  // namespace
