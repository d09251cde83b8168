// The widget-free rules of the Me section, the service screen and the
// feedback screen: footer, byte amounts, dates, short device numbers, the
// status card, usage fractions and colours, ticket labels.

#include "core/app_build.h"
#include "core/l10n.h"
#include "home/me_rules.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <QDateTime>

using namespace Qt::Literals::StringLiterals;
using namespace MeRules;

namespace {

const QString kMeRulesUid = u"0123456789ABCDEF0123456789A1B2C3"_s;

// An empty optional means that the value is not known, which the footer treats differently from a
// version or build time it can print. The name is built from the id, so cards in one list can be
// told apart.
DeviceItem versionedCard(const QString &id, bool online, std::optional<QString> version, std::optional<QString> build) {
    DeviceItem d = DeviceItem::forBoundDevice(id, u"车"_s + id, kMeRulesUid);
    return d.copyWith({.isConnected = online, .pyVersion = std::move(version), .pyBuildTime = std::move(build)});
}

class MeRulesTest : public testing::Test {
protected:
    // The language is global and several tests switch it to English, so it is reset on both sides
    // and no test depends on the one before.
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
    FakeClock clock;
};

TEST_F(MeRulesTest, Footer) {
    struct Row {
        const char *what;
        std::optional<QString> label;
        QList<DeviceItem> devices;
        QString expected;
    };
    // The service part comes from a connected card: in the row with separators the offline card is
    // passed over although it is first. "2026-03-05 09:07:11" is stripped to digits and cut to
    // twelve, 202603050907. "2026-03" leaves only six, so the trimmed version is shown instead. A
    // blank version drops the part even when a build time is there, and without a label the footer
    // is empty.
    const Row rows[] = {
        {"no label", std::nullopt, {versionedCard(u"a"_s, true, u"1.2"_s, u"2026-03-05 09:07:11"_s)}, {}},
        {"empty label", u""_s, {versionedCard(u"a"_s, true, u"1.2"_s, {})}, {}},
        {"no device", u"1.4.0"_s, {}, u"App 1.4.0"_s},
        {"none connected", u"1.4.0"_s, {versionedCard(u"a"_s, false, u"1.2"_s, u"202603050907"_s)}, u"App 1.4.0"_s},
        {"no firmware version", u"1.4.0"_s, {versionedCard(u"a"_s, true, u"  "_s, u"202603050907"_s)}, u"App 1.4.0"_s},
        {"build time with separators",
         u"1.4.0"_s,
         {versionedCard(u"a"_s, false, u"9"_s, u"209912312359"_s),
          versionedCard(u"b"_s, true, u"1.2"_s, u"2026-03-05 09:07:11"_s)},
         u"App 1.4.0 · 服务 202603050907"_s},
        {"short build time",
         u"1.4.0"_s,
         {versionedCard(u"a"_s, true, u" v2.1 "_s, u"2026-03"_s)},
         u"App 1.4.0 · 服务 v2.1"_s},
        {"no build time",
         u"1.4.0"_s,
         {versionedCard(u"a"_s, true, u"v2.1"_s, std::nullopt)},
         u"App 1.4.0 · 服务 v2.1"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(_appVersionFooter(row.label, row.devices), row.expected);
    }
    // Only the word for the service changes with the language; the label and the version are shown
    // as they are.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(_appVersionFooter(u"1.4.0"_s, {versionedCard(u"a"_s, true, u"v2.1"_s, {})}),
              u"App 1.4.0 · Service v2.1"_s);
}

TEST_F(MeRulesTest, GbText) {
    // Typed as qint64 so that products such as 150 * GiB are worked out in 64 bits and do not
    // overflow an int.
    constexpr qint64 MiB = 1048576;
    constexpr qint64 GiB = 1073741824;
    // The unit and the number of decimals are chosen from the exact bytes, before rounding. That
    // is why one byte under 1 GiB reads "1024 MB" and one byte under 10 GiB reads "10.00 GB".
    // Exact halves go up, so 1.125 becomes 1.13 and 150.5 becomes 151. MiB / 20 is cut to 52428
    // bytes, just below 0.05 MB, and one byte more rounds to 0.1.
    const std::pair<qint64, QString> rows[] = {
        {0, u"0.0 MB"_s},
        {5 * MiB, u"5.0 MB"_s},
        {MiB / 20, u"0.0 MB"_s},           // just under 0.05
        {MiB / 20 + 1, u"0.1 MB"_s},       // just over
        {10 * MiB - 1, u"10.0 MB"_s},      // still below 10 MiB: one decimal
        {10 * MiB, u"10 MB"_s},
        {512 * MiB, u"512 MB"_s},
        {MiB * 25 / 2, u"13 MB"_s},        // 12.5: up
        {GiB - 1, u"1024 MB"_s},
        {GiB, u"1.00 GB"_s},
        {GiB * 3 / 2, u"1.50 GB"_s},
        {GiB + GiB / 8, u"1.13 GB"_s},     // 1.125: up, where printf gives 1.12
        {GiB + GiB * 3 / 8, u"1.38 GB"_s},  // 1.375
        {10 * GiB - 1, u"10.00 GB"_s},
        {25 * GiB, u"25.0 GB"_s},
        {GiB * 205 / 8, u"25.6 GB"_s},     // 25.625
        {GiB * 51 / 2, u"25.5 GB"_s},
        {GiB * 41 / 4, u"10.3 GB"_s},      // 10.25: the half rounds up
        {GiB * 201 / 8, u"25.1 GB"_s},     // 25.125
        {GiB * 1001 / 8, u"125 GB"_s},     // 125.125
        {150 * GiB, u"150 GB"_s},
        {GiB * 301 / 2, u"151 GB"_s},      // 150.5
        {std::numeric_limits<qint64>::max(), u"8589934592 GB"_s},
        {-5 * MiB, u"-5.0 MB"_s},
    };
    for (const auto &[bytes, expected] : rows) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(_gbText(bytes), expected);
    }
}

TEST_F(MeRulesTest, ShortUidAndYmd) {
    // Up to 12 characters are shown whole. From 13 on, the first four and the last eight are kept
    // around an ellipsis, so 0123456789ABC becomes 0123…56789ABC.
    const std::pair<QString, QString> uids[] = {
        {u""_s, u""_s},
        {u"ABC"_s, u"ABC"_s},
        {u"0123456789AB"_s, u"0123456789AB"_s},
        {u"0123456789ABC"_s, u"0123…56789ABC"_s},
        {kMeRulesUid, u"0123…89A1B2C3"_s},
    };
    for (const auto &[uid, expected] : uids) EXPECT_EQ(_shortUid(uid), expected) << uid.toStdString();
    // Four, one and eight: the ellipsis counts as a single character.
    EXPECT_EQ(_shortUid(kMeRulesUid).size(), 13);
    // Month and day are padded to two digits, and the time of day must not move the date, neither
    // at 23:59 nor at midnight.
    EXPECT_EQ(_ymd(QDateTime(QDate(2026, 3, 5), QTime(23, 59))), u"2026-03-05"_s);
    EXPECT_EQ(_ymd(QDateTime(QDate(2026, 12, 31), QTime(0, 0))), u"2026-12-31"_s);
}

TEST_F(MeRulesTest, ServiceStatusCard) {
    // Taken from the fake clock, which stands still, so the days left cannot change between
    // building a row and checking it.
    const qint64 now = clock.wallMs();
    const QDateTime nowAt = QDateTime::fromMSecsSinceEpoch(now);
    DeviceItem device = DeviceItem::forBoundDevice(u"dev-001"_s, u"Model 3"_s, kMeRulesUid);
    struct Row {
        const char *what;
        std::optional<DeviceItem> current;
        ServiceStatus expected;
    };
    const QString date = _ymd(nowAt.addMSecs(5LL * 86'400'000 + 3'600'000));
    // The days left are whole days, rounded down: five days and an hour gives 5, and one hour
    // gives 0 while the service still counts as running. Once the date has passed, the days are no
    // longer shown.
    const Row rows[] = {
        {"no device", std::nullopt,
         {u"还没有设备"_s, {}, u"先在\"设备\"里添加设备,这里会显示它的联网服务状态。"_s}},
        {"no service date", device, {u"暂无服务信息"_s, {}, u"设备:Model 3"_s}},
        {"five days and an hour left",
         device.copyWith({.cloudStorageExpiresAt = nowAt.addMSecs(5LL * 86'400'000 + 3'600'000)}),
         {u"服务中"_s, u"到期日期:"_s + date + u"(剩余 5 天)"_s, u"设备:Model 3"_s}},
        {"less than a day", device.copyWith({.cloudStorageExpiresAt = nowAt.addMSecs(3'600'000)}),
         {u"服务中"_s, u"到期日期:"_s + _ymd(nowAt.addMSecs(3'600'000)) + u"(剩余 0 天)"_s, u"设备:Model 3"_s}},
        {"passed", device.copyWith({.cloudStorageExpiresAt = nowAt.addMSecs(-1000)}),
         {u"服务已到期"_s, u"到期日期:"_s + _ymd(nowAt.addMSecs(-1000)), u"设备:Model 3"_s}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const ServiceStatus got = _serviceStatus(row.current);
        // The three texts are compared one by one, so a failure names the part that differs.
        EXPECT_EQ(got.title, row.expected.title);
        EXPECT_EQ(got.detail, row.expected.detail);
        EXPECT_EQ(got.line, row.expected.line);
    }
    // A device named like a phrase stays as named.
    L10n::setLanguage(AppLanguage::en);
    // The name equals one of the translated phrases on purpose. Only the label before it may be
    // translated, so the name has to be filled in after the translation.
    EXPECT_EQ(_serviceStatus(device.copyWith({.name = u"服务中"_s})).line, u"Device: 服务中"_s);
}

TEST_F(MeRulesTest, UsageFiguresAndBarColours) {
    constexpr qint64 GiB = 1073741824;
    struct Row {
        const char *what;
        qint64 used, traffic, addon, cloudUsed, cloudQuota;
        double fraction;
        QString line;
        double cloud;
    };
    // A traffic of 0 means unlimited, even with a pack bought on top. Otherwise the pack is added
    // to the total: 5 of 8 + 2 GiB is 0.5. Fractions are not capped, so 12 of 10 GiB gives 1.2,
    // which the bar colour needs to tell that the limit was passed. A total or quota of zero or
    // less gives 0 instead of a division.
    const Row rows[] = {
        {"unlimited", 3 * GiB, 0, 0, 0, 0, 0, u"已用 3.00 GB · 不限"_s, 0},
        {"unlimited with a pack", 3 * GiB, 0, 2 * GiB, 0, 0, 0, u"已用 3.00 GB · 不限"_s, 0},
        {"limited", 5 * GiB, 8 * GiB, 2 * GiB, GiB, 4 * GiB, 0.5, u"已用 5.00 GB / 共 10.0 GB"_s, 0.25},
        {"over the total", 12 * GiB, 10 * GiB, 0, 5 * GiB, 4 * GiB, 1.2, u"已用 12.0 GB / 共 10.0 GB"_s, 1.25},
        {"negative total", GiB, 1, -10, 0, -1, 0, u"已用 1.00 GB / 共 -0.0 MB"_s, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        DeviceMember m;
        m.tier = 2;
        m.usedBytes = row.used;
        m.trafficBytes = row.traffic;
        m.trafficAddonTotalBytes = row.addon;
        m.cloudUsedBytes = row.cloudUsed;
        m.cloudQuotaBytes = row.cloudQuota;
        EXPECT_DOUBLE_EQ(_trafficFraction(m), row.fraction);
        EXPECT_DOUBLE_EQ(_cloudFraction(m), row.cloud);
        if (QByteArray(row.what) != "negative total") {
            EXPECT_EQ(_trafficLine(m), row.line);
        }
    }
    // Both limits belong to the higher colour: 0.85 already changes it and so does exactly 1.0,
    // while the values just below, 0.8499 and 0.999, do not.
    const std::pair<double, quint32> colours[] = {{0, 0x2F7DBF},    {0.8499, 0x2F7DBF}, {0.85, 0xE6A23C},
                                                 {0.999, 0xE6A23C}, {1.0, 0xF07A3A},     {1.7, 0xF07A3A}};
    for (const auto &[fraction, colour] : colours) EXPECT_EQ(_usageBarColor(fraction), colour) << fraction;
    EXPECT_EQ(_serviceNotes(false).size(), 4);
    EXPECT_EQ(_serviceNotes(true).at(2), u"服务档位决定云下载等服务内容。"_s);
}

TEST_F(MeRulesTest, FeedbackTexts) {
    // Month and day are written without padding, but hours and minutes with two digits.
    EXPECT_EQ(_fmt(QDateTime(QDate(2026, 3, 5), QTime(9, 7))), u"3月5日 09:07"_s);
    EXPECT_EQ(_fmt(QDateTime(QDate(2026, 12, 25), QTime(23, 59))), u"12月25日 23:59"_s);
    FeedbackReply reply;
    reply.at = QDateTime::fromMSecsSinceEpoch(1'772'672'400'000);
    // The key joins the ticket's id and the reply's time in milliseconds, so replies to one ticket
    // at different times have different keys.
    EXPECT_EQ(_replyKey(u"t-9"_s, reply), u"t-9@1772672400000"_s);

    // A status the app does not know, such as "odd", is labelled like an open ticket, so a new
    // value from the cloud still gives a readable label.
    const std::pair<QString, QString> statuses[] = {
        {u"resolved"_s, u"已处理"_s}, {u"replied"_s, u"已回复"_s}, {u"open"_s, u"处理中"_s}, {u"odd"_s, u"处理中"_s}};
    for (const auto &[status, label] : statuses) EXPECT_EQ(_status(status).label, label);
    EXPECT_EQ(_status(u"resolved"_s).tone, TicketStatusTone::resolved);

    // A ticket with nothing filled in still gets a general title, and its empty fields give no
    // rows.
    FeedbackTicket fault;
    EXPECT_EQ(_ticketTitle(fault), u"问题反馈"_s);
    EXPECT_TRUE(_faultRows(fault).isEmpty());
    fault.types = u"录像丢失"_s;
    fault.signalPlace = u"地库"_s;
    fault.text = u"断了"_s;
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(_ticketTitle(fault), u"录像丢失"_s) << "the cloud's words are shown as sent";
    const auto rows = _faultRows(fault);
    // Three fields are filled but only two rows come out: the types serve as the title and are not
    // repeated. The place comes before the description.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].second, u"地库"_s);
    EXPECT_EQ(rows[1].second, u"断了"_s);
    FeedbackTicket consult;
    // The kind decides the title here. Unlike the types sent by the cloud, this title is the app's
    // own phrase and follows the language.
    consult.kind = u"consult"_s;
    EXPECT_EQ(_ticketTitle(consult), u"Consultation"_s);
}

}  // namespace
