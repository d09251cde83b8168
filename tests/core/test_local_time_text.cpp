/*
 * Checks how a moment is written as local time: with seconds, without them, and as the stamp that
 * joins date and time with an underscore and drops the colons.
 */
#include "core/local_time_text.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(LocalTimeText, FieldsAreZeroPaddedButTheYearAndSecondsAreOptional) {
    struct Row {
        QDateTime local;
        QString withSeconds;
        QString withoutSeconds;
        QString stamp;
    };
    // The year 987 comes out as "987", not "0987", while its month, day and midnight hour still
    // get two digits, so text from years before 1000 is shorter.
    const Row rows[] = {
        {QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)), u"2026-03-04 05:06:07"_s, u"2026-03-04 05:06"_s,
         u"2026-03-04_050607"_s},
        {QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)), u"2026-12-31 23:59:59"_s, u"2026-12-31 23:59"_s,
         u"2026-12-31_235959"_s},
        {QDateTime(QDate(987, 1, 1), QTime(0, 0)), u"987-01-01 00:00:00"_s, u"987-01-01 00:00"_s,
         u"987-01-01_000000"_s},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(LogView::_fmtDateTime(row.local), row.withSeconds);
        EXPECT_EQ(LogView::_fmtDateTime(row.local, false), row.withoutSeconds);
        EXPECT_EQ(LogView::fileStamp(row.local), row.stamp);
    }
    // A time given in UTC is written as the local time it is.
    const QDateTime utc = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    EXPECT_EQ(LogView::_fmtDateTime(utc), LogView::_fmtDateTime(utc.toLocalTime()));
}
