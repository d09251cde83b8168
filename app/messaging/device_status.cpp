/*
 * Turns loosely typed device JSON into plain records, and masks the hotspot password in raw text.
 * Numbers pass through truncatedInteger, to which wifiInt adds a decimal reading of the text form;
 * the fromJson functions combine wifiInt, wifiFlag and textOf so that each field falls back on its
 * own and one bad value never spoils a record. readStrictInteger differs: it reports a wrong kind
 * and leaves the consequence to its caller. The functions keep no state between calls.
 */
#include "messaging/device_status.h"

#include "core/model_json.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

std::optional<qint64> truncatedInteger(const OrderedJson &value) {
    // Integers skip the detour through double, which is exact only up to 2^53: 9007199254740993
    // would come back as 9007199254740992.
    if (value.isInteger()) return value.toInteger();
    if (!value.isDouble()) return std::nullopt;
    const double truncated = std::trunc(value.toDouble());
    // -2^63 and 2^63 are exact doubles; anything at or past the upper bound,
    // below the lower one, or NaN has no 64-bit value.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return std::nullopt;
    // Converting a double that does not fit is undefined behaviour in C++, so this cast must stay
    // behind the range test.
    return qint64(truncated);
}

StrictInteger readStrictInteger(const OrderedJson &value) {
    // Null has to be sorted out first: truncatedInteger gives none for it too, and it would then
    // be reported as a wrong kind.
    if (value.isNull()) return {};
    if (const std::optional<qint64> number = truncatedInteger(value)) return {number, false};
    return {std::nullopt, true};
}

std::optional<qint64> parseDecimalInteger(const QString &text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Refuses the empty text and a lone sign, which would otherwise pass the loop untouched and
    // read as 0.
    if (i == text.size()) return std::nullopt;
    // Accumulated as a negative number, whose range is one larger.
    qint64 result = 0;
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, since signed overflow is undefined. The division rounds toward
        // zero, which makes the limit exact: with result -922337203685477580, digit 8 has the
        // limit -922337203685477580 and passes, giving the minimum, while digit 9 has the limit
        // -922337203685477579 and is refused.
        if (result < (kMin + digit) / 10) return std::nullopt;
        result = result * 10 - digit;
    }
    if (negative) return result;
    // The text 9223372036854775808 without a minus ends here: its magnitude fits only as a
    // negative number, and negating the minimum would overflow.
    if (result == kMin) return std::nullopt;
    return -result;
}

bool wifiFlag(const OrderedJson &value, bool fallback) {
    if (value.isBool()) return value.toBool();
    // Compared without truncation, so 0.5 counts as true although wifiInt would read it as 0.
    if (value.isNumber()) return value.toDouble() != 0;
    return fallback;
}

std::optional<qint64> wifiInt(const OrderedJson &value) {
    if (const std::optional<qint64> number = truncatedInteger(value)) return number;
    if (value.isNull()) return std::nullopt;
    return parseDecimalInteger(model_json::textForm(value));
}

namespace {

// The text form of a key's value; empty when absent or null.
QString textOf(const OrderedJson &object, const QString &key) {
    return model_json::text(object, key).value_or(QString());
}

}  // namespace

AppWifiCfg AppWifiCfg::fromJson(const OrderedJson &object, const QString &localCode,
                                std::optional<qint64> localSid) {
    AppWifiCfg cfg;
    cfg.local_sid = localSid;
    // A code of nothing but blanks becomes empty here, and logText then leaves out the pair_sid
    // part.
    cfg.local_code = localCode.trimmed();
    // The fallbacks differ by field: an empty object gives built and ok true but en false, with
    // empty texts and no numbers.
    cfg.built = wifiFlag(object[u"built"_s], true);
    cfg.en = wifiFlag(object[u"en"_s], false);
    cfg.ssid = textOf(object, u"ssid"_s);
    cfg.psk = textOf(object, u"psk"_s);
    cfg.ch = wifiInt(object[u"ch"_s]);
    cfg.st = textOf(object, u"st"_s);
    cfg.err = textOf(object, u"err"_s);
    cfg.pol = wifiInt(object[u"pol"_s]);
    cfg.ok = wifiFlag(object[u"ok"_s], true);
    cfg.why = textOf(object, u"why"_s);
    return cfg;
}

std::optional<AppWifiCfg> AppWifiCfg::fromMessage(const OrderedJson &message) {
    const OrderedJson &cfg = message[u"wifi_cfg"_s];
    if (!cfg.isObject()) return std::nullopt;
    return fromJson(cfg, textOf(message, u"local_code"_s), wifiInt(message[u"local_sid"_s]));
}

AppWifiStatus AppWifiStatus::fromJson(const OrderedJson &object) {
    AppWifiStatus status;
    status.en = wifiFlag(object[u"en"_s], false);
    status.st = textOf(object, u"st"_s);
    status.ssid = textOf(object, u"ssid"_s);
    status.ch = wifiInt(object[u"ch"_s]);
    // A missing or unreadable client count becomes 0 and can't be told from a reported 0; ch and
    // pol stay optional and keep that difference.
    status.sta = wifiInt(object[u"sta"_s]).value_or(0);
    status.ip = textOf(object, u"ip"_s);
    status.pol = wifiInt(object[u"pol"_s]);
    return status;
}

AppBackupStatus AppBackupStatus::fromJson(const OrderedJson &object) {
    AppBackupStatus status;
    status.ok = wifiFlag(object[u"ok"_s], true);
    status.on = wifiFlag(object[u"on"_s], true);
    status.st = textOf(object, u"st"_s);
    status.why = textOf(object, u"why"_s);
    status.q = wifiInt(object[u"q"_s]).value_or(0);
    status.n = wifiInt(object[u"n"_s]).value_or(0);
    status.fmb = wifiInt(object[u"fmb"_s]).value_or(0);
    status.last = textOf(object, u"last"_s);
    status.slow = wifiFlag(object[u"slow"_s], false);
    return status;
}

std::optional<AppBridgeMode> parseAppBridgeMode(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    if (*text == u"tf"_s) return AppBridgeMode::tfCard;
    if (*text == u"usb"_s) return AppBridgeMode::usbDisk;
    if (*text == u"emmc"_s) return AppBridgeMode::emmc;
    return std::nullopt;
}

QString toString(AppBridgeMode mode) {
    switch (mode) {
    case AppBridgeMode::tfCard: return u"AppBridgeMode.tfCard"_s;
    case AppBridgeMode::usbDisk: return u"AppBridgeMode.usbDisk"_s;
    case AppBridgeMode::emmc: return u"AppBridgeMode.emmc"_s;
    }
    // Reached only by a value that matches no case. A new enumerator needs its own case above, or
    // it is printed as unknown.
    return u"AppBridgeMode.unknown"_s;
}

namespace {

// White space as a JavaScript-style "\s" sees it: Unicode white space and the
// byte-order mark, which some device firmware leaves inside its JSON.
bool isBlank(QChar c) {
    // QChar::isSpace does not count U+FEFF as white space, hence the separate test.
    return c.isSpace() || c == QChar(0xFEFF);
}

}  // namespace

// Builds the result in pieces: copiedUpTo marks the end of the last replaced value, from the place
// where the next search starts. In {"psk" : "a\"b","x":1} the escaped quote is stepped over as a
// pair, so the output is {"psk":"***","x":1}.
QString maskWifiPsk(const QString &text) {
    static const QString kKey = u"\"psk\""_s;
    static const QString kMasked = u"\"psk\":\"***\""_s;
    const qsizetype length = text.size();
    QString out;
    qsizetype copiedUpTo = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype start = text.indexOf(kKey, from);
        if (start < 0) break;
        qsizetype i = start + kKey.size();
        while (i < length && isBlank(text[i])) ++i;
        if (i >= length || text[i] != u':') {
            // Only the search moves on; copiedUpTo stays, so the text passed over is still copied
            // with the next piece or the tail.
            from = start + 1;
            continue;
        }
        ++i;
        while (i < length && isBlank(text[i])) ++i;
        if (i >= length || text[i] != u'"') {
            from = start + 1;
            continue;
        }
        ++i;
        // The value: plain characters and escaped pairs; a lone backslash at
        // the very end is part of a value cut off there.
        while (i < length && text[i] != u'"') i += text[i] == u'\\' ? 2 : 1;
        if (i < length) ++i;  // the closing quote
        // A backslash as the last character makes the loop step two places, to length + 1; this
        // brings the index back to the end of the text.
        i = std::min(i, length);
        if (out.isNull()) out.reserve(length);
        out += QStringView(text).mid(copiedUpTo, start - copiedUpTo);
        out += kMasked;
        copiedUpTo = i;
        from = i;
    }
    // A replacement always ends beyond position 0, so 0 means there was none and the text goes
    // back unchanged.
    if (copiedUpTo == 0) return text;
    out += QStringView(text).mid(copiedUpTo);
    return out;
}

bool isMcuMonitorStateBusy(const std::optional<QString> &monitorState) {
    return monitorState && !monitorState->isEmpty() && *monitorState != u"idle"_s;
}

QString AppWifiCfg::logText() const {
    const auto num = [](const std::optional<qint64> &v) { return v ? QString::number(*v) : QStringLiteral("null"); };
    const auto flag = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    // All values go into one arg call, which fills the places in a single pass. With chained
    // calls, an ssid containing "%5" would be taken for a place still to be filled.
    QString text = QStringLiteral("built=%1 en=%2 ssid=%3 psk_len=%4 ch=%5 st=%6 err=%7 pol=%8 ok=%9 why=%10")
                       .arg(flag(built), flag(en), ssid, QString::number(psk.size()), num(ch), st, err, num(pol),
                            flag(ok), why);
    if (!local_code.isEmpty()) text += QStringLiteral(" pair_sid=") + num(local_sid);
    return text;
}
