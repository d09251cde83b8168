/*
 * Reads a device's plan from JSON and writes it back, derives its icon, colour and visibility, and
 * compares and hashes it; the vehicle functions turn a make into its word and its display name and
 * parse the word back. Reading fills gaps with defaults but raises on a number of the wrong kind.
 * The field list is repeated by hand in fromJson(), toJson(), operator== and qHash(), so a new
 * field has to be added to each of them, under the same key in both JSON directions.
 */
#include "models/device_member.h"

#include "core/l10n.h"
#include "core/model_json.h"

#include <cmath>

namespace {
const QString kRecord = QStringLiteral("plan");

// An absent number becomes 0, so the record does not tell it from a reported 0. The exception type
// is chosen here, which gives the number fields of a plan the same error.
qint64 intField(const OrderedJson &obj, const char *key) {
    return model_json::integer<DeviceMemberFormatError>(obj, QLatin1String(key), kRecord).value_or(0);
}

QString textField(const OrderedJson &obj, const char *key) {
    return model_json::text(obj, QLatin1String(key)).value_or(QString());
}

bool flagField(const OrderedJson &obj, const char *key) { return model_json::isTrue(obj, QLatin1String(key)); }

// Accepts only "#" and six hex digits, in either case, after trimming. Other forms, such as
// "#FFF", an eight-digit colour or the empty text of an absent key, give the fallback colour
// instead of an error, because a bad colour does not spoil the plan.
quint32 parseColor(const QString &raw) {
    const QString text = raw.trimmed();
    if (text.size() != 7 || text.at(0) != QLatin1Char('#')) return DeviceMember::kFallbackColor;
    quint32 rgb = 0;
    for (qsizetype i = 1; i < 7; ++i) {
        const char16_t c = text.at(i).unicode();
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return DeviceMember::kFallbackColor;
        // Each digit moves the earlier ones up by four bits: "#1A2B3C" grows from 0x1 to 0x1A to
        // 0x1A2 and ends as 0x1A2B3C.
        rgb = (rgb << 4) | quint32(d);
    }
    // The text carries no alpha, so the colour is made opaque: 0x1A2B3C becomes 0xFF1A2B3C.
    return 0xFF000000u | rgb;
}

}  // namespace

std::optional<DeviceMember> DeviceMember::fromJson(const OrderedJson &value) {
    // A value that is not an object means there is no plan and raises nothing, unlike a bad number
    // inside an object.
    if (!value.isObject()) return std::nullopt;
    DeviceMember m;
    m.tier = intField(value, "tier");
    m.source = textField(value, "source");
    m.name = textField(value, "name");
    m.edition = textField(value, "edition");
    m.icon = textField(value, "icon");
    m.colorValue = parseColor(textField(value, "color"));
    const qint64 until = intField(value, "until");
    // Zero and negative seconds mean no end date, so the 0 that toJson() writes for none reads
    // back as none.
    if (until >= 1) {
        // Seconds too far out for a date-time (Qt gives an invalid one) count
        // as no end date, which is also what toJson() would write back.
        const QDateTime at = QDateTime::fromSecsSinceEpoch(until);
        if (at.isValid()) m.until = at;
    }
    m.month = textField(value, "month");
    m.usedBytes = intField(value, "used_bytes");
    m.trafficBytes = intField(value, "traffic_bytes");
    m.cloudDownload = flagField(value, "cloud_download");
    m.cloudDays = intField(value, "cloud_days");
    m.throttled = flagField(value, "throttled");
    m.limitLabel = textField(value, "limit_label");
    m.cloudDeleteAfterDownload = flagField(value, "cloud_delete_after_download");
    m.trafficAddonTotalBytes = intField(value, "traffic_addon_total_bytes");
    m.trafficAddonLeftBytes = intField(value, "traffic_addon_left_bytes");
    m.cloudQuotaBytes = intField(value, "cloud_quota_bytes");
    m.cloudUsedBytes = intField(value, "cloud_used_bytes");
    return m;
}

std::optional<DeviceMember> DeviceMember::fromJson(const QJsonValue &value) {
    return fromJson(OrderedJson::fromQJsonValue(value));
}

OrderedJson DeviceMember::toJson() const {
    // Alpha is masked off and the rest padded to six digits, the length parseColor() insists on:
    // 0xFF00A0FF gives "#00A0FF". Reading it back sets alpha to 0xFF.
    const QString color =
        QStringLiteral("#%1").arg(colorValue & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
    // An end date that is set but invalid is written as 0, like none. Milliseconds are dropped.
    const qint64 untilSecs = until && until->isValid() ? until->toSecsSinceEpoch() : 0;
    return OrderedJson(OrderedJson::Object{
        {QStringLiteral("tier"), tier},
        {QStringLiteral("source"), source},
        {QStringLiteral("name"), name},
        {QStringLiteral("edition"), edition},
        {QStringLiteral("icon"), icon},
        {QStringLiteral("color"), color},
        {QStringLiteral("until"), untilSecs},
        {QStringLiteral("month"), month},
        {QStringLiteral("used_bytes"), usedBytes},
        {QStringLiteral("traffic_bytes"), trafficBytes},
        {QStringLiteral("cloud_download"), cloudDownload},
        {QStringLiteral("cloud_days"), cloudDays},
        {QStringLiteral("throttled"), throttled},
        {QStringLiteral("limit_label"), limitLabel},
        {QStringLiteral("cloud_delete_after_download"), cloudDeleteAfterDownload},
        {QStringLiteral("traffic_addon_total_bytes"), trafficAddonTotalBytes},
        {QStringLiteral("traffic_addon_left_bytes"), trafficAddonLeftBytes},
        {QStringLiteral("cloud_quota_bytes"), cloudQuotaBytes},
        {QStringLiteral("cloud_used_bytes"), cloudUsedBytes},
    });
}

QString DeviceMember::iconAsset() const {
    static const QStringList known = {
        QStringLiteral("tier_0"), QStringLiteral("tier_1"), QStringLiteral("tier_2"),
        QStringLiteral("tier_3"), QStringLiteral("tier_4"), QStringLiteral("tier_5"),
    };
    // The tier is tested before the icon: tier 0 with "tier_3" still gives tier_0, and so does
    // tier 2 with an icon outside the list. The list also keeps an arbitrary word from the cloud
    // out of the asset path.
    const QString name = tier < 1 || !known.contains(icon) ? QStringLiteral("tier_0") : icon;
    return QStringLiteral("assets/images/tiers/") + name + QStringLiteral(".png");
}

MemberColor DeviceMember::color() const {
    // Moves the wanted byte to the bottom and scales it: for 0xFF8C95A3 a shift of 16 yields 0x8C,
    // which is 140 / 255, about 0.549.
    const auto channel = [this](int shift) { return double((colorValue >> shift) & 0xFFu) / 255.0; };
    return MemberColor{channel(24), channel(16), channel(8), channel(0)};
}

bool DeviceMember::visible() const { return source == QLatin1String("bought") && tier > 0; }

// The end date goes through sameMoment() because QDateTime's own == calls one instant in local
// time and in UTC equal, while here the kind of zone counts too.
bool operator==(const DeviceMember &a, const DeviceMember &b) {
    return a.tier == b.tier && a.source == b.source && a.name == b.name && a.edition == b.edition
           && a.icon == b.icon && a.colorValue == b.colorValue && model_json::sameMoment(a.until, b.until)
           && a.month == b.month && a.usedBytes == b.usedBytes && a.trafficBytes == b.trafficBytes
           && a.cloudDownload == b.cloudDownload && a.cloudDays == b.cloudDays && a.throttled == b.throttled
           && a.limitLabel == b.limitLabel && a.cloudDeleteAfterDownload == b.cloudDeleteAfterDownload
           && a.trafficAddonTotalBytes == b.trafficAddonTotalBytes
           && a.trafficAddonLeftBytes == b.trafficAddonLeftBytes && a.cloudQuotaBytes == b.cloudQuotaBytes
           && a.cloudUsedBytes == b.cloudUsedBytes;
}

size_t qHash(const DeviceMember &m, size_t seed) noexcept {
    // Mirrors sameMoment(): equal records must hash alike.
    qint64 untilKey = -1;
    // The spec separates the cases: -1 for no end date, -2 for one that is set but invalid, and
    // otherwise Qt's own value, which is not negative. The key stays -1 in the first two.
    int untilSpec = -1;
    if (m.until && m.until->isValid()) {
        untilKey = m.until->toMSecsSinceEpoch();
        untilSpec = int(m.until->timeSpec());
    } else if (m.until) {
        untilSpec = -2;
    }
    return qHashMulti(seed, m.tier, m.source, m.name, m.edition, m.icon, m.colorValue, untilKey, untilSpec,
                      m.month, m.usedBytes, m.trafficBytes, int(m.cloudDownload), m.cloudDays,
                      int(m.throttled), m.limitLabel, int(m.cloudDeleteAfterDownload), m.trafficAddonTotalBytes,
                      m.trafficAddonLeftBytes, m.cloudQuotaBytes, m.cloudUsedBytes);
}

// " Tesla " gives tesla. Absent text becomes an empty word, matches nothing and ends as unknown.
VehicleModel parseVehicleModel(const std::optional<QString> &text) {
    const QString word = text.value_or(QString()).trimmed().toLower();
    if (word == QLatin1String("tesla")) return VehicleModel::tesla;
    if (word == QLatin1String("leap")) return VehicleModel::leap;
    if (word == QLatin1String("li")) return VehicleModel::li;
    return VehicleModel::unknown;
}

QString vehicleModelWord(VehicleModel model) {
    // Without a default label, compilers that check enum switches can point here when a make is
    // added. A new word must also go into parseVehicleModel(), or it would read back as unknown.
    switch (model) {
    case VehicleModel::tesla: return QStringLiteral("tesla");
    case VehicleModel::leap: return QStringLiteral("leap");
    case VehicleModel::li: return QStringLiteral("li");
    case VehicleModel::unknown: break;
    }
    return QStringLiteral("unknown");
}

QString toString(VehicleModel model) { return QStringLiteral("VehicleModel.") + vehicleModelWord(model); }

// The name is looked up at each call, so a caller that stores it keeps the old language after a
// change.
QString displayName(VehicleModel model) {
    using namespace Qt::Literals::StringLiterals;
    switch (model) {
    case VehicleModel::tesla: return tr(u"特斯拉"_s);
    case VehicleModel::leap: return tr(u"零跑"_s);
    case VehicleModel::li: return tr(u"理想"_s);
    case VehicleModel::unknown: break;
    }
    return tr(u"未知车型"_s);
}
