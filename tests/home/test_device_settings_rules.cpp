// The widget-free rules of the device settings screens: the firmware and
// media rows, the backup state line, the medium dropdown, the sharing
// texts, the hotspot validators, its status rows and the hotspot entry.

#include "cloud/download_site.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "home/device_settings_rules.h"
#include "hub/device_health_state.h"
#include "hub/device_storage_api.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace Qt::Literals::StringLiterals;
using namespace DeviceSettingsRules;

namespace {

// Runs the rule functions of the device settings, sharing and hotspot screens on tables of inputs
// and compares the texts, tones and modes they return. The rules read process-wide state: the
// current language, the notes kept by DeviceStorageApi, the preferences and the application clock.
// The fixture therefore resets language and notes around each test, and a test that writes
// preferences removes them itself. Device cards all derive from card(), whose uid is also the key
// under which the hotspot test files its notes.
const QString kDeviceSettingsRulesUid = u"0123456789ABCDEF0123456789A1B2C3"_s;

// Gives the baseline card: bound, named and without a storage preference. Tests vary it through
// copyWith, which changes the named fields in a copy, so one row's card does not affect another's.
DeviceItem card(bool online = true) {
    DeviceItem d = DeviceItem::forBoundDevice(u"dev-001"_s, u"我的车"_s, kDeviceSettingsRulesUid);
    return d.copyWith({.isConnected = online});
}

class DeviceSettingsRulesTest : public testing::Test {
protected:
    // The language and the hub's notes outlive a test object, so they are reset on both sides:
    // MediaStatus switches to English, and the Chinese texts expected elsewhere would no longer
    // match if that leaked.
    void SetUp() override {
        L10n::resetForTests();
        DeviceStorageApi::resetForTests();
    }
    void TearDown() override {
        L10n::resetForTests();
        DeviceStorageApi::resetForTests();
    }
    // Supplies "now" to rules that depend on the year. The fixture object is new for each test, so
    // a test that moves the clock does not share this instance with the next.
    FakeClock clock;
};

// Just two shapes are shortened: exactly 14 digits, and 14 digits plus a capital B. They lose
// their last two digits, so 20261120180000B becomes 202611201800B. Spaces around the value are
// trimmed first. 13 or 15 digits, a lower-case b, or two letters at the end leave the text as it
// is, and a missing or blank version reads as still being fetched.
TEST_F(DeviceSettingsRulesTest, FirmwareText) {
    const std::pair<std::optional<QString>, QString> cases[] = {
        {std::nullopt, u"获取中..."_s},
        {u"   "_s, u"获取中..."_s},
        {u"20261120180000"_s, u"202611201800"_s},
        {u" 20261120180000B "_s, u"202611201800B"_s},
        {u"20261120180000b"_s, u"20261120180000b"_s},
        {u"2026112018000"_s, u"2026112018000"_s},
        {u"202611201800001"_s, u"202611201800001"_s},
        {u"1.8.0"_s, u"1.8.0"_s},
        {u"20261120180000AB"_s, u"20261120180000AB"_s},
    };
    for (const auto &[version, text] : cases)
        EXPECT_EQ(_firmwareText(version), text) << version.value_or(u"<none>"_s).toStdString();
}

// A verdict needs both a connected device and a known state. The first two rows pass present =
// true and still expect no text and no tone, so a stale "present" cannot show as good.
TEST_F(DeviceSettingsRulesTest, MediaStatus) {
    struct Case {
        bool connected, known, present;
        QString text;
        MediaTone tone;
    };
    const Case cases[] = {
        {false, true, true, {}, MediaTone::none},
        {true, false, true, {}, MediaTone::none},
        {true, true, true, u"正常"_s, MediaTone::good},
        {true, true, false, u"无TF卡"_s, MediaTone::bad},
    };
    for (const Case &c : cases) {
        const MediaStatus s = _mediaStatus(c.connected, u"无TF卡"_s, c.known, c.present);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.tone, c.tone);
    }
    // The caller passes the "missing" text untranslated and the rule translates it. The second
    // expectation guards the first: if the text had no English entry, tr() could return it
    // unchanged and the comparison would prove nothing.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(_mediaStatus(true, u"未检测到"_s, true, false).text, tr(u"未检测到"_s));
    EXPECT_NE(tr(u"未检测到"_s), u"未检测到"_s);
}

// The line is built from up to three parts: a warning about a slow medium on its own first line,
// the text for the state, and the free space after a separator. Off and nodisk suppress the
// warning and the free space.
TEST_F(DeviceSettingsRulesTest, BackupStatusText) {
    // In the expected texts q is the number of files still to do, n the number already backed up
    // and fmb the free space in megabytes. Zero for fmb means no free space is shown.
    auto status = [](QString st, QString why = {}, qint64 q = 0, qint64 n = 0, qint64 fmb = 0, bool slow = false) {
        AppBackupStatus s;
        s.st = st;
        s.why = why;
        s.q = q;
        s.n = n;
        s.fmb = fmb;
        s.slow = slow;
        return s;
    };
    // This is the medium the bridge is using, and the text names the other one: with tf a missing
    // disk is the U盘, with usb it is the TF卡. Without a mode the text falls back to U盘.
    const std::optional<QString> usb = u"usb"_s, tf = u"tf"_s;
    struct Case {
        AppBackupStatus status;
        std::optional<QString> mode;
        QString text;
    };
    // For err the reason names the medium, not the mode: bad_usb says U盘 although the mode is usb.
    // An unknown pause reason reads as listing files, while an unknown or empty state has no base
    // text but can still show space or the warning. 1536 MB is divided by 1024 and shown as 1.5
    // GB.
    const Case cases[] = {
        {status(u"off"_s), tf, u"已关闭"_s},
        {status(u"nodisk"_s), tf, u"没有插U盘"_s},
        {status(u"nodisk"_s), usb, u"没有插TF卡"_s},
        {status(u"noidx"_s), tf, u"车机盘的格式不支持备份（需要 exFAT）"_s},
        {status(u"arm"_s), tf, u"正在准备…"_s},
        {status(u"idle"_s), tf, u"等待车录制新的录像"_s},
        {status(u"idle"_s, {}, 0, 4), tf, u"已备份 4 个文件，暂无新录像"_s},
        {status(u"wait"_s, {}, 5), tf, u"有 5 个文件等车写完后备份"_s},
        {status(u"copy"_s, {}, 3, 10), tf, u"正在备份，还有 3 个；已备份 10 个"_s},
        {status(u"car"_s, {}, 2), tf, u"车正在写盘，稍后继续（还有 2 个）"_s},
        {status(u"pause"_s, u"live"_s), tf, u"正在看直播，备份暂停"_s},
        {status(u"pause"_s, u"dl"_s), tf, u"正在下载，备份暂停"_s},
        {status(u"pause"_s, u"p2p"_s), tf, u"正在传输文件，备份暂停"_s},
        {status(u"pause"_s, u"local"_s), tf, u"正在传输文件，备份暂停"_s},
        {status(u"pause"_s, u"ota"_s), tf, u"正在升级，备份暂停"_s},
        {status(u"pause"_s, u"x"_s), tf, u"正在读取文件列表"_s},
        {status(u"room"_s), tf, u"正在删除最早的备份，腾出空间"_s},
        {status(u"full"_s), std::nullopt, u"U盘空间不足，至少要留 2 GB"_s},
        {status(u"err"_s, u"bad_tf"_s), usb, u"TF卡读写异常，已停止备份；更换TF卡后自动恢复"_s},
        {status(u"err"_s, u"bad_usb"_s), usb, u"U盘读写异常，已停止备份；更换U盘后自动恢复"_s},
        {status(u"err"_s, u"io"_s), tf, u"备份出错，稍后自动重试"_s},
        {status(u"what"_s), tf, QString()},
        {status(QString()), tf, QString()},
        // Free space, after a separator only when there is a base text.
        {status(u"idle"_s, {}, 0, 0, 2048), tf, u"等待车录制新的录像 · U盘剩余 2.0 GB"_s},
        {status(QString(), {}, 0, 0, 1536), usb, u"TF卡剩余 1.5 GB"_s},
        {status(u"nodisk"_s, {}, 0, 0, 2048), tf, u"没有插U盘"_s},
        // The slow medium first; never for off or nodisk.
        {status(u"idle"_s, {}, 0, 0, 0, true), tf, u"U盘写入太慢，跟不上录像，建议换高速U盘\n等待车录制新的录像"_s},
        {status(u"what"_s, {}, 0, 0, 0, true), tf, u"U盘写入太慢，跟不上录像，建议换高速U盘"_s},
        {status(u"off"_s, {}, 0, 0, 4096, true), tf, u"已关闭"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_backupStatusText(c.status, c.mode), c.text) << c.status.st.toStdString();
    // A mode other than usb is treated like tf here, so emmc also gives U盘 as the backup medium.
    EXPECT_EQ(_backupMediumName(u"emmc"_s), u"U盘"_s);
}

// What the device reports wins over the locally held choice, which counts only while the device
// has reported no preference. A reported emmc is read as the TF card, even against a local choice
// of the USB disk.
TEST_F(DeviceSettingsRulesTest, EffectiveMediumAndHelper) {
    using P = AppBridgeMediumPreference;
    DeviceItem d = card();
    EXPECT_EQ(_effectiveMedium(d, std::nullopt), std::nullopt);
    EXPECT_EQ(_effectiveMedium(d, P::usbDisk), P::usbDisk);
    EXPECT_EQ(_effectiveMedium(d.copyWith({.bridgePrefer = u"usb"_s}), P::tfCard), P::usbDisk);
    EXPECT_EQ(_effectiveMedium(d.copyWith({.bridgePrefer = u"tf"_s}), P::usbDisk), P::tfCard);
    EXPECT_EQ(_effectiveMedium(d.copyWith({.bridgePrefer = u"emmc"_s}), P::usbDisk), P::tfCard);

    // The offline hint comes before everything else. For an online device the general rule is
    // shown, and the sentence on the medium really in use is added only when mode and preference
    // are both known and differ, as with mode tf and preference usb.
    const QString rule = u"优先的存储设备插着时用它；没插时设备自动改用另一个，插回后自动切回。"_s;
    EXPECT_EQ(_mediumHelper(card(false), AppLanguage::zhHans), u"设备离线，上线后可设置。"_s);
    EXPECT_EQ(_mediumHelper(d, AppLanguage::zhHans), rule);
    EXPECT_EQ(_mediumHelper(d.copyWith({.bridgeMode = u"tf"_s, .bridgePrefer = u"tf"_s}), AppLanguage::zhHans), rule);
    EXPECT_EQ(_mediumHelper(d.copyWith({.bridgeMode = u"tf"_s, .bridgePrefer = u"usb"_s}), AppLanguage::zhHans),
              rule + u" 当前实际在用：TF卡（U盘 未插入）。"_s);
}

// The moments are built from local dates and times, so the expected texts do not depend on the
// machine's time zone. _fmtTime shows the year here; _fmtDay drops it when it is the application
// clock's year.
TEST_F(DeviceSettingsRulesTest, SharingTimesAndTexts) {
    // The fake clock stands in 2026.
    const qint64 inYear = QDateTime(QDate(2026, 3, 4), QTime(5, 6)).toSecsSinceEpoch();
    const qint64 nextYear = QDateTime(QDate(2027, 1, 2), QTime(23, 59)).toSecsSinceEpoch();
    EXPECT_EQ(DeviceSharingRules::_fmtTime(inYear), u"2026-03-04 05:06"_s);
    EXPECT_EQ(DeviceSharingRules::_fmtDay(inYear), u"03-04"_s);
    EXPECT_EQ(DeviceSharingRules::_fmtDay(nextYear), u"2027-01-02"_s);
    // The same moment now falls in the clock's own year and loses its year. The expiry text at the
    // end of the entry checks depends on this move: it expects 01-02, not 2027-01-02.
    clock.setWallMs(QDateTime(QDate(2027, 6, 1), QTime(0, 0)).toMSecsSinceEpoch());
    EXPECT_EQ(DeviceSharingRules::_fmtDay(nextYear), u"01-02"_s) << "the year of the application clock";

    // The entry is filled in step by step, so each expectation shows the effect of one field: at
    // adds the second line, invited replaces the first, and expiresAt extends the second.
    DeviceShareEntry e;
    e.phone = u"13800138000"_s;
    EXPECT_EQ(DeviceSharingRules::entrySubtitle(e), u"可查看视频和下载"_s) << "at 0: one line";
    e.at = inYear;
    EXPECT_EQ(DeviceSharingRules::entrySubtitle(e), u"可查看视频和下载\n分享于 2026-03-04 05:06"_s);
    e.invited = true;
    EXPECT_EQ(DeviceSharingRules::entrySubtitle(e),
              u"已邀请，等待对方注册（点这里看怎么注册）\n分享于 2026-03-04 05:06"_s);
    e.expiresAt = nextYear;
    EXPECT_EQ(DeviceSharingRules::entrySubtitle(e),
              u"已邀请，等待对方注册（点这里看怎么注册）\n分享于 2026-03-04 05:06，01-02 前注册有效"_s);

    // A stored host and port replace the download site's own. The help text names the bare host,
    // while the invitation, which the other person opens from a message, carries the full address
    // with the port.
    Prefs::setString(QString::fromLatin1(DownloadSite::kHostKey), u"127.0.0.1"_s);
    Prefs::setInt(QString::fromLatin1(DownloadSite::kPortKey), 8443);
    const QString help = DeviceSharingRules::_inviteHelpText(u"13800138000"_s);
    EXPECT_TRUE(help.contains(u"其他安卓手机到官网 127.0.0.1 下载）"_s)) << help.toStdString();
    EXPECT_TRUE(help.contains(u"2. 用 13800138000 这个手机号注册"_s));
    EXPECT_TRUE(help.endsWith(u"\n\n邀请 30 天内有效。"_s));
    const QString invite = DeviceSharingRules::_inviteText(u"13800138000"_s);
    EXPECT_TRUE(invite.contains(u"其他安卓手机到 https://127.0.0.1:8443/#download 下载。"_s)) << invite.toStdString();
    EXPECT_TRUE(invite.contains(u"用你的手机号 13800138000 注册"_s));
    // The fixture does not reset preferences, so without these removals later tests would build
    // their links from this host and port.
    Prefs::remove(QString::fromLatin1(DownloadSite::kHostKey));
    Prefs::remove(QString::fromLatin1(DownloadSite::kPortKey));
}

// Both validators return the message of the first failing check, or none for valid text. The name
// is checked for emptiness, then for forbidden characters, then for length.
TEST_F(DeviceSettingsRulesTest, WifiValidators) {
    const QString quoteSsid = u"热点名称不能包含 \" 或 \\"_s;
    const QString quotePsk = u"密码不能包含 \" 或 \\"_s;
    const QString ascii = u"密码只能用英文字母、数字和英文符号（不能有中文或全角字符）"_s;
    // The name's limit is 32 bytes of UTF-8, not characters. U+8F66 takes three bytes, so ten of
    // them make 30 and pass, while eleven make 33 and fail. A leading space is accepted as long as
    // something else follows.
    const std::pair<QString, std::optional<QString>> ssids[] = {
        {QString(), u"请输入热点名称"_s},
        {u"   "_s, u"请输入热点名称"_s},
        {u" 车"_s, std::nullopt},
        {QString(10, QChar(0x8F66)), std::nullopt},  // 30 bytes
        {QString(11, QChar(0x8F66)), u"热点名称最多 32 个字节（一个汉字算 3 个），现在是 33 个"_s},
        {QString(32, u'a'), std::nullopt},
        {u"a\tb"_s, u"热点名称不能包含控制字符"_s},
        {u"a"_s + QChar(127), u"热点名称不能包含控制字符"_s},
        {u"a"_s + QChar(0x85), u"热点名称不能包含控制字符"_s},
        {u"a\"b"_s, quoteSsid},
        {u"a\\b"_s, quoteSsid},
        // The first failing check wins: characters before length.
        {QString(40, u'a') + u'"', quoteSsid},
    };
    for (const auto &[text, error] : ssids) EXPECT_EQ(validateWifiSsid(text), error) << text.toStdString();
    // The password must have 8 to 63 characters, all printable ASCII, without a quote or
    // backslash. Unlike a blank name, eight spaces are valid. The non-ASCII rows are at least
    // eight characters long, so their length cannot be what rejects them.
    const std::pair<QString, std::optional<QString>> psks[] = {
        {QString(), u"请输入热点密码"_s},
        {u"1234567"_s, u"密码至少 8 位"_s},
        {u"12345678"_s, std::nullopt},
        {u"        "_s, std::nullopt},
        {QString(63, u'~'), std::nullopt},
        {QString(64, u'x'), u"密码最多 63 位"_s},
        {u"passwörd"_s, ascii},
        {u"ｐassword"_s, ascii},
        {u"pass\tword"_s, ascii},
        {u"pass\"word"_s, quotePsk},
        {u"pass\\word"_s, quotePsk},
    };
    for (const auto &[text, error] : psks) EXPECT_EQ(validateWifiPsk(text), error) << text.toStdString();
}

// The checks run from the outside in: is the card still listed, is it online, has a status been
// read, is there a module, and only then what state the module reports.
TEST_F(DeviceSettingsRulesTest, WifiStatusRows) {
    using namespace WifiHotspotRules;
    // pol is optional because a missing policy differs from 0: for an enabled hotspot that is off,
    // 0 says the administrator has not opened it, while a missing one gives the plain text.
    auto wifi = [](QString st, bool en = false, std::optional<qint64> pol = std::nullopt, qint64 sta = 0) {
        AppWifiStatus s;
        s.st = st;
        s.en = en;
        s.pol = pol;
        s.sta = sta;
        return std::optional<AppWifiStatus>(s);
    };
    AppWifiCfg withErr;
    withErr.err = u"usb reset"_s;
    const std::optional<DeviceItem> on = card(), off = card(false), gone;
    struct Case {
        std::optional<DeviceItem> device;
        bool known;
        std::optional<AppWifiStatus> status;
        std::optional<AppWifiCfg> cfg;
        QString text;
    };
    // A missing status means "still reading" while known is false and "no module" once it is true.
    // With ready, the hotspot counts as starting for en with policy 2, but not for policy 0 or
    // when en is false. The err text includes the configuration's error only if there is one, and
    // an unknown state is shown as received.
    const Case cases[] = {
        {gone, true, wifi(u"ap_up"_s), {}, u"设备已不在列表里"_s},
        {off, true, wifi(u"ap_up"_s), {}, u"设备离线，读不到热点状态"_s},
        {on, false, std::nullopt, {}, u"正在读取设备状态…"_s},
        {on, true, std::nullopt, {}, u"未检测到 WiFi 模块"_s},
        {on, true, wifi(u"ap_up"_s, true, 1, 2), {}, u"热点已开启，已连接 2 台手机"_s},
        {on, true, wifi(u"off"_s, false), {}, u"热点已关闭"_s},
        {on, true, wifi(u"off"_s, true, 1), {}, u"热点未开启"_s},
        {on, true, wifi(u"off"_s, true), {}, u"热点未开启"_s},
        {on, true, wifi(u"off"_s, true, 0), {}, u"热点未开启：管理员尚未开通"_s},
        {on, true, wifi(u"absent"_s), {}, u"未检测到 WiFi 模块"_s},
        {on, true, wifi(u"msc"_s), {}, u"WiFi 模块已插入，正在切换工作模式…"_s},
        {on, true, wifi(u"found"_s), {}, u"WiFi 模块已识别，正在初始化…"_s},
        {on, true, wifi(u"fw"_s), {}, u"WiFi 模块正在加载固件…"_s},
        {on, true, wifi(u"ready"_s, true, 2), {}, u"WiFi 模块已就绪，正在开启热点…"_s},
        {on, true, wifi(u"ready"_s, true, 0), {}, u"WiFi 模块已就绪，热点未开启"_s},
        {on, true, wifi(u"ready"_s, false), {}, u"WiFi 模块已就绪，热点未开启"_s},
        {on, true, wifi(u"err"_s), withErr, u"WiFi 模块出错（usb reset），可重新插拔网卡或重启设备"_s},
        {on, true, wifi(u"err"_s), AppWifiCfg{}, u"WiFi 模块出错，可重新插拔网卡或重启设备"_s},
        {on, true, wifi(u"sleep"_s), {}, u"热点状态：sleep"_s},
        {on, true, wifi(QString()), {}, u"热点状态："_s},
    };
    for (const Case &c : cases) EXPECT_EQ(_statusText(c.device, c.known, c.status, c.cfg), c.text);

    // The second detail line needs an online device and reported hotspot values; with none of them
    // it is left out. If the card is gone, the uid stands in for its name.
    AppWifiStatus up;
    up.st = u"ap_up"_s;
    up.ssid = u"车里"_s;
    up.ch = 6;
    up.ip = u"192.0.2.1"_s;
    EXPECT_EQ(_statusDetail(on, kDeviceSettingsRulesUid, true, up),
              u"设备：我的车\n名称 车里 · 信道 6 · 地址 192.0.2.1"_s);
    AppWifiStatus bare;
    bare.st = u"ap_up"_s;
    EXPECT_EQ(_statusDetail(on, kDeviceSettingsRulesUid, true, bare), u"设备：我的车"_s);
    EXPECT_EQ(_statusDetail(off, kDeviceSettingsRulesUid, true, up), u"设备：我的车"_s);
    EXPECT_EQ(_statusDetail(gone, kDeviceSettingsRulesUid, true, up), u"设备："_s + kDeviceSettingsRulesUid);
    EXPECT_TRUE(hotspotUp(on, true, up));
    EXPECT_FALSE(hotspotUp(off, true, up));
}

// The entry is hidden when the device's policy is not ap or the device reported no WiFi part.
// Otherwise it is shown, and being offline or lacking a status only disables it with a reason.
TEST_F(DeviceSettingsRulesTest, WifiEntry) {
    const DeviceItem ap = card().copyWith({.wifiPolicy = u"ap"_s});
    struct Case {
        const char *why;
        DeviceItem device;
        // The two levels keep "nothing noted yet" apart from "noted that there is no WiFi part":
        // std::nullopt empties the outer level, std::optional<AppWifiStatus>() fills it with an
        // empty inner one.
        std::optional<std::optional<AppWifiStatus>> noted;  // none: nothing noted
        WifiEntryMode mode;
        QString reason;
    };
    const Case cases[] = {
        {"policy off", card(), AppWifiStatus{}, WifiEntryMode::hidden, {}},
        {"no wifi part", ap, std::optional<AppWifiStatus>(), WifiEntryMode::hidden, {}},
        {"offline", ap.copyWith({.isConnected = false}), AppWifiStatus{}, WifiEntryMode::disabled,
         u"设备离线，上线后可设置"_s},
        {"no wifi part, offline", ap.copyWith({.isConnected = false}), std::optional<AppWifiStatus>(),
         WifiEntryMode::hidden, {}},
        {"status", ap, AppWifiStatus{}, WifiEntryMode::enabled, {}},
        {"nothing yet", ap, std::nullopt, WifiEntryMode::disabled, u"正在读取设备状态…"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // All rows share one uid, so the note of the previous row must go. Otherwise the last row,
        // "nothing yet", would read the status noted by the row before it.
        DeviceStorageApi::resetForTests();
        if (c.noted) DeviceStorageApi::noteWifiStatus(kDeviceSettingsRulesUid, *c.noted);
        const WifiEntryState s = wifiEntryFor(c.device);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.reason, c.reason);
    }
}

}  // namespace
