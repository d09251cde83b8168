// The parts of the reports and dialogs that do not depend on the operating
// system: both watchdogs (Linux and Windows) format with these, so their
// reports read the same.

#include "crash_watchdog.h"
#include "report_text.h"

namespace crashwatch {

void formatStamp(std::int64_t localSeconds, char *out) {
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    std::int64_t days = localSeconds / 86400;
    std::int64_t rest = localSeconds % 86400;
    // C++ division truncates toward zero, so a time before 1970 leaves a negative rest; borrowing
    // a day makes -1 come out as 1969-12-31_235959.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Day 0 becomes 0000-03-01: with years starting in March, the leap day falls at the end of a
    // year.
    days += 719468;
    // Subtracting 146096 first rounds negative days down to their 400-year era, keeping doe within
    // 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil one.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    Text t(out, 24);
    t.dec(static_cast<std::uint64_t>(year), 4).str("-").dec(static_cast<std::uint64_t>(month), 2).str("-");
    t.dec(static_cast<std::uint64_t>(day), 2).str("_").dec(static_cast<std::uint64_t>(rest / 3600), 2);
    t.dec(static_cast<std::uint64_t>(rest % 3600 / 60), 2).dec(static_cast<std::uint64_t>(rest % 60), 2);
}

// The first row holding the address wins: with base 0x1000 and size 0x200, 0x11f3 gives "+0x1f3",
// while 0x1200 is already outside.
void describeAddress(std::uint64_t address, const ModuleRow *rows, int count, char *out) {
    Text t(out, 128);
    for (int i = 0; i < count; ++i) {
        // Comparing the offset with the size avoids base + size, which could overflow.
        if (address >= rows[i].base && address - rows[i].base < rows[i].size) {
            t.str(rows[i].name).str("+0x").hex(address - rows[i].base, 1);
            return;
        }
    }
    t.str("0x").hex(address, 16);
}

// The path pointer is tested before its first character, so null and empty read alike.
void crashDialogText(const char *summary, const char *reportPath, char *out, std::size_t capacity) {
    Text(out, capacity)
        .str("App 崩溃了:")
        .str(summary)
        .str("\n\n诊断已保存:\n")
        .str(reportPath && reportPath[0] ? reportPath : "(没写成)")
        .str("\n\n请把这个文件发给开发。点「确定」退出。");
}

// Whole seconds, rounded down: 15999 ms shows as 15.
void hangDialogText(std::uint64_t hangMs, const char *reportPath, char *out, std::size_t capacity) {
    Text(out, capacity)
        .str("App 已经 ")
        .dec(hangMs / 1000)
        .str(" 秒没有响应(界面卡死)。\n\n诊断已保存:\n")
        .str(reportPath && reportPath[0] ? reportPath : "(没写成)")
        .str("\n\n点「确定」结束程序(重新打开即可);点「取消」继续等待。");
}

}  // namespace crashwatch
