/*
 * Turns device state into the translated texts and row states of the settings, sharing and hotspot
 * screens, and checks what may be typed as a hotspot name or password. Nothing is kept between
 * calls: results come from the arguments, the current language and, in a few places, the
 * application clock, the download site or the last Wi-Fi status held by DeviceStorageApi. The
 * backup line is built in layers, from the medium's name to a sentence for the state and then the
 * free space and speed remarks. The Wi-Fi functions test in a fixed order, from a missing or
 * offline device inwards, and the first match decides the text.
 */
#include "home/device_settings_rules.h"

#include "cloud/download_site.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "hub/device_health_state.h"

#include <QDateTime>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace DeviceSettingsRules {

QString _firmwareText(const std::optional<QString> &version) {
    const QString text = version.value_or(QString()).trimmed();
    if (text.isEmpty()) return tr(u"获取中..."_s);
    // Compiled once and anchored at both ends, so "20260304050607B" becomes "202603040506B", while
    // a text of only twelve digits does not match and is shown unchanged.
    static const QRegularExpression stamp(u"^(\\d{12})\\d{2}([A-Z]?)$"_s);
    const QRegularExpressionMatch m = stamp.match(text);
    if (m.hasMatch()) return m.captured(1) + m.captured(2);
    return text;
}

MediaStatus _mediaStatus(bool connected, const QString &fallbackSource, bool known, bool present) {
    // An empty result means nothing can be said yet. Without this test a medium whose state has
    // not been read would be shown as missing.
    if (!connected || !known) return {};
    if (present) return {tr(u"正常"_s), MediaTone::good};
    return {tr(fallbackSource), MediaTone::bad};
}

QString _backupMediumName(const std::optional<QString> &bridgeMode) {
    // An unset mode compares unequal to "usb" and so gives the same name as "tf". The text stays
    // untranslated because the callers insert it into sentences of their own.
    return bridgeMode == u"usb"_s ? trMark(u"TF卡"_s) : trMark(u"U盘"_s);
}

namespace {

QString pauseText(const QString &why) {
    if (why == u"live") return tr(u"正在看直播，备份暂停"_s);
    if (why == u"dl") return tr(u"正在下载，备份暂停"_s);
    if (why == u"p2p" || why == u"local") return tr(u"正在传输文件，备份暂停"_s);
    if (why == u"ota") return tr(u"正在升级，备份暂停"_s);
    // Any other reason, an empty one included, ends here.
    return tr(u"正在读取文件列表"_s);
}

// Gives the sentence for the state alone; _backupStatusText adds free space and speed. In these
// texts `n` is the number of files already backed up and `q` the number still waiting.
QString baseBackupText(const AppBackupStatus &s, const QString &medium) {
    const QString &st = s.st;
    if (st == u"off") return tr(u"已关闭"_s);
    if (st == u"nodisk") return trf(u"没有插{0}"_s, {medium});
    if (st == u"noidx") return tr(u"车机盘的格式不支持备份（需要 exFAT）"_s);
    if (st == u"arm") return tr(u"正在准备…"_s);
    if (st == u"idle")
        return s.n < 1 ? tr(u"等待车录制新的录像"_s) : trf(u"已备份 {0} 个文件，暂无新录像"_s, {s.n});
    if (st == u"wait") return trf(u"有 {0} 个文件等车写完后备份"_s, {s.q});
    if (st == u"copy") return trf(u"正在备份，还有 {0} 个；已备份 {1} 个"_s, {s.q, s.n});
    if (st == u"car") return trf(u"车正在写盘，稍后继续（还有 {0} 个）"_s, {s.q});
    if (st == u"pause") return pauseText(s.why);
    if (st == u"room") return tr(u"正在删除最早的备份，腾出空间"_s);
    if (st == u"full") return trf(u"{0}空间不足，至少要留 2 GB"_s, {medium});
    if (st == u"err") {
        // The error reason itself names the medium here, not `medium`. With bridgeMode "tf" the
        // latter is the USB disk, yet "bad_tf" must still speak of the TF card.
        if (s.why == u"bad_tf") return trf(u"{0}读写异常，已停止备份；更换{0}后自动恢复"_s, {u"TF卡"_s});
        if (s.why == u"bad_usb") return trf(u"{0}读写异常，已停止备份；更换{0}后自动恢复"_s, {u"U盘"_s});
        return tr(u"备份出错，稍后自动重试"_s);
    }
    // A state this build does not know gives no sentence. The caller copes with the empty text and
    // may still show free space or the slow warning.
    return {};
}

}  // namespace

QString _backupStatusText(const AppBackupStatus &status, const std::optional<QString> &bridgeMode) {
    const QString medium = _backupMediumName(bridgeMode);
    QString text = baseBackupText(status, medium);
    // With the backup off or no disk inserted, size and speed figures would describe nothing the
    // user can see, so both additions below are left out.
    const bool hasDisk = status.st != u"off" && status.st != u"nodisk";
    if (status.fmb > 0 && hasDisk) {
        // Divides by 1024 to reach the GB shown, with one decimal: 1536 gives "1.5". A value of
        // zero or less never gets here and adds no text.
        const QString gb = QString::number(double(status.fmb) / 1024.0, 'f', 1);
        const QString free = trf(u"{0}剩余 {1} GB"_s, {medium, verbatim(gb)});
        text = text.isEmpty() ? free : text + u" · "_s + free;
    }
    // Comes after the free space has been appended, so the warning stands on a line of its own
    // above the complete state line.
    if (status.slow && hasDisk) {
        const QString slow = trf(u"{0}写入太慢，跟不上录像，建议换高速{0}"_s, {medium});
        return text.isEmpty() ? slow : slow + u'\n' + text;
    }
    return text;
}

std::optional<AppBridgeMediumPreference> _effectiveMedium(const DeviceItem &device,
                                                          std::optional<AppBridgeMediumPreference> preferred) {
    // The device's report wins over the local choice. Any reported word other than "usb" counts as
    // the TF card; only an unreported preference lets `preferred` through, which may itself be
    // none.
    if (device.bridgePrefer)
        return *device.bridgePrefer == u"usb" ? AppBridgeMediumPreference::usbDisk
                                              : AppBridgeMediumPreference::tfCard;
    return preferred;
}

QString _mediumHelper(const DeviceItem &device, AppLanguage language) {
    if (!device.isConnected) return tr(u"设备离线，上线后可设置。"_s);
    const QString rule = tr(u"优先的存储设备插着时用它；没插时设备自动改用另一个，插回后自动切回。"_s);
    // The second sentence needs both words reported and different. Preferring "usb" while running
    // on "tf" yields that the TF card is in use and the USB disk is not inserted; if either is
    // unreported, only the rule is shown.
    if (device.bridgeMode && device.bridgePrefer && *device.bridgeMode != *device.bridgePrefer) {
        auto medium = [language](const QString &word) {
            return AppBridgeMediumPreferenceUi::mediumLabel(
                word == u"usb" ? AppBridgeMediumPreference::usbDisk : AppBridgeMediumPreference::tfCard, language);
        };
        return rule + u' ' +
               trf(u"当前实际在用：{0}（{1} 未插入）。"_s,
                   {verbatim(medium(*device.bridgeMode)), verbatim(medium(*device.bridgePrefer))});
    }
    return rule;
}

}  // namespace DeviceSettingsRules

// ---- sharing ---------------------------------------------------------------------

namespace DeviceSharingRules {

namespace {
QString _two(int n) { return u"%1"_s.arg(n, 2, 10, QLatin1Char('0')); }
}  // namespace

QString _fmtTime(qint64 seconds) {
    // The input is in seconds, not milliseconds, and is converted to the computer's time zone
    // before it is split into fields.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    const QDate d = t.date();
    return u"%1-%2-%3 %4:%5"_s.arg(d.year())
        .arg(_two(d.month()), _two(d.day()), _two(t.time().hour()), _two(t.time().minute()));
}

QString _fmtDay(qint64 seconds) {
    const QDate d = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().date();
    // Both years are local ones, so they change over at the same midnight. If the clock says 2026,
    // a day in March 2026 shows as "03-04", but 2 January 2027 shows as "2027-01-02".
    if (d.year() == AppClock::localNow().date().year()) return u"%1-%2"_s.arg(_two(d.month()), _two(d.day()));
    return u"%1-%2-%3"_s.arg(d.year()).arg(_two(d.month()), _two(d.day()));
}

QString entrySubtitle(const DeviceShareEntry &entry) {
    QString text = entry.invited ? tr(u"已邀请，等待对方注册（点这里看怎么注册）"_s) : tr(u"可查看视频和下载"_s);
    // A share without a positive time gets no second line at all, even if it has an expiry. The
    // expiry is mentioned only while the invitation is still open.
    if (entry.at > 0) {
        const QString when = entry.invited && entry.expiresAt > 0
                                 ? trf(u"分享于 {0}，{1} 前注册有效"_s,
                                       {verbatim(_fmtTime(entry.at)), verbatim(_fmtDay(entry.expiresAt))})
                                 : trf(u"分享于 {0}"_s, {verbatim(_fmtTime(entry.at))});
        text += u'\n' + when;
    }
    return text;
}

QString _inviteHelpText(const QString &phone) {
    // Only the host is named here, as something to type by hand; _inviteText below gives the whole
    // address of the download page.
    const QString host = DownloadSite::root().host();
    return trf(u"1. 下载「Veyra」App（iPhone 在 App Store 搜「Veyra Eye」，华为手机在应用市场搜「Veyra」，其他安卓手机到官网 {0} 下载）"_s,
               {verbatim(host)}) +
           u'\n' + trf(u"2. 用 {0} 这个手机号注册，不需要设备号和设备密码"_s, {verbatim(phone)}) + u'\n' +
           tr(u"3. 注册完就能看到这台设备"_s) + u"\n\n"_s + tr(u"邀请 30 天内有效。"_s);
}

QString _inviteText(const QString &phone) {
    const QString site = DownloadSite::downloadPage().toString();
    return trf(u"我在「Veyra」App 里把行车记录仪分享给你了。请下载「Veyra」App：iPhone 在 App Store 搜「Veyra Eye」，华为手机在应用市场搜「Veyra」，其他安卓手机到 {0} 下载。打开后用你的手机号 {1} 注册，不需要设备号和设备密码，注册完就能看到。"_s,
               {verbatim(site), verbatim(phone)});
}

}  // namespace DeviceSharingRules

// ---- Wi-Fi -------------------------------------------------------------------------

WifiEntryState wifiEntryFor(const DeviceItem &device) {
    if (device.wifiPolicy == u"off") return {};
    const QString uid = normalizedDeviceUid(device.uid);
    const bool known = DeviceStorageApi::wifiStatusKnown(uid);
    // Must stand before the offline test: a device known to report no Wi-Fi status keeps its row
    // hidden when it goes offline, instead of showing a disabled one. The empty braces mean
    // hidden, the default mode.
    if (known && !DeviceStorageApi::lastWifiStatus(uid)) return {};
    if (!device.isConnected) return {WifiEntryMode::disabled, tr(u"设备离线，上线后可设置"_s)};
    if (known) return {WifiEntryMode::enabled, {}};
    return {WifiEntryMode::disabled, tr(u"正在读取设备状态…"_s)};
}

std::optional<QString> validateWifiSsid(const QString &text) {
    // Trimming serves this test only. The checks below see the text as typed, so spaces at either
    // end count towards the length.
    if (text.trimmed().isEmpty()) return tr(u"请输入热点名称"_s);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Covers both control ranges and 127, which lies between them and the printable
        // characters.
        if (u < 32 || u == 127 || (u >= 128 && u <= 159)) return tr(u"热点名称不能包含控制字符"_s);
        if (u == 34 || u == 92) return tr(u"热点名称不能包含 \" 或 \\"_s);
    }
    // The limit is on UTF-8 bytes, not characters: ten Chinese characters and two letters make 32
    // and pass, eleven Chinese characters make 33 and are refused.
    const qsizetype bytes = text.toUtf8().size();
    if (bytes > WifiHotspotRules::kSsidMaxBytes)
        return trf(u"热点名称最多 32 个字节（一个汉字算 3 个），现在是 {0} 个"_s, {qint64(bytes)});
    return std::nullopt;
}

std::optional<QString> validateWifiPsk(const QString &text) {
    if (text.isEmpty()) return tr(u"请输入热点密码"_s);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Space (32) is allowed. Since only 32 to 126 gets past this loop, the size tested below
        // is the number of characters and of bytes alike; 8 and 63 are both accepted.
        if (u < 32 || u > 126) return tr(u"密码只能用英文字母、数字和英文符号（不能有中文或全角字符）"_s);
        if (u == 34 || u == 92) return tr(u"密码不能包含 \" 或 \\"_s);
    }
    if (text.size() < WifiHotspotRules::kPskMinLength) return tr(u"密码至少 8 位"_s);
    if (text.size() > WifiHotspotRules::kPskMaxLength) return tr(u"密码最多 63 位"_s);
    return std::nullopt;
}

namespace WifiHotspotRules {

namespace {
bool onlineWithStatus(const std::optional<DeviceItem> &device, bool statusKnown,
                      const std::optional<AppWifiStatus> &status) {
    // hotspotUp and hotspotFailed read `status` straight after this, so it must be true only when
    // `status` holds a value.
    return device && device->isConnected && statusKnown && status;
}
}  // namespace

bool hotspotUp(const std::optional<DeviceItem> &device, bool statusKnown, const std::optional<AppWifiStatus> &status) {
    return onlineWithStatus(device, statusKnown, status) && status->st == u"ap_up";
}

bool hotspotFailed(const std::optional<DeviceItem> &device, bool statusKnown,
                   const std::optional<AppWifiStatus> &status) {
    return onlineWithStatus(device, statusKnown, status) && status->st == u"err";
}

// The tests run from the outside in. A stale status of an offline or removed device is therefore
// never shown, and `status` is dereferenced only after it has been found to hold a value.
QString _statusText(const std::optional<DeviceItem> &device, bool statusKnown,
                    const std::optional<AppWifiStatus> &status, const std::optional<AppWifiCfg> &lastCfg) {
    if (!device) return tr(u"设备已不在列表里"_s);
    if (!device->isConnected) return tr(u"设备离线，读不到热点状态"_s);
    if (!statusKnown) return tr(u"正在读取设备状态…"_s);
    if (!status) return tr(u"未检测到 WiFi 模块"_s);
    const QString &st = status->st;
    const bool opened = status->pol != 0;
    if (st == u"ap_up") return trf(u"热点已开启，已连接 {0} 台手机"_s, {status->sta});
    if (st == u"off") {
        // The user's own switch is looked at first: with `en` false the text says closed, whatever
        // `pol` holds. Only an enabled hotspot can be reported as waiting for the administrator.
        if (!status->en) return tr(u"热点已关闭"_s);
        return opened ? tr(u"热点未开启"_s) : tr(u"热点未开启：管理员尚未开通"_s);
    }
    if (st == u"absent") return tr(u"未检测到 WiFi 模块"_s);
    if (st == u"msc") return tr(u"WiFi 模块已插入，正在切换工作模式…"_s);
    if (st == u"found") return tr(u"WiFi 模块已识别，正在初始化…"_s);
    if (st == u"fw") return tr(u"WiFi 模块正在加载固件…"_s);
    // Ready leads to a starting hotspot only if it is both enabled and opened by policy; otherwise
    // the module stays idle and the text says so.
    if (st == u"ready")
        return status->en && opened ? tr(u"WiFi 模块已就绪，正在开启热点…"_s) : tr(u"WiFi 模块已就绪，热点未开启"_s);
    if (st == u"err") {
        if (lastCfg && !lastCfg->err.isEmpty())
            return trf(u"WiFi 模块出错（{0}），可重新插拔网卡或重启设备"_s, {verbatim(lastCfg->err)});
        return tr(u"WiFi 模块出错，可重新插拔网卡或重启设备"_s);
    }
    // A state word unknown to this build is shown raw rather than hidden.
    return trf(u"热点状态：{0}"_s, {verbatim(st)});
}

QString _statusDetail(const std::optional<DeviceItem> &device, const QString &uid, bool statusKnown,
                      const std::optional<AppWifiStatus> &status) {
    const QString label = device ? device->name : uid;
    // hotspotUp also guarantees that `status` holds a value. Missing fields are skipped, so a name
    // and channel 6 without an address give two parts; with no part left, the plain device line
    // below is used.
    if (hotspotUp(device, statusKnown, status)) {
        QStringList parts;
        if (!status->ssid.isEmpty()) parts << trf(u"名称 {0}"_s, {verbatim(status->ssid)});
        if (status->ch) parts << trf(u"信道 {0}"_s, {*status->ch});
        if (!status->ip.isEmpty()) parts << trf(u"地址 {0}"_s, {verbatim(status->ip)});
        if (!parts.isEmpty())
            return trf(u"设备：{0}\n{1}"_s, {verbatim(label), verbatim(parts.join(u" · "_s))});
    }
    return trf(u"设备：{0}"_s, {verbatim(label)});
}

}  // namespace WifiHotspotRules
