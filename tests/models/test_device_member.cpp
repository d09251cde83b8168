/*
 * Pins down how a member record is read from JSON, written back, compared, hashed and turned into
 * display values, and how vehicle model words are parsed and named. Input goes through
 * DeviceMember::fromJson, which has three outcomes: no record for something that is not an object,
 * an exception for a number field of the wrong kind, and otherwise a record with defaults filled
 * in. fullMember supplies the filled record that the reading, writing and equality tests share, so
 * its values must agree with the JSON texts written out in those tests. Tests are independent of
 * each other, except that the display name test resets the shared L10n state before it starts.
 */
#include "models/device_member.h"

#include "core/l10n.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// Gives each field a value that differs from its default, so a reader or writer that drops a field
// cannot pass by luck. The addon total 5 and addon left 4 differ for the same reason: swapped keys
// would show. A new field in DeviceMember needs a value here, a key in both JSON texts and an
// entry in the equality test's change list.
DeviceMember fullMember() {
    DeviceMember m;
    m.tier = 3;
    m.source = "bought";
    m.name = QString::fromUtf8("尊享版");
    m.edition = "2026";
    m.icon = "tier_3";
    // The top byte is FF because fromJson makes every colour it reads opaque: "#0a1B2c" becomes
    // 0xFF0A1B2C. Another alpha here would break the round trip, since toJson does not write
    // alpha.
    m.colorValue = 0xFF0A1B2C;
    m.until = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    m.month = "2026-12";
    m.usedBytes = 1'234'567'890'123;
    m.trafficBytes = 10'737'418'240;
    m.cloudDownload = true;
    m.cloudDays = 30;
    m.throttled = true;
    m.limitLabel = "10G";
    m.cloudDeleteAfterDownload = true;
    m.trafficAddonTotalBytes = 5;
    m.trafficAddonLeftBytes = 4;
    // The LL suffix is needed because shifting a 32-bit int by 40 is undefined. The result,
    // 1099511627776, is the number spelled out in the JSON texts.
    m.cloudQuotaBytes = 1LL << 40;
    m.cloudUsedBytes = 1LL << 33;
    return m;
}

// Something that is not an object yields an empty optional, not an exception. Both overloads are
// covered, OrderedJson and QJsonValue, including the default-constructed value of each.
TEST(DeviceMemberFromJson, NoRecordUnlessAnObject) {
    EXPECT_FALSE(DeviceMember::fromJson(OrderedJson()));
    EXPECT_FALSE(DeviceMember::fromJson(json("[1,2]")));
    EXPECT_FALSE(DeviceMember::fromJson(json("\"tier\"")));
    EXPECT_FALSE(DeviceMember::fromJson(QJsonValue(QJsonArray{1})));
    EXPECT_FALSE(DeviceMember::fromJson(QJsonValue()));
}

// An object without keys is still a record. Callers can therefore tell "no record" (empty
// optional) from "a record that says nothing" (defaults).
TEST(DeviceMemberFromJson, EmptyObjectGivesDefaults) {
    const std::optional<DeviceMember> m = DeviceMember::fromJson(OrderedJson::object());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tier, 0);
    EXPECT_TRUE(m->source.isEmpty() && m->name.isEmpty() && m->edition.isEmpty() && m->icon.isEmpty()
                && m->month.isEmpty() && m->limitLabel.isEmpty());
    EXPECT_FALSE(m->cloudDownload || m->throttled || m->cloudDeleteAfterDownload);
    // The default colour is the same value that badly written colours fall back to in the table
    // below.
    EXPECT_EQ(m->colorValue, 0xFF8C95A3u);
    // A missing time stays an empty optional and does not turn into the date of second 0.
    EXPECT_FALSE(m->until);
    EXPECT_EQ(m->usedBytes + m->trafficBytes + m->cloudDays + m->trafficAddonTotalBytes + m->trafficAddonLeftBytes
                  + m->cloudQuotaBytes + m->cloudUsedBytes,
              0);
    // A default record is the same as one made from nothing.
    EXPECT_EQ(*m, DeviceMember{});
}

// The colour is written in mixed case on purpose: the digits must be read without regard to case
// to match fullMember.
TEST(DeviceMemberFromJson, ReadsEveryField) {
    const std::optional<DeviceMember> m = DeviceMember::fromJson(json(R"({
        "tier": 3, "source": "bought", "name": "尊享版", "edition": "2026", "icon": "tier_3",
        "color": "#0a1B2c", "until": 1800000000, "month": "2026-12", "used_bytes": 1234567890123,
        "traffic_bytes": 10737418240, "cloud_download": true, "cloud_days": 30, "throttled": true,
        "limit_label": "10G", "cloud_delete_after_download": true, "traffic_addon_total_bytes": 5,
        "traffic_addon_left_bytes": 4, "cloud_quota_bytes": 1099511627776, "cloud_used_bytes": 8589934592})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, fullMember());
    // Record equality also looks at the time spec, as the "until as UTC" change further down
    // shows. If fromJson built a UTC time, the comparison with fullMember, which uses local time,
    // would fail although the moment is the same.
    EXPECT_EQ(m->until->timeSpec(), Qt::LocalTime);
}

// Each row holds a JSON text and a predicate that looks only at the fields the row is about. The
// row's name is printed on failure, because the predicate itself only reports false.
TEST(DeviceMemberFromJson, FieldKindsTable) {
    struct Case {
        const char *name;
        const char *json;
        std::function<bool(const DeviceMember &)> check;
    };
    // Numbers are cut toward zero, so 2.9 gives 2 and -1.5 gives -1, where rounding down would
    // give -2. The cut comes before the test for a usable time: an until of 0.9 becomes 0 and
    // counts as none, while 1 is kept. A colour must be "#" and exactly six hex digits once outer
    // blanks are removed; anything else silently takes the default colour instead of raising.
    const std::vector<Case> cases = {
        {"fraction cut off", R"({"tier":2.9,"cloud_days":-1.5})",
         [](const DeviceMember &m) { return m.tier == 2 && m.cloudDays == -1; }},
        {"null number is zero", R"({"tier":null,"used_bytes":null})",
         [](const DeviceMember &m) { return m.tier == 0 && m.usedBytes == 0; }},
        {"huge double saturates", R"({"traffic_bytes":1e300})",
         [](const DeviceMember &m) { return m.trafficBytes == std::numeric_limits<qint64>::max(); }},
        {"texts not trimmed", R"({"name":"  A  ","month":" 12"})",
         [](const DeviceMember &m) { return m.name == "  A  " && m.month == " 12"; }},
        {"non-text in a text field gives its text form", R"({"name":12,"edition":true,"limit_label":1.5,"month":null})",
         [](const DeviceMember &m) {
             // Text fields accept other kinds by taking their text form, but null gives an empty
             // text and not the word "null".
             return m.name == "12" && m.edition == "true" && m.limitLabel == "1.5" && m.month.isEmpty();
         }},
        {"flags only for true itself", R"({"cloud_download":1,"throttled":"true","cloud_delete_after_download":false})",
         [](const DeviceMember &m) { return !m.cloudDownload && !m.throttled && !m.cloudDeleteAfterDownload; }},
        {"colour in mixed case", R"({"color":"#aBcDeF"})", [](const DeviceMember &m) { return m.colorValue == 0xFFABCDEFu; }},
        {"colour with blanks around", R"({"color":"  #000000 "})",
         [](const DeviceMember &m) { return m.colorValue == 0xFF000000u; }},
        {"colour without #", R"({"color":"ABCDEF"})", [](const DeviceMember &m) { return m.colorValue == 0xFF8C95A3u; }},
        {"colour with five digits", R"({"color":"#ABCDE"})", [](const DeviceMember &m) { return m.colorValue == 0xFF8C95A3u; }},
        {"colour with eight digits", R"({"color":"#FFABCDEF"})",
         [](const DeviceMember &m) { return m.colorValue == 0xFF8C95A3u; }},
        {"colour with a non-hex digit", R"({"color":"#ABCDEG"})",
         [](const DeviceMember &m) { return m.colorValue == 0xFF8C95A3u; }},
        {"colour with a sign", R"({"color":"#+ABCDE"})", [](const DeviceMember &m) { return m.colorValue == 0xFF8C95A3u; }},
        {"colour as a number", R"({"color":16777215})", [](const DeviceMember &m) { return m.colorValue == 0xFF8C95A3u; }},
        {"until zero", R"({"until":0})", [](const DeviceMember &m) { return !m.until; }},
        {"until negative", R"({"until":-5})", [](const DeviceMember &m) { return !m.until; }},
        {"until below one second", R"({"until":0.9})", [](const DeviceMember &m) { return !m.until; }},
        {"until one", R"({"until":1})",
         [](const DeviceMember &m) { return m.until && m.until->toSecsSinceEpoch() == 1; }},
        {"until with fraction", R"({"until":1800000000.7})",
         [](const DeviceMember &m) { return m.until && m.until->toSecsSinceEpoch() == 1800000000; }},
        {"until beyond any date", R"({"until":9223372036854775807})", [](const DeviceMember &m) { return !m.until; }},
        {"unknown keys ignored", R"({"extra":{"x":[1]},"tier":1})", [](const DeviceMember &m) { return m.tier == 1; }},
    };
    for (const Case &c : cases) {
        const std::optional<DeviceMember> m = DeviceMember::fromJson(json(c.json));
        // ASSERT and not EXPECT, because the next line dereferences the optional. A row without a
        // record therefore ends the whole test, and later rows do not run.
        ASSERT_TRUE(m) << c.name;
        EXPECT_TRUE(c.check(*m)) << c.name;
    }
}

// Number fields are the strict ones. A string is refused even when it holds digits, as in "3", and
// so is a bool, while null is accepted as zero according to the table above.
TEST(DeviceMemberFromJson, NumberFieldOfAnotherKindRaises) {
    for (const char *text : {R"({"tier":"3"})", R"({"used_bytes":true})", R"({"until":"1800000000"})",
                             R"({"cloud_days":[]})", R"({"cloud_used_bytes":{}})"}) {
        EXPECT_THROW(DeviceMember::fromJson(json(text)), DeviceMemberFormatError) << text;
    }
    // The QJsonValue path reports the same way.
    EXPECT_THROW(DeviceMember::fromJson(QJsonValue(QJsonObject{{"tier", "x"}})), AppException);
}

TEST(DeviceMemberToJson, KeysInFixedOrderAndRoundTrip) {
    const DeviceMember m = fullMember();
    const OrderedJson j = m.toJson();
    // Key order is part of the contract, so a new key has to be inserted at a chosen place here
    // and in the text below.
    EXPECT_EQ(j.keys(), QStringList({"tier", "source", "name", "edition", "icon", "color", "until", "month",
                                     "used_bytes", "traffic_bytes", "cloud_download", "cloud_days", "throttled",
                                     "limit_label", "cloud_delete_after_download", "traffic_addon_total_bytes",
                                     "traffic_addon_left_bytes", "cloud_quota_bytes", "cloud_used_bytes"}));
    // Comparing the whole text also fixes what the key list cannot show: no blanks between tokens,
    // upper-case colour digits, non-ASCII names written as they are, and large byte counts written
    // as plain integers without an exponent.
    EXPECT_EQ(j.toJson().toStdString(),
              R"({"tier":3,"source":"bought","name":"尊享版","edition":"2026","icon":"tier_3","color":"#0A1B2C",)"
              R"("until":1800000000,"month":"2026-12","used_bytes":1234567890123,"traffic_bytes":10737418240,)"
              R"("cloud_download":true,"cloud_days":30,"throttled":true,"limit_label":"10G",)"
              R"("cloud_delete_after_download":true,"traffic_addon_total_bytes":5,"traffic_addon_left_bytes":4,)"
              R"("cloud_quota_bytes":1099511627776,"cloud_used_bytes":8589934592})");

    // Every record fromJson makes survives toJson, through text and through Qt.
    const std::vector<const char *> sources = {
        "{}",
        R"({"color":"#abcdef","until":-3,"tier":-1})",
        R"({"until":253402300800,"color":"#000001","name":"\u0000\"x"})",
        R"({"tier":9223372036854775807,"used_bytes":-9223372036854775808})",
    };
    // The sources are picked for what a round trip could lose. An until of -3 reads as none, is
    // written as 0 and reads as none again. The name holds a zero character and a quote, so it
    // must be neither cut short nor left unescaped. The integers at both ends of the 64-bit range
    // would change if they passed through a double.
    for (const char *text : sources) {
        // Dereferencing without a check is fine here because every source is an object, and
        // fromJson gives a record for those.
        const DeviceMember made = *DeviceMember::fromJson(json(text));
        EXPECT_EQ(DeviceMember::fromJson(made.toJson()), made) << text;
        // Goes through the serialised text, so it also tests escaping and number formatting; the
        // line before hands the ordered JSON over directly, and the line after converts it to Qt's
        // own JSON type.
        EXPECT_EQ(DeviceMember::fromJson(*OrderedJson::parse(made.toJson().toJson())), made) << text;
        EXPECT_EQ(DeviceMember::fromJson(made.toJson().toQJsonValue()), made) << text;
    }
    EXPECT_EQ(DeviceMember::fromJson(m.toJson()), m);
}

TEST(DeviceMemberToJson, ColourAndUntilForms) {
    DeviceMember m;
    EXPECT_EQ(m.toJson().value("color").toString(), "#8C95A3");
    // A record without a time writes 0 instead of leaving the key out, which keeps the key list
    // fixed. Since fromJson reads 0 as none, nothing is lost.
    EXPECT_EQ(m.toJson().value("until"), OrderedJson(0));
    m.colorValue = 0x12000A0B;  // alpha is not written; the digits are zero-padded
    EXPECT_EQ(m.toJson().value("color").toString(), "#000A0B");
    // Case is not preserved: the colour is stored as a number and always written in upper case.
    EXPECT_EQ(DeviceMember::fromJson(json(R"({"color":"#abcdef"})"))->toJson().value("color").toString(), "#ABCDEF");
    m.until = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    EXPECT_EQ(m.toJson().value("until"), OrderedJson(1'700'000'000));
    // A negative time is not carried through. It became "none" on reading, so -86400 comes out as
    // 0.
    for (const char *text : {R"({"until":0})", R"({"until":-86400})"})
        EXPECT_EQ(DeviceMember::fromJson(json(text))->toJson().value("until"), OrderedJson(0)) << text;
}

TEST(DeviceMemberEquality, EveryFieldCountsAndHashFollows) {
    // The base must have until set, because two of the changes below dereference it.
    const DeviceMember base = fullMember();
    // One change per entry, so a failure names the field that operator== forgot. The "until as
    // UTC" entry keeps the moment and alters only the time spec. QDateTime's own == would call
    // those two equal, so comparing until with that operator alone is not enough.
    const std::vector<std::pair<const char *, std::function<void(DeviceMember &)>>> changes = {
        {"tier", [](DeviceMember &m) { m.tier += 1; }},
        {"source", [](DeviceMember &m) { m.source = "included"; }},
        {"name", [](DeviceMember &m) { m.name += "x"; }},
        {"edition", [](DeviceMember &m) { m.edition.clear(); }},
        {"icon", [](DeviceMember &m) { m.icon = "tier_1"; }},
        {"colorValue", [](DeviceMember &m) { m.colorValue ^= 1; }},
        {"until later", [](DeviceMember &m) { m.until = m.until->addSecs(1); }},
        {"until none", [](DeviceMember &m) { m.until.reset(); }},
        {"until as UTC", [](DeviceMember &m) { m.until = m.until->toUTC(); }},
        {"month", [](DeviceMember &m) { m.month = "2027-01"; }},
        {"usedBytes", [](DeviceMember &m) { m.usedBytes += 1; }},
        {"trafficBytes", [](DeviceMember &m) { m.trafficBytes += 1; }},
        {"cloudDownload", [](DeviceMember &m) { m.cloudDownload = !m.cloudDownload; }},
        {"cloudDays", [](DeviceMember &m) { m.cloudDays += 1; }},
        {"throttled", [](DeviceMember &m) { m.throttled = !m.throttled; }},
        {"limitLabel", [](DeviceMember &m) { m.limitLabel += "!"; }},
        {"cloudDeleteAfterDownload", [](DeviceMember &m) { m.cloudDeleteAfterDownload = !m.cloudDeleteAfterDownload; }},
        {"trafficAddonTotalBytes", [](DeviceMember &m) { m.trafficAddonTotalBytes += 1; }},
        {"trafficAddonLeftBytes", [](DeviceMember &m) { m.trafficAddonLeftBytes += 1; }},
        {"cloudQuotaBytes", [](DeviceMember &m) { m.cloudQuotaBytes += 1; }},
        {"cloudUsedBytes", [](DeviceMember &m) { m.cloudUsedBytes += 1; }},
    };
    // Starts with the hash of the base, then collects one hash per change. With 21 changes the set
    // must end up with 22 entries; a smaller size means that two of the records share a hash.
    QSet<size_t> hashes{qHash(base)};
    for (const auto &[name, change] : changes) {
        DeviceMember other = base;
        change(other);
        EXPECT_FALSE(other == base) << name;
        hashes.insert(qHash(other));
    }
    // Not a promise of the hash, but a hash that ignores a field would
    // collide here.
    EXPECT_EQ(hashes.size(), qsizetype(changes.size() + 1));

    DeviceMember copy = base;
    EXPECT_TRUE(copy == base);
    EXPECT_EQ(qHash(copy), qHash(base));
    // The same moment made another way is the same record.
    copy.until = QDateTime::fromMSecsSinceEpoch(base.until->toMSecsSinceEpoch());
    // Seconds and milliseconds lead to the same local time, so how the QDateTime was built must
    // not matter.
    EXPECT_TRUE(copy == base);
    EXPECT_EQ(qHash(copy), qHash(base));
    // QSet finds duplicates by hash first and equality second. Equal records with different hashes
    // could both stay in the set, which is why == and qHash have to change together.
    EXPECT_EQ(QSet<DeviceMember>({base, copy}).size(), 1);
}

TEST(DeviceMemberDerived, IconColourVisibility) {
    struct IconCase {
        qint64 tier;
        const char *icon;
        const char *asset;
    };
    // The icon name picks the picture, not the tier: tier 1 with "tier_5" shows tier_5. The tier
    // only acts as a gate, since 0 or below gives tier_0 whatever the icon says. Names outside the
    // known range, in another case or empty also fall back to tier_0, so a picture path always
    // comes back for these inputs.
    for (const IconCase &c : std::vector<IconCase>{
             {2, "tier_2", "assets/images/tiers/tier_2.png"},
             {1, "tier_5", "assets/images/tiers/tier_5.png"},
             {2, "tier_0", "assets/images/tiers/tier_0.png"},
             {2, "tier_6", "assets/images/tiers/tier_0.png"},
             {2, "gold", "assets/images/tiers/tier_0.png"},
             {2, "TIER_2", "assets/images/tiers/tier_0.png"},
             {2, "", "assets/images/tiers/tier_0.png"},
             {0, "tier_3", "assets/images/tiers/tier_0.png"},
             {-1, "tier_3", "assets/images/tiers/tier_0.png"},
         }) {
        DeviceMember m;
        m.tier = c.tier;
        m.icon = c.icon;
        EXPECT_EQ(m.iconAsset(), QString::fromUtf8(c.asset)) << c.tier << " " << c.icon;
    }

    DeviceMember m;
    m.colorValue = 0x80FF3300;
    // The channels come in the order alpha, red, green, blue, each divided by 255: 0x80 is
    // 128/255, 0xFF is 1.0, 0x33 is 51/255 and 0x00 is 0. The extra parentheses keep the macro
    // from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(m.color(), (MemberColor{128 / 255.0, 1.0, 51 / 255.0, 0.0}));

    struct VisibleCase {
        const char *source;
        qint64 tier;
        bool visible;
    };
    // Both conditions must hold: the source is exactly "bought", case included, and the tier is
    // above zero.
    for (const VisibleCase &c : std::vector<VisibleCase>{
             {"bought", 1, true}, {"bought", 0, false}, {"included", 3, false}, {"Bought", 3, false}, {"", 3, false}}) {
        DeviceMember v;
        v.source = c.source;
        v.tier = c.tier;
        EXPECT_EQ(v.visible(), c.visible) << c.source << " " << c.tier;
    }
}

TEST(VehicleModelTest, ParseWordsAndText) {
    // Blanks around the word and its case are ignored, but the word must match as a whole:
    // "lixiang" begins with "li" and is still unknown. A missing text and an empty one are treated
    // alike.
    const std::vector<std::pair<std::optional<QString>, VehicleModel>> cases = {
        {QString("tesla"), VehicleModel::tesla},
        {QString("  TeSLA \t"), VehicleModel::tesla},
        {QString("LEAP"), VehicleModel::leap},
        {QString(" li"), VehicleModel::li},
        {QString("lixiang"), VehicleModel::unknown},
        {QString("unknown"), VehicleModel::unknown},
        {QString(""), VehicleModel::unknown},
        {std::nullopt, VehicleModel::unknown},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(parseVehicleModel(text), expected) << text.value_or("<none>").toStdString();

    const std::vector<std::tuple<VehicleModel, const char *, const char *>> names = {
        {VehicleModel::tesla, "tesla", "VehicleModel.tesla"},
        {VehicleModel::leap, "leap", "VehicleModel.leap"},
        {VehicleModel::li, "li", "VehicleModel.li"},
        {VehicleModel::unknown, "unknown", "VehicleModel.unknown"},
    };
    for (const auto &[model, word, text] : names) {
        EXPECT_EQ(vehicleModelWord(model), word);
        EXPECT_EQ(toString(model), text);
        // The short word is the form that can be parsed back; toString carries the "VehicleModel."
        // prefix and is a separate form. The unknown model also survives, as its word parses to
        // unknown.
        EXPECT_EQ(parseVehicleModel(vehicleModelWord(model)), model);
    }
    // Fixes the numeric values at both ends, so inserting a model before unknown or reordering the
    // list fails here.
    EXPECT_EQ(int(VehicleModel::tesla), 0);
    EXPECT_EQ(int(VehicleModel::unknown), 3);
}

TEST(VehicleModelTest, DisplayNamesInSimplifiedChinese) {
    // displayName takes no language argument and so depends on shared L10n state. The reset has to
    // come first, or a language left over from another test could change the expected names.
    L10n::resetForTests();
    const std::vector<std::pair<VehicleModel, QString>> cases = {
        {VehicleModel::tesla, QString::fromUtf8("特斯拉")},
        {VehicleModel::leap, QString::fromUtf8("零跑")},
        {VehicleModel::li, QString::fromUtf8("理想")},
        {VehicleModel::unknown, QString::fromUtf8("未知车型")},
    };
    for (const auto &[model, name] : cases) EXPECT_EQ(displayName(model), name) << toString(model).toStdString();
}

}  // namespace
