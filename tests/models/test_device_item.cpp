/*
 * Tests the device card: what it derives from its disk warning, bridge mode and cloud end, how
 * copyWith changes it, when two cards are equal, and what the factory functions fill in. Many
 * checks build the wanted card field by field and compare whole cards, so they depend on the
 * card's equality, which has a test of its own. The time tests put a FakeClock in place before
 * they ask a card, since the card's methods take no time argument. The fixture resets the language
 * around each test, because the factories write translated status texts.
 */
#include "models/device_item.h"

#include "core/l10n.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kHourMs = 60LL * 60 * 1000;
// Needs 64 bits in the sums below: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
constexpr qint64 kDayMs = 24 * kHourMs;

// Has 32 characters; those from index 24 on, 89ABCDEF, are what the hotspot card shows in its
// name.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// The source is fixed, so two plans made here differ in their tier alone.
DeviceMember memberOnPlan(qint64 tier) {
    DeviceMember m;
    m.tier = tier;
    m.source = u"bought"_s;
    return m;
}

// A card with every field away from its default, so that a change that lands
// on the wrong field or a field that is not copied shows.
DeviceItem busyCard() {
    // A field added to DeviceItem needs a value here and a row in the copyWith table below, as the
    // compiler asks for neither. isOwner is false because a default card counts as the owner's.
    DeviceItem c;
    c.id = u"dev-007"_s;
    c.name = u"车库"_s;
    c.uid = kUid;
    c.cloudStorageExpiresAt = QDateTime::fromMSecsSinceEpoch(1'900'000'000'000);
    c.tfCardPresent = true;
    c.tfCardKnown = true;
    c.usbStoragePresent = true;
    c.usbStorageKnown = true;
    c.bridgeMode = u"usb"_s;
    c.bridgeModeKnown = true;
    c.bridgePrefer = u"tf"_s;
    c.isConnected = true;
    c.isRegistered = true;
    c.cloudStatusMessage = u"在线"_s;
    c.mcuVersion = u"m1"_s;
    c.mcuBuildTime = u"m2"_s;
    c.pyVersion = u"p1"_s;
    c.pyBuildTime = u"p2"_s;
    c.vehicleModel = u"li"_s;
    c.wifiPolicy = u"ap"_s;
    c.member = memberOnPlan(2);
    c.isOwner = false;
    c.ownerMasked = u"138****0000"_s;
    c.diskWarn = u"tf"_s;
    return c;
}

// The language belongs to the whole process. The reset before a test fixes the texts it expects,
// and the one after it keeps a change from reaching other tests.
class DeviceItemTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
};

// The text is split at commas and each piece must match a word in full: "tf!" means broken, "tf"
// means errors, and neither implies the other. So "tf!,usb" gives a broken card and errors on the
// USB storage, while "tf!!" matches nothing. Order and empty pieces do not matter.
TEST_F(DeviceItemTest, DiskWarningFlagsComparePiecesAsTheyAre) {
    struct Case {
        QString diskWarn;
        bool tfBroken, usbBroken, tfErrors, usbErrors;
    };
    const std::vector<Case> cases = {
        {u""_s, false, false, false, false},
        {u"tf!,usb"_s, true, false, false, true},
        {u"tf!, usb"_s, true, false, false, false},  // the blank stays part of " usb"
        {u"tf,usb!"_s, false, true, true, false},
        {u"usb!,tf!,usb,tf"_s, true, true, true, true},
        {u"tf,,usb"_s, false, false, true, true},
        {u"usb!,"_s, false, true, false, false},
        {u"TF!,USB"_s, false, false, false, false},
        {u" tf"_s, false, false, false, false},
        {u"tf!!"_s, false, false, false, false},
        {u"tf;usb"_s, false, false, false, false},
        {u"tfusb"_s, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.diskWarn.toStdString());
        const DeviceItem card = DeviceItem().copyWith({.diskWarn = c.diskWarn});
        EXPECT_EQ(card.tfBroken(), c.tfBroken);
        EXPECT_EQ(card.usbBroken(), c.usbBroken);
        EXPECT_EQ(card.tfErrors(), c.tfErrors);
        EXPECT_EQ(card.usbErrors(), c.usbErrors);
    }
}

// A mode that is not set counts as no, the same as any other word.
TEST_F(DeviceItemTest, BridgesEmmcOnlyForTheExactWord) {
    const std::vector<std::pair<std::optional<QString>, bool>> cases = {
        {u"emmc"_s, true}, {u"EMMC"_s, false}, {u" emmc"_s, false}, {u"tf"_s, false}, {std::nullopt, false},
    };
    for (const auto &[mode, expected] : cases) {
        DeviceItem card;
        card.bridgeMode = mode;
        EXPECT_EQ(card.bridgesEmmc(), expected) << mode.value_or(u"<none>"_s).toStdString();
    }
}

// The service is active while its end lies after now, and days are counted in whole days, rounded
// down. 47 h ahead is therefore active with 1 day left, and 1 ms ahead is active with 0 days. Zero
// days alone thus does not tell whether the service has ended; ask cloudStorageActive for that.
TEST_F(DeviceItemTest, CloudServiceWindowOnAFixedClock) {
    // Rows one millisecond from the limit work only because this clock stands still until the test
    // moves it.
    FakeClock clock;
    const qint64 now = clock.wallMs();
    struct Case {
        const char *label;
        std::optional<QDateTime> end;
        bool active;
        qint64 days;
    };
    const auto at = [](qint64 ms) { return std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(ms)); };
    const std::vector<Case> cases = {
        {"none", std::nullopt, false, 0},
        {"invalid date-time", QDateTime(), false, 0},
        {"an hour ago", at(now - kHourMs), false, 0},
        {"exactly now", at(now), false, 0},
        {"1 ms ahead", at(now + 1), true, 0},
        {"a day less 1 ms ahead", at(now + kDayMs - 1), true, 0},
        {"exactly a day ahead", at(now + kDayMs), true, 1},
        {"47 h ahead", at(now + 47 * kHourMs), true, 1},
        {"30 days and an hour ahead", at(now + 30 * kDayMs + kHourMs), true, 30},
        {"same moment in UTC", QDateTime::fromMSecsSinceEpoch(now + 3 * kDayMs, Qt::UTC), true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DeviceItem card;
        card.cloudStorageExpiresAt = c.end;
        EXPECT_EQ(card.cloudStorageActive(), c.active);
        EXPECT_EQ(card.cloudRemainingDays(), c.days);
    }

    // The reading moves with the clock, not with the moment the card was made.
    DeviceItem card;
    card.cloudStorageExpiresAt = at(now + 47 * kHourMs);
    // Puts the clock exactly on the end, which already counts as over.
    clock.setWallMs(now + 47 * kHourMs);
    EXPECT_FALSE(card.cloudStorageActive());
    EXPECT_EQ(card.cloudRemainingDays(), 0);
}

TEST_F(DeviceItemTest, RemainingDaysSaturateInsteadOfWrapping) {
    // A clock set far before 1970 and an end far in the future are further
    // apart than 64 bits of milliseconds hold.
    FakeClock clock(std::numeric_limits<qint64>::min() / 2 - 1);
    DeviceItem card;
    // The clock stands at -2^62 - 1 and the end at 2^62 + 1, so they are 2^63 + 2 ms apart, 3 more
    // than a qint64 holds. A wrapped difference would be negative and give a wrong day count. UTC
    // keeps local zone rules out of so distant a year.
    card.cloudStorageExpiresAt = QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::max() / 2 + 2, Qt::UTC);
    // An invalid end would read as not active, and the checks below would then fail for another
    // reason than the one under test.
    ASSERT_TRUE(card.cloudStorageExpiresAt->isValid());
    EXPECT_TRUE(card.cloudStorageActive());
    // The difference stops at the largest qint64, which makes 106,751,991,167 whole days.
    EXPECT_EQ(card.cloudRemainingDays(), std::numeric_limits<qint64>::max() / kDayMs);
}

// To clear an optional field, reset it on the copy itself, as the equality test below does with
// the plan.
TEST_F(DeviceItemTest, CopyWithoutChangesIsEqualAndKeepsIdentity) {
    const DeviceItem card = busyCard();
    EXPECT_EQ(card.copyWith(), card);
    EXPECT_EQ(card.copyWith({}), card);
    EXPECT_EQ(DeviceItem().copyWith(), DeviceItem());
    // None means "keep": an optional field is not cleared this way.
    const DeviceItem kept = card.copyWith({.cloudStorageExpiresAt = std::nullopt, .bridgeMode = std::nullopt,
                                           .member = std::nullopt});
    EXPECT_EQ(kept, card);
}

// Each row changes one field twice: through copyWith, and by hand on a plain copy. As whole cards
// are compared, a change that lands on a wrong field, or touches a second one, fails as well. The
// rows with an empty text show that this is a real value that replaces the old one, and not a sign
// for "keep".
TEST_F(DeviceItemTest, CopyWithReplacesExactlyTheGivenField) {
    struct Case {
        const char *field;
        DeviceItemChanges change;
        std::function<void(DeviceItem &)> expect;
    };
    // Declared before the table because a lambda in it holds a reference to this value. It differs
    // from the end in busyCard, as the row needs a real change.
    const QDateTime otherEnd = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    const std::vector<Case> cases = {
        {"name", {.name = u"新名"_s}, [](DeviceItem &c) { c.name = u"新名"_s; }},
        {"cloudStorageExpiresAt",
         {.cloudStorageExpiresAt = otherEnd},
         [&](DeviceItem &c) { c.cloudStorageExpiresAt = otherEnd; }},
        {"tfCardPresent", {.tfCardPresent = false}, [](DeviceItem &c) { c.tfCardPresent = false; }},
        {"tfCardKnown", {.tfCardKnown = false}, [](DeviceItem &c) { c.tfCardKnown = false; }},
        {"usbStoragePresent", {.usbStoragePresent = false}, [](DeviceItem &c) { c.usbStoragePresent = false; }},
        {"usbStorageKnown", {.usbStorageKnown = false}, [](DeviceItem &c) { c.usbStorageKnown = false; }},
        {"bridgeMode", {.bridgeMode = u"emmc"_s}, [](DeviceItem &c) { c.bridgeMode = u"emmc"_s; }},
        {"bridgeModeKnown", {.bridgeModeKnown = false}, [](DeviceItem &c) { c.bridgeModeKnown = false; }},
        {"bridgePrefer", {.bridgePrefer = u"usb"_s}, [](DeviceItem &c) { c.bridgePrefer = u"usb"_s; }},
        {"isConnected", {.isConnected = false}, [](DeviceItem &c) { c.isConnected = false; }},
        {"isRegistered", {.isRegistered = false}, [](DeviceItem &c) { c.isRegistered = false; }},
        {"cloudStatusMessage", {.cloudStatusMessage = u""_s}, [](DeviceItem &c) { c.cloudStatusMessage = u""_s; }},
        {"mcuVersion", {.mcuVersion = u"m9"_s}, [](DeviceItem &c) { c.mcuVersion = u"m9"_s; }},
        {"mcuBuildTime", {.mcuBuildTime = u"m8"_s}, [](DeviceItem &c) { c.mcuBuildTime = u"m8"_s; }},
        {"pyVersion", {.pyVersion = u"p9"_s}, [](DeviceItem &c) { c.pyVersion = u"p9"_s; }},
        {"pyBuildTime", {.pyBuildTime = u"p8"_s}, [](DeviceItem &c) { c.pyBuildTime = u"p8"_s; }},
        {"vehicleModel", {.vehicleModel = u"leap"_s}, [](DeviceItem &c) { c.vehicleModel = u"leap"_s; }},
        {"wifiPolicy", {.wifiPolicy = u"share"_s}, [](DeviceItem &c) { c.wifiPolicy = u"share"_s; }},
        {"member", {.member = memberOnPlan(5)}, [](DeviceItem &c) { c.member = memberOnPlan(5); }},
        {"isOwner", {.isOwner = true}, [](DeviceItem &c) { c.isOwner = true; }},
        {"ownerMasked", {.ownerMasked = u""_s}, [](DeviceItem &c) { c.ownerMasked = u""_s; }},
        {"diskWarn", {.diskWarn = u"usb!"_s}, [](DeviceItem &c) { c.diskWarn = u"usb!"_s; }},
    };
    const DeviceItem card = busyCard();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        DeviceItem expected = card;
        c.expect(expected);
        // With a value that busyCard already has, the row would pass even if copyWith ignored the
        // field. The line also proves that equality looks at this field.
        ASSERT_NE(expected, card) << "the row must change something";
        EXPECT_EQ(card.copyWith(c.change), expected);
    }
}

TEST_F(DeviceItemTest, EqualityCoversThePlanAndTheEndMoment) {
    const DeviceItem card = busyCard();
    EXPECT_NE(card.copyWith({.member = memberOnPlan(3)}), card);
    DeviceItem noPlan = card;
    // Done by hand, since copyWith takes an empty member as "keep".
    noPlan.member.reset();
    EXPECT_NE(noPlan, card);
    // The end counts as the moment and the kind of zone the card shows it in.
    DeviceItem utc = card;
    // Same instant, other kind of time. QDateTime itself calls the two equal, so the card has to
    // compare the kind of zone in addition.
    utc.cloudStorageExpiresAt = card.cloudStorageExpiresAt->toUTC();
    EXPECT_NE(utc, card);
    EXPECT_EQ(utc, utc.copyWith({.cloudStorageExpiresAt = card.cloudStorageExpiresAt->toUTC()}));
    DeviceItem invalid = card;
    invalid.cloudStorageExpiresAt = QDateTime();
    // An invalid end must equal itself, or a card that holds one would differ from its own copy.
    EXPECT_EQ(invalid, invalid.copyWith());
    EXPECT_NE(invalid, card);
}

TEST_F(DeviceItemTest, CardOfABoundDevice) {
    const DeviceItem plain = DeviceItem::forBoundDevice(u"dev-001"_s, u"我的车"_s, kUid);
    // Starts from a default card, so any field that the factory fills beyond these four shows up
    // as a difference.
    DeviceItem expected;
    expected.id = u"dev-001"_s;
    expected.name = u"我的车"_s;
    expected.uid = kUid;
    // This text is in the language that the fixture's reset selects.
    expected.cloudStatusMessage = u"正在连接云端..."_s;
    EXPECT_EQ(plain, expected);
    EXPECT_EQ(plain.wifiPolicy, u"off"_s);
    EXPECT_TRUE(plain.isOwner);
    EXPECT_TRUE(plain.ownerMasked.isEmpty());
    EXPECT_FALSE(plain.member || plain.vehicleModel || plain.bridgeMode || plain.cloudStorageExpiresAt);

    const QDateTime end = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    const DeviceItem listed = DeviceItem::forBoundDevice(u"dev-002"_s, u"B"_s, kUid,
                                                         {.cloudStorageExpiresAt = end,
                                                          .mcuVersion = u"1.2"_s,
                                                          .mcuBuildTime = u"b1"_s,
                                                          .pyVersion = u"3.4"_s,
                                                          .pyBuildTime = u"b2"_s,
                                                          .vehicleModel = u"tesla"_s,
                                                          .wifiPolicy = u"share"_s,
                                                          .member = memberOnPlan(1),
                                                          .isOwner = false,
                                                          .ownerMasked = u"139****1234"_s});
    // Built from the plain card through copyWith, whose fields the table above checks one by one.
    // The uid stays, as both cards are made with kUid.
    expected = plain.copyWith({.name = u"B"_s,
                               .cloudStorageExpiresAt = end,
                               .mcuVersion = u"1.2"_s,
                               .mcuBuildTime = u"b1"_s,
                               .pyVersion = u"3.4"_s,
                               .pyBuildTime = u"b2"_s,
                               .vehicleModel = u"tesla"_s,
                               .wifiPolicy = u"share"_s,
                               .member = memberOnPlan(1),
                               .isOwner = false,
                               .ownerMasked = u"139****1234"_s});
    // Set directly, because the id is not among the changes that copyWith is tested with.
    expected.id = u"dev-002"_s;
    EXPECT_EQ(listed, expected);
    // The card keeps the model as a word; vehicle() turns it into the enum value.
    EXPECT_EQ(listed.vehicle(), VehicleModel::tesla);
}

// Such a card starts as connected and registered, whereas a bound one starts with the text about
// connecting to the cloud. What it cannot know yet, the state of the storage and the bridge mode,
// must stay marked as unknown.
TEST_F(DeviceItemTest, CardOfAHotspotOnlyDevice) {
    // The capital L still has to give VehicleModel::leap below, so the model word need not be in
    // lower case here.
    const DeviceItem card = DeviceItem::forHotspotDevice(kUid, u"Leap"_s);
    // There is no "dev-" number for this card; its device number serves as the id too.
    EXPECT_EQ(card.id, kUid);
    EXPECT_EQ(card.uid, kUid);
    EXPECT_EQ(card.name, u"VYR_89ABCDEF"_s);
    EXPECT_TRUE(card.isConnected);
    EXPECT_TRUE(card.isRegistered);
    EXPECT_EQ(card.cloudStatusMessage, u"热点直连"_s);
    EXPECT_EQ(card.vehicle(), VehicleModel::leap);
    EXPECT_EQ(card.wifiPolicy, u"off"_s);
    EXPECT_TRUE(card.isOwner);
    EXPECT_FALSE(card.tfCardKnown || card.usbStorageKnown || card.bridgeModeKnown || card.member);

    // A number too short for the label still gives a card.
    const std::vector<std::pair<QString, QString>> names = {
        {u""_s, u"VYR_"_s},
        {u"0123456789ABCDEF01234567"_s, u"VYR_"_s},
        {u"0123456789ABCDEF012345678"_s, u"VYR_8"_s},
    };
    // The label takes the characters from index 24 on, not the last eight: 24 characters leave
    // nothing after "VYR_", and 25 leave just the "8".
    for (const auto &[number, name] : names) EXPECT_EQ(DeviceItem::forHotspotDevice(number).name, name);
    // Without a model word the vehicle is unknown.
    EXPECT_EQ(DeviceItem::forHotspotDevice(kUid).vehicle(), VehicleModel::unknown);
}

// Three digits are the least width, not a limit: 42 becomes 042, and 1000 keeps its four digits,
// so ids past 999 do not collide.
TEST_F(DeviceItemTest, CardIdsArePaddedToThreeDigits) {
    const std::vector<std::pair<int, QString>> cases = {
        {0, u"dev-000"_s}, {1, u"dev-001"_s}, {42, u"dev-042"_s}, {999, u"dev-999"_s}, {1000, u"dev-1000"_s},
    };
    for (const auto &[n, id] : cases) EXPECT_EQ(DeviceItem::cardId(n), id) << n;
}

}  // namespace
