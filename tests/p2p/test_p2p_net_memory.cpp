// The network failure memory on the fake clock: its keys, the 2 and 5 minute
// windows, the cap on what it answers, pruning and the 64-entry limit on
// every save, and stored values that are damaged or not what it wrote.
#include "core/app_clock.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "p2p/p2p_net_memory.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Failures of the peer-to-peer path are remembered per network in one JSON object in the
// preferences, which maps a network key to a count n and an end time until. The tests note
// failures and successes, move the fake clock across the windows, and check both the remaining
// skip time and the stored JSON. Some write the stored text themselves first, to begin from full,
// expired or damaged memories. The helpers run each coroutine to its end, so the stored value can
// be read right after a call, and the clock stands still between calls, so times are compared
// exactly.
class NetMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { LogBuffer::resetForTests(); }

    static qint64 skipLeft(const std::optional<QString> &key) { return runTask(P2pNetMemory::skipLeftMs(key)); }
    static void fail(const std::optional<QString> &key) { runTask(P2pNetMemory::noteFailure(key)); }
    static void succeed(const std::optional<QString> &key) { runTask(P2pNetMemory::noteSuccess(key)); }
    static std::optional<QString> stored() { return Prefs::getString(P2pNetMemory::kPrefsKey); }
    // A missing value becomes empty text, which does not parse and gives an empty object. Tests
    // that must tell "nothing stored" from "stored but empty" compare stored() instead.
    static QJsonObject storedObject() { return QJsonDocument::fromJson(stored().value_or(QString()).toUtf8()).object(); }
    // The end is an absolute wall-clock time in milliseconds, not a duration.
    static QJsonObject entry(qint64 n, qint64 until) { return QJsonObject{{u"n"_s, n}, {u"until"_s, until}}; }
    static void store(const QJsonObject &map) {
        Prefs::setString(P2pNetMemory::kPrefsKey, QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact)));
    }
    static QString lastLogLine() {
        const QStringList lines = LogBuffer::snapshot();
        return lines.isEmpty() ? QString() : lines.last();
    }

    TempHome home;
    FakeClock clock;
    // Has the form that keyFor builds: device, IPv6 network, IPv4 address, with "-" for a part
    // that is absent.
    const QString key = u"0123456789ABCDEF0123456789ABCDEF|-|203.0.113.7"_s;
};

TEST(NetMemoryKey, NetworkIsTheIpv6Slash64AndThePublicIpv4Address) {
    const QString uid = u"0123456789ABCDEF0123456789ABCDEF"_s;
    // The first 64 bits are written as 16 hex digits with leading zeros, so 2001:db8:85a3:1234
    // becomes 20010db885a31234. The rest of the address is left out, so hosts in the same /64
    // share a key.
    const QHostAddress v6(u"2001:db8:85a3:1234:8a2e:370:7334:1"_s);
    const struct {
        const char *name;
        std::optional<QHostAddress> address;
        // The port is cut off at the colon, so a new port on the same public address keeps the
        // key. A colon in first place cuts nothing, and ":abc" stays whole.
        std::optional<QString> c4;
        // No value means that neither part could be formed. An IPv4 address in the IPv6 slot
        // counts as absent, so alone it gives no key.
        std::optional<QString> key;
    } cases[] = {
        {"both", v6, u"203.0.113.7:50123"_s, uid + u"|20010db885a31234|203.0.113.7"_s},
        {"ipv6 only", v6, std::nullopt, uid + u"|20010db885a31234|-"_s},
        {"ipv4 only", std::nullopt, u"203.0.113.7:50123"_s, uid + u"|-|203.0.113.7"_s},
        {"ipv4 address given as ipv6 socket address", QHostAddress(u"192.0.2.1"_s), u"203.0.113.7:1"_s,
         uid + u"|-|203.0.113.7"_s},
        {"upper-case ipv6 text", QHostAddress(u"FE80::ABCD:1"_s), std::nullopt, uid + u"|fe80000000000000|-"_s},
        {"endpoint without port", std::nullopt, u"203.0.113.7"_s, uid + u"|-|203.0.113.7"_s},
        {"colon only at the start", std::nullopt, u":abc"_s, uid + u"|-|:abc"_s},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"ipv4 socket address and no endpoint", QHostAddress(u"192.0.2.1"_s), std::nullopt, std::nullopt},
        {"empty endpoint", std::nullopt, u""_s, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(P2pNetMemory::keyFor(uid, c.address, c.c4), c.key) << c.name;
}

TEST_F(NetMemoryTest, FirstFailureSkipsTwoMinutesEveryLaterOneFive) {
    const qint64 t0 = AppClock::nowMs();
    EXPECT_EQ(skipLeft(key), 0);
    const struct {
        // Every step fails while the previous window is still open, the last one 1 ms before it
        // ends.
        qint64 advanceMs;  // before the failure
        qint64 n;
        qint64 skipMs;
        const char *minutes;
    } steps[] = {
        {0, 1, 120'000, "2"},
        {60'000, 2, 300'000, "5"},
        {10'000, 3, 300'000, "5"},
        {299'999, 4, 300'000, "5"},
    };
    for (const auto &s : steps) {
        clock.advance(s.advanceMs);
        fail(key);
        // The new window counts from the moment of the failure and replaces the old one. The
        // second failure, 60 s after the first, ends 360 s after the first; the third comes 10 s
        // later and ends at 370 s.
        EXPECT_EQ(storedObject().value(key).toObject(), entry(s.n, AppClock::nowMs() + s.skipMs)) << s.n;
        EXPECT_EQ(skipLeft(key), s.skipMs) << s.n;
        // Only the end of the line is compared, so whatever the log puts in front does not matter.
        EXPECT_TRUE(lastLogLine().endsWith(u"[P2P] net remembered as failing #%1, skip %2 min (%3)"_s.arg(s.n).arg(
            QString::fromLatin1(s.minutes), key)))
            << lastLogLine().toStdString();
    }
    EXPECT_GT(AppClock::nowMs(), t0);
}

TEST_F(NetMemoryTest, SkipCountsDownIsCappedAndEndsWithTheWindow) {
    fail(key);
    // The end of the first window, worked out here so that the rows can be placed around it.
    const qint64 until = AppClock::nowMs() + 120'000;
    const struct {
        const char *name;
        qint64 wallMs;
        qint64 left;
    } cases[] = {
        {"at once", until - 120'000, 120'000},
        {"one ms before the end", until - 1, 1},
        {"at the end", until, 0},
        {"after the end", until + 50'000, 0},
        {"clock set back an hour", until - 3'600'000, 300'000},
    };
    for (const auto &c : cases) {
        // Sets the wall clock directly, also backwards. An hour before the end, 3,600,000 ms would
        // remain, but the answer is capped at 300,000, so a clock set back cannot block a network
        // for longer than the longest window.
        clock.setWallMs(c.wallMs);
        EXPECT_EQ(skipLeft(key), c.left) << c.name;
    }
    EXPECT_EQ(skipLeft(std::nullopt), 0);
    EXPECT_EQ(skipLeft(u"other|-|198.51.100.1"_s), 0);
}

TEST_F(NetMemoryTest, FailureAfterTheWindowButBeforeAnySaveCountsAsALaterOne) {
    fail(key);
    // This is 80 s past the end of the two-minute window. Reading gives 0 but leaves the entry
    // stored, so the next failure still finds n at 1 and makes it 2.
    clock.advance(200'000);
    EXPECT_EQ(skipLeft(key), 0);
    fail(key);
    EXPECT_EQ(storedObject().value(key).toObject(), entry(2, AppClock::nowMs() + 300'000));

    // Once another save has pruned the expired entry, the count starts over.
    clock.advance(300'000);
    // The clock now stands exactly at the end of the entry for key, which already counts as
    // expired. Saving a failure for another network removes it.
    fail(u"other|-|198.51.100.1"_s);
    EXPECT_FALSE(storedObject().contains(key));
    fail(key);
    EXPECT_EQ(storedObject().value(key).toObject(), entry(1, AppClock::nowMs() + 120'000));
}

TEST_F(NetMemoryTest, KeysKeepDevicesAndIpv6CandidatesApart) {
    const QHostAddress v6(u"2001:db8::1"_s);
    const QString c4 = u"203.0.113.7:50123"_s;
    const auto devA = P2pNetMemory::keyFor(u"A"_s, std::nullopt, c4);
    const auto devB = P2pNetMemory::keyFor(u"B"_s, std::nullopt, c4);
    const auto devAWithV6 = P2pNetMemory::keyFor(u"A"_s, v6, c4);
    fail(devA);
    EXPECT_EQ(skipLeft(devA), 120'000);
    EXPECT_EQ(skipLeft(devB), 0) << "another device on the same network";

    // A failure recorded with an IPv6 candidate never makes the IPv4-only
    // check skip; only a success with the same key clears it.
    succeed(devA);
    fail(devAWithV6);
    EXPECT_EQ(skipLeft(devA), 0);
    EXPECT_EQ(skipLeft(devAWithV6), 120'000);
    // The two keys differ in their IPv6 part, so this success leaves the other entry alone.
    succeed(devA);
    EXPECT_EQ(skipLeft(devAWithV6), 120'000);
    succeed(devAWithV6);
    EXPECT_EQ(skipLeft(devAWithV6), 0);
    EXPECT_EQ(storedObject(), QJsonObject());
}

TEST_F(NetMemoryTest, SuccessForgetsTheNetworkAndWritesOnlyWhenItWasKnown) {
    const qint64 now = AppClock::nowMs();
    // The expired entry is there to reveal a save: any write would prune it and change the stored
    // text.
    store({{key, entry(3, now + 100'000)}, {u"old"_s, entry(1, now - 1)}});
    const QString before = stored().value();
    succeed(u"unknown|-|1.2.3.4"_s);
    // The raw text is compared, so even a rewrite that only dropped the expired entry would be
    // noticed.
    EXPECT_EQ(stored(), before) << "nothing to forget, nothing written";
    succeed(std::nullopt);
    EXPECT_EQ(stored(), before);
    succeed(key);
    EXPECT_EQ(storedObject(), QJsonObject()) << "the key is gone and the save pruned the expired entry";
}

TEST_F(NetMemoryTest, EverySavePrunesExpiredEntriesAndKeepsTheLatest64) {
    const qint64 now = AppClock::nowMs();
    QJsonObject map;
    // Fills the memory to its limit with ends from 10,000 to 10,063 ms ahead. The padded numbers
    // run from dev00, which ends first, to dev63.
    for (int i = 0; i < 64; ++i) map.insert(u"dev%1|-|-"_s.arg(i, 2, 10, QChar(u'0')), entry(1, now + 10'000 + i));
    // Ends exactly now, which is the edge case: an entry must end later than now to be kept.
    map.insert(u"expired"_s, entry(1, now));
    map.insert(u"no until"_s, QJsonObject{{u"n"_s, 1}});
    map.insert(u"not an object"_s, 5);
    store(map);

    // Its end is 120,000 ms ahead, later than the others, so the new entry stays and dev00 has to
    // make room.
    fail(key);  // the 65th live entry
    const QJsonObject after = storedObject();
    EXPECT_EQ(after.size(), 64);
    EXPECT_FALSE(after.contains(u"dev00|-|-"_s)) << "the entry with the earliest end goes";
    EXPECT_TRUE(after.contains(u"dev01|-|-"_s));
    EXPECT_TRUE(after.contains(u"dev63|-|-"_s));
    EXPECT_TRUE(after.contains(key));
    for (const char *gone : {"expired", "no until", "not an object"}) EXPECT_FALSE(after.contains(QString::fromLatin1(gone))) << gone;
}

TEST_F(NetMemoryTest, DamagedStoredValuesReadAsAnEmptyMemoryAndAreReplaced) {
    // Read once for the whole table. The clock is not moved in the loop, so an end of now + 5'000
    // leaves exactly 5,000 ms in each row.
    const qint64 now = AppClock::nowMs();
    const struct {
        const char *name;
        QString text;
        // The end is read on its own, without regard to a damaged count: a text for n still leaves
        // 60,000 ms. An end of 1e300 is cut to the cap of 300,000, and a fraction of a millisecond
        // is dropped.
        qint64 skipLeft;      // for `key`
        // The count that the next failure stores. A readable n is used even if the end is damaged,
        // so 1 becomes 2; 1.9 counts as 1 and also gives 2, while -1e300 gives 1.
        qint64 nAfterFailure; // 0: noteFailure(key) has no effect
        bool keptOther;       // whether "other" survives the next save
    } cases[] = {
        {"empty text", u""_s, 0, 1, false},
        {"not json", u"{{ not json"_s, 0, 1, false},
        {"json array", u"[1,2,3]"_s, 0, 1, false},
        {"json number", u"42"_s, 0, 1, false},
        {"json text", u"\"x\""_s, 0, 1, false},
        {"entry is a number", u"{\"%1\":7}"_s.arg(key), 0, 1, false},
        {"until is a text", u"{\"%1\":{\"n\":1,\"until\":\"later\"}}"_s.arg(key), 0, 2, false},
        {"n is a text", u"{\"%1\":{\"n\":\"two\",\"until\":%2}}"_s.arg(key).arg(now + 60'000), 60'000, 0, false},
        {"until far beyond any time", u"{\"%1\":{\"n\":1,\"until\":1e300}}"_s.arg(key), 300'000, 2, false},
        {"until fractional", u"{\"%1\":{\"n\":1.9,\"until\":%2.75}}"_s.arg(key).arg(now + 5'000), 5'000, 2, false},
        {"n huge", u"{\"%1\":{\"n\":-1e300,\"until\":%2}}"_s.arg(key).arg(now + 5'000), 5'000, 1, false},
        {"another damaged entry",
         u"{\"other\":{\"until\":[1]},\"%1\":{\"n\":1,\"until\":%2}}"_s.arg(key).arg(now + 5'000), 5'000, 2, false},
        {"another good entry", u"{\"other\":{\"n\":1,\"until\":%1}}"_s.arg(now + 5'000), 0, 1, true},
    };
    for (const auto &c : cases) {
        Prefs::setString(P2pNetMemory::kPrefsKey, c.text);
        // Read before the failure is noted, because the failure replaces the damaged value.
        EXPECT_EQ(skipLeft(key), c.skipLeft) << c.name;
        fail(key);
        const QJsonObject after = storedObject();
        if (c.nAfterFailure == 0) {
            // The raw text must be untouched, which shows that nothing was saved at all.
            EXPECT_EQ(stored(), c.text) << c.name << ": a damaged entry ends the operation without effect";
        } else {
            EXPECT_EQ(after.value(key).toObject().value(u"n"_s).toInteger(), c.nAfterFailure) << c.name;
            EXPECT_EQ(after.contains(u"other"_s), c.keptOther) << c.name;
            // Besides key, only a sound and unexpired "other" may remain, so the size also shows
            // that no damaged entry was carried over.
            EXPECT_EQ(after.size(), c.keptOther ? 2 : 1) << c.name;
        }
        // Leaves no value behind, so the load after the loop reads a memory that is absent and
        // must still give an empty object.
        Prefs::remove(P2pNetMemory::kPrefsKey);
    }
    EXPECT_EQ(P2pNetMemory::load(), QJsonObject());
}

}  // namespace
