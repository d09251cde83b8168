/*
 * Feeds JSON texts and plain words through the number, flag, record, bridge mode, masking and
 * busy-state readers, and pins what each yields for well-formed, odd and absent input. Most tests
 * are tables: a row pairs an input with its expected results, and the input is streamed into the
 * failure message, so a new edge case is usually just a new row. The first two tests fix the rules
 * for single values; the record tests then meet the same rules field by field, such as 6.9 read as
 * 6.
 */
#include "messaging/device_status.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The two ends of the 64-bit range. Quoted numbers sit on each end and one past it, where the
// result changes from a value to none.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// One table drives three readers, so a row shows where they differ. truncatedInteger takes JSON
// numbers only and cuts towards zero, so -6.9 gives -6. wifiInt also takes text, but only whole
// decimal digits with an optional sign: "+7" gives 7, while " 6", "6.0" and "0x10" give nothing.
TEST(DeviceJsonNumbersTest, IntegersFromNumbersAndTexts) {
    struct Case {
        const char *value;
        std::optional<qint64> truncated;  // truncatedInteger
        // True in exactly the rows where truncated is empty. Null is the exception to that pairing
        // and is checked after the loop.
        bool strictWrongKind;             // readStrictInteger
        // Equals truncated wherever that has a value; the two differ only for quoted integers.
        std::optional<qint64> wifi;       // wifiInt
    };
    // The range is lopsided for numbers held as doubles: 2^63 is one past the largest value and is
    // refused, while -2^63 is the smallest value and is accepted. That is why 9223372036854775808
    // gives nothing but -9223372036854775809.0, once rounded, gives kMin.
    const std::vector<Case> cases = {
        {"6", 6, false, 6},
        {"6.9", 6, false, 6},
        {"-6.9", -6, false, -6},
        {"-0.5", 0, false, 0},
        {"\"6\"", std::nullopt, true, 6},
        {"\"-12\"", std::nullopt, true, -12},
        {"\"+7\"", std::nullopt, true, 7},
        {"\"six\"", std::nullopt, true, std::nullopt},
        {"\"6.0\"", std::nullopt, true, std::nullopt},
        {"\" 6\"", std::nullopt, true, std::nullopt},
        {"\"\"", std::nullopt, true, std::nullopt},
        {"\"-\"", std::nullopt, true, std::nullopt},
        {"\"0x10\"", std::nullopt, true, std::nullopt},
        {"\"9223372036854775807\"", std::nullopt, true, kMax},
        {"\"-9223372036854775808\"", std::nullopt, true, kMin},
        {"\"9223372036854775808\"", std::nullopt, true, std::nullopt},
        {"\"-9223372036854775809\"", std::nullopt, true, std::nullopt},
        {"\"99999999999999999999\"", std::nullopt, true, std::nullopt},
        {"9223372036854775807", kMax, false, kMax},
        {"-9223372036854775808", kMin, false, kMin},
        // Numbers beyond 64 bits are a wrong kind, never a clamped or undefined value.
        {"9223372036854775808", std::nullopt, true, std::nullopt},
        {"-9223372036854775809.0", kMin, false, kMin},  // rounds to -2^63 as a double
        {"-1e19", std::nullopt, true, std::nullopt},
        {"1e300", std::nullopt, true, std::nullopt},
        {"-1e300", std::nullopt, true, std::nullopt},
        {"true", std::nullopt, true, std::nullopt},
        {"[6]", std::nullopt, true, std::nullopt},
        {"{\"a\":6}", std::nullopt, true, std::nullopt},
    };
    for (const Case &c : cases) {
        const OrderedJson value = json(c.value);
        EXPECT_EQ(truncatedInteger(value), c.truncated) << c.value;
        const StrictInteger strict = readStrictInteger(value);
        EXPECT_EQ(strict.wrongKind, c.strictWrongKind) << c.value;
        // A wrong kind must come without a number. Otherwise the strict reader truncates as
        // truncatedInteger does, so 6.9 gives 6 and is not an error.
        EXPECT_EQ(strict.value, c.strictWrongKind ? std::nullopt : c.truncated) << c.value;
        EXPECT_EQ(wifiInt(value), c.wifi) << c.value;
    }
    // The one input with neither a value nor a wrong kind, which lets a caller tell a missing
    // number from a malformed one.
    const StrictInteger null = readStrictInteger(OrderedJson());
    EXPECT_FALSE(null.wrongKind);
    EXPECT_EQ(null.value, std::nullopt);
    EXPECT_EQ(wifiInt(OrderedJson()), std::nullopt);
}

// Each value is read with both defaults. Equal columns mean the value itself decided; differing
// columns mean it was no flag and the default came through. Any non-zero number is true, even 0.4,
// so a flag must not be truncated to an integer first. Text never counts, not even "1", which
// wifiInt would read as 1.
TEST(DeviceJsonNumbersTest, FlagsWithDefaults) {
    struct Case {
        const char *value;
        bool withFalse;  // wifiFlag(value, false)
        bool withTrue;   // wifiFlag(value, true)
    };
    const std::vector<Case> cases = {
        {"true", true, true},   {"false", false, false}, {"1", true, true},
        {"0", false, false},    {"0.0", false, false},   {"-0.0", false, false},
        {"0.4", true, true},    {"-3", true, true},      {"1e300", true, true},
        {"\"1\"", false, true}, {"\"true\"", false, true}, {"null", false, true},
        {"[1]", false, true},   {"{}", false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wifiFlag(json(c.value), false), c.withFalse) << c.value;
        EXPECT_EQ(wifiFlag(json(c.value), true), c.withTrue) << c.value;
    }
}

// local_sid and local_code come from the outer message, the other fields from the nested wifi_cfg
// object.
TEST(WifiRecordsTest, WifiCfgFromAMessage) {
    const OrderedJson message = json(R"({"msg_type":"wifi_cfg","local_sid":"4242","local_code":"  8Z3K \n",
        "wifi_cfg":{"built":0,"en":1,"ssid":"Veyra-1","psk":"s3cret","ch":6.9,"st":"ap_up","err":null,
                    "pol":"1","ok":false,"why":"busy"}})");
    const std::optional<AppWifiCfg> cfg = AppWifiCfg::fromMessage(message);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->local_sid, 4242);
    // The blanks and the line break around the code are trimmed.
    EXPECT_EQ(cfg->local_code, u"8Z3K"_s);
    EXPECT_FALSE(cfg->built);
    EXPECT_TRUE(cfg->en);
    EXPECT_EQ(cfg->ssid, u"Veyra-1"_s);
    EXPECT_EQ(cfg->psk, u"s3cret"_s);
    EXPECT_EQ(cfg->ch, 6);
    EXPECT_EQ(cfg->st, u"ap_up"_s);
    EXPECT_EQ(cfg->err, u""_s);
    EXPECT_EQ(cfg->pol, 1);
    EXPECT_FALSE(cfg->ok);
    EXPECT_EQ(cfg->why, u"busy"_s);

    // Wrong kinds give each field's default; numbers and flags become their text forms.
    const std::optional<AppWifiCfg> odd = AppWifiCfg::fromMessage(json(
        R"({"local_sid":1e300,"local_code":12,"wifi_cfg":{"built":"no","en":"1","ssid":5,"psk":true,
            "ch":"six","pol":[1],"ok":{},"st":1.5}})"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->local_sid, std::nullopt);
    EXPECT_EQ(odd->local_code, u"12"_s);
    // "no" is text and therefore not a flag, so built keeps its default of true. The "1" given for
    // en is ignored in the same way and leaves false.
    EXPECT_TRUE(odd->built);
    EXPECT_FALSE(odd->en);
    EXPECT_EQ(odd->ssid, u"5"_s);
    EXPECT_EQ(odd->psk, u"true"_s);
    EXPECT_EQ(odd->ch, std::nullopt);
    EXPECT_EQ(odd->pol, std::nullopt);
    EXPECT_TRUE(odd->ok);
    EXPECT_EQ(odd->st, u"1.5"_s);

    // An empty configuration object reads as all defaults.
    const AppWifiCfg empty = AppWifiCfg::fromJson(OrderedJson::object(), QString(), std::nullopt);
    // Equality only shows that both ways of making a record agree; the checks after it pin which
    // defaults those are.
    EXPECT_EQ(empty, AppWifiCfg());
    EXPECT_TRUE(empty.built);
    EXPECT_TRUE(empty.ok);
    EXPECT_FALSE(empty.en);

    // Without an object under wifi_cfg there is no record at all, unlike the empty object above,
    // which gives one full of defaults. An array is refused even when it holds an object.
    for (const char *text : {R"({"msg_type":"wifi_cfg"})", R"({"wifi_cfg":null})", R"({"wifi_cfg":"x"})",
                             R"({"wifi_cfg":[{}]})", "[]", "null"})
        EXPECT_EQ(AppWifiCfg::fromMessage(json(text)), std::nullopt) << text;
}

TEST(WifiRecordsTest, WifiStatusAndBackupStatus) {
    const AppWifiStatus wifi = AppWifiStatus::fromJson(
        json(R"({"en":true,"st":"absent","ssid":"V","ch":"11","sta":2.7,"ip":"192.0.2.1","pol":0})"));
    EXPECT_TRUE(wifi.en);
    EXPECT_EQ(wifi.st, u"absent"_s);
    EXPECT_EQ(wifi.ssid, u"V"_s);
    EXPECT_EQ(wifi.ch, 11);
    EXPECT_EQ(wifi.sta, 2);
    EXPECT_EQ(wifi.ip, u"192.0.2.1"_s);
    EXPECT_EQ(wifi.pol, 0);

    const AppWifiStatus bare = AppWifiStatus::fromJson(json(R"({"sta":"many","ch":null})"));
    // Unreadable numbers fall back per field: sta becomes 0, while ch stays empty.
    EXPECT_EQ(bare, AppWifiStatus());
    EXPECT_EQ(bare.sta, 0);
    EXPECT_EQ(bare.ch, std::nullopt);

    const AppBackupStatus empty = AppBackupStatus::fromJson(json("{}"));
    // ok and on default to true but slow to false, so an empty reply reads as a working state.
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.on);
    EXPECT_FALSE(empty.slow);
    EXPECT_TRUE(empty.st.isEmpty() && empty.why.isEmpty() && empty.last.isEmpty());
    EXPECT_EQ(empty.q, 0);
    EXPECT_EQ(empty.n, 0);
    EXPECT_EQ(empty.fmb, 0);

    const AppBackupStatus busy = AppBackupStatus::fromJson(json(
        R"({"ok":1,"on":0,"st":"pause","why":"live","q":"12","n":340,"fmb":1e300,"last":"/tf/a.mp4","slow":true})"));
    EXPECT_TRUE(busy.ok);
    EXPECT_FALSE(busy.on);
    EXPECT_EQ(busy.st, u"pause"_s);
    EXPECT_EQ(busy.why, u"live"_s);
    // Integer fields here accept quoted digits, as wifiInt does.
    EXPECT_EQ(busy.q, 12);
    EXPECT_EQ(busy.n, 340);
    EXPECT_EQ(busy.fmb, 0);  // no 64-bit value: the default
    EXPECT_EQ(busy.last, u"/tf/a.mp4"_s);
    EXPECT_TRUE(busy.slow);

    // Records read from something that is not an object keep every default.
    for (const char *text : {"null", "[]", "\"wifi\"", "3"}) {
        // These readers return a default record where AppWifiCfg::fromMessage returns none, so a
        // caller cannot tell from the result that the input was no object.
        EXPECT_EQ(AppWifiStatus::fromJson(json(text)), AppWifiStatus()) << text;
        EXPECT_EQ(AppBackupStatus::fromJson(json(text)), AppBackupStatus()) << text;
    }
}

// toString and parseAppBridgeMode are not inverses: the first gives "AppBridgeMode.tfCard", the
// second reads "tf". The numeric values are pinned too, so reordering the enumerators fails here.
TEST(BridgeModeTest, WordsAndTextForms) {
    EXPECT_EQ(int(AppBridgeMode::tfCard), 0);
    EXPECT_EQ(int(AppBridgeMode::usbDisk), 1);
    EXPECT_EQ(int(AppBridgeMode::emmc), 2);
    EXPECT_EQ(toString(AppBridgeMode::tfCard), u"AppBridgeMode.tfCard"_s);
    EXPECT_EQ(toString(AppBridgeMode::usbDisk), u"AppBridgeMode.usbDisk"_s);
    EXPECT_EQ(toString(AppBridgeMode::emmc), u"AppBridgeMode.emmc"_s);

    // Words match exactly: another case, a leading blank or the enumerator's own name gives no
    // mode.
    const std::vector<std::pair<std::optional<QString>, std::optional<AppBridgeMode>>> cases = {
        {u"tf"_s, AppBridgeMode::tfCard}, {u"usb"_s, AppBridgeMode::usbDisk}, {u"emmc"_s, AppBridgeMode::emmc},
        {u"TF"_s, std::nullopt},          {u"Usb"_s, std::nullopt},           {u" tf"_s, std::nullopt},
        {u"tfCard"_s, std::nullopt},      {u""_s, std::nullopt},              {std::nullopt, std::nullopt},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(parseAppBridgeMode(text), expected) << text.value_or(u"<none>"_s).toStdString();
}

TEST(MaskWifiPskTest, MasksEveryValueExactly) {
    // The key and colon are part of the replacement, so blanks between key, colon and value
    // disappear, while a blank after the value stays. The closing quote is written even if the
    // input was cut off: {"psk":"abc becomes {"psk":"***".
    const QString masked = u"\"psk\":\"***\""_s;
    // An escaped quote must not end the value. In "a\"b\\c d" the match runs on to the last quote;
    // stopping at the first would leave the rest of the value readable.
    const std::vector<std::pair<QString, QString>> cases = {
        {uR"({"psk":"hunter22"})"_s, u"{"_s + masked + u"}"_s},
        // Blanks around the colon and an escaped quote inside the value.
        {uR"({"ssid":"V", "psk" :	 "a\"b\\c d" ,"ch":6})"_s, u"{\"ssid\":\"V\", "_s + masked + uR"( ,"ch":6})"_s},
        // A value cut off before its closing quote is masked to the end.
        {uR"({"wifi_cfg":{"psk":"abc)"_s, uR"({"wifi_cfg":{)"_s + masked},
        {uR"({"psk":"abc\)"_s, u"{"_s + masked},
        {uR"({"psk":")"_s, u"{"_s + masked},
        // Every occurrence.
        {uR"([{"psk":"one"},{"psk":"two"}])"_s, u"[{"_s + masked + u"},{"_s + masked + u"}]"_s},
        {uR"({"psk":""})"_s, u"{"_s + masked + u"}"_s},
        {u"{\"psk\":\"\u5bc6\u78bc\"}"_s, u"{"_s + masked + u"}"_s},
        // Line breaks count as blanks and may sit in an escaped pair.
        {u"{\"psk\"\n:\r\n\"a\\\nb\"}"_s, u"{"_s + masked + u"}"_s},
        // Not the key, or not a text value: unchanged.
        {uR"({"ssid":"psk","PSK":"x","wpsk":"y"})"_s, uR"({"ssid":"psk","PSK":"x","wpsk":"y"})"_s},
        {uR"({"psk":12345678})"_s, uR"({"psk":12345678})"_s},
        {uR"({"psk":null})"_s, uR"({"psk":null})"_s},
        {uR"(psk:"x")"_s, uR"(psk:"x")"_s},
        {uR"("psk")"_s, uR"("psk")"_s},
        {u""_s, u""_s},
        // A key whose value is not text, then one that is.
        {uR"({"psk":1,"x":{"psk":"z"}})"_s, uR"({"psk":1,"x":{)"_s + masked + u"}}"_s},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(maskWifiPsk(text), expected) << text.toStdString();

    // Text decoded from broken UTF-8 or holding lone surrogates is masked all the same.
    const QString broken = QString::fromUtf8("{\"psk\":\"\xff\xfe\"}") + QChar(0xD800);
    // The lone surrogate stands after the masked value and must come through unchanged, as must
    // all text outside a match.
    EXPECT_EQ(maskWifiPsk(broken), u"{"_s + masked + u"}"_s + QChar(0xD800));
}

// Idle is recognised by exact comparison, so "IDLE" and "idle " count as busy, as does a word not
// known here. Only a missing state, an empty one and "idle" itself are not busy.
TEST(MonitorBusyTest, OnlyAPresentNonIdleWordIsBusy) {
    const std::vector<std::pair<std::optional<QString>, bool>> cases = {
        {std::nullopt, false}, {u""_s, false},         {u"idle"_s, false}, {u"css_ready"_s, true},
        {u"IDLE"_s, true},     {u"idle "_s, true},     {u"live"_s, true},
    };
    for (const auto &[state, busy] : cases)
        EXPECT_EQ(isMcuMonitorStateBusy(state), busy) << state.value_or(u"<none>"_s).toStdString();
}

}  // namespace
