#include "startup_rules.h"

#include <gtest/gtest.h>

using namespace winhost;

TEST(Win32StartupRules, MainWindowRectFollowsTheMonitorDpiTruncated) {
    struct Row {
        unsigned dpi;
        WindowRect rect;
    };
    for (const Row &row : {Row{96, {10, 10, 1280, 720}}, Row{144, {15, 15, 1920, 1080}}, Row{120, {12, 12, 1600, 900}},
                           // 10 × 1.75 = 17.5 and 720 × 1.75 = 1260: truncated, not rounded.
                           Row{168, {17, 17, 2240, 1260}}, Row{192, {20, 20, 2560, 1440}},
                           // 10 × 100/96 = 10.42 and 720 × 100/96 = 750.
                           Row{100, {10, 10, 1333, 750}},
                           // A monitor whose DPI is unknown counts as 96.
                           Row{0, {10, 10, 1280, 720}}}) {
        EXPECT_EQ(mainWindowRect(row.dpi), row.rect) << row.dpi;
    }
    // Negative origins (a monitor left of the primary) truncate toward zero.
    EXPECT_EQ(scaledWindowRect(120, -10, -3, 1, 2), (WindowRect{-12, -3, 1, 2}));
}

TEST(Win32StartupRules, WideToUtf8ConvertsValidTextAndRejectsBrokenSurrogates) {
    struct Row {
        std::u16string_view wide;
        std::string utf8;
    };
    for (const Row &row : {Row{u"", ""}, Row{u"a b", "a b"}, Row{u"设备 ü", "设备 ü"},
                           Row{u"\U0001F600x", "\xF0\x9F\x98\x80x"}, Row{std::u16string_view(u"a\0b", 3), std::string("a\0b", 3)},
                           Row{u"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
                           // A surrogate that does not pair makes the whole text invalid.
                           Row{u"ok\xD83D", ""}, Row{u"\xDE00ok", ""}, Row{u"a\xD83D" u"b", ""}, Row{u"\xD83D\xD83D\xDE00", ""}}) {
        EXPECT_EQ(WideToUtf8(row.wide), row.utf8);
    }
}

TEST(Win32StartupRules, TitleBarIsDarkOnlyWhenAppsUseTheDarkTheme) {
    EXPECT_EQ(darkTitleBar(0u), std::optional<bool>(true));
    EXPECT_EQ(darkTitleBar(1u), std::optional<bool>(false));
    EXPECT_EQ(darkTitleBar(2u), std::optional<bool>(false));
    // A value that could not be read leaves the frame alone.
    EXPECT_EQ(darkTitleBar(std::nullopt), std::nullopt);
}
