/*
 * Checks the rules behind sharing to Windows applications on plain data: the bytes of the
 * clipboard's file record, the choice of a window, the search for installed applications and the
 * text of command lines. The system is replaced by values and functions that the tests pass in,
 * such as an environment lookup, a file check and a registry reader. The parts build on each
 * other: a candidate's folders are expanded and joined with its executable names, the file check
 * and then the registry decide whether it is installed, and the resulting names and title keywords
 * are what the window score works with.
 */
#include "platform/windows_share_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace {

std::string narrow(const std::u16string &text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// Environment variables as Windows has them: names compared without case.
WindowsEnvLookup env(std::map<std::u16string, std::u16string> values) {
    // The map is captured by value, so the lookup stays valid after env returns. It is scanned in
    // full because its own order respects case and find would miss "programfiles". nullopt means
    // not set, which differs from set to an empty text.
    return [values](const std::u16string &name) -> std::optional<std::u16string> {
        for (const auto &[key, value] : values)
            if (asciiUpper(key) == asciiUpper(name)) return value;
        return std::nullopt;
    };
}

// Returns a reference into the candidate list. An unknown key throws, so a renamed entry fails the
// test at once.
const WindowsShareCandidate &candidate(const std::u16string &key) {
    for (const WindowsShareCandidate &s : windowsShareCandidates())
        if (s.key == key) return s;
    throw std::runtime_error("no such candidate");
}

// Low byte first, then a two-byte zero that ends the path: 视 (U+89C6) becomes C6 89. A text of n
// code units gives 2n + 2 bytes.
std::vector<std::uint8_t> le16(const std::u16string &text) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(std::uint8_t(c & 0xFF));
        out.push_back(std::uint8_t(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The DROPFILES header as five little-endian 32-bit fields. The first, 20, is the offset of the
// path list, which follows the header directly; the last, 1, says that the paths are UTF-16.
const std::vector<std::uint8_t> kHeader = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

}  // namespace

TEST(DropFilesRecord, HeaderPathsAndTerminatorsByteForByte) {
    {
        // 20 header bytes, 8 * 2 + 2 = 18 for the path and 2 for the empty path that closes the
        // list make 40.
        SCOPED_TRACE("one path of 8 code units: 40 bytes");
        const std::vector<std::uint8_t> record = dropFilesRecord({u"C:\\a.mp4"});
        std::vector<std::uint8_t> expected = kHeader;
        for (std::uint8_t b : le16(u"C:\\a.mp4")) expected.push_back(b);
        expected.push_back(0);
        expected.push_back(0);
        EXPECT_EQ(record.size(), 40u);
        EXPECT_EQ(record, expected);
    }
    {
        // 20 + 18 + (10 * 2 + 2) + 2 = 62. The second path also loses the blanks around it.
        SCOPED_TRACE("8 and 10 code units: 62 bytes; forward slashes stored as backslashes");
        const std::vector<std::uint8_t> record = dropFilesRecord({u"C:/a.mp4", u"  D:\\视频\\1.ts "});
        std::vector<std::uint8_t> expected = kHeader;
        for (std::uint8_t b : le16(u"C:\\a.mp4")) expected.push_back(b);
        for (std::uint8_t b : le16(u"D:\\视频\\1.ts")) expected.push_back(b);
        expected.push_back(0);
        expected.push_back(0);
        // Confirms the count behind the 62: each of the two Chinese characters takes one UTF-16
        // code unit.
        EXPECT_EQ(std::u16string(u"D:\\视频\\1.ts").size(), 10u);
        EXPECT_EQ(record.size(), 62u);
        EXPECT_EQ(record, expected);
    }
    {
        SCOPED_TRACE("blank paths are left out; none left gives nothing");
        EXPECT_TRUE(dropFilesRecord({}).empty());
        EXPECT_TRUE(dropFilesRecord({u"", u"   ", u"\t"}).empty());
        // A blank path written into the record would read as the empty path that ends the list,
        // and hide every path after it.
        EXPECT_EQ(dropFilesRecord({u"", u"C:\\a.mp4", u" "}), dropFilesRecord({u"C:\\a.mp4"}));
    }
}

TEST(WindowScore, ExecutableTitleVisibilityAndOrder) {
    const WindowsShareApp wechat = [] {
        WindowsShareApp app;
        app.exeNames = {u"wechat.exe", u"weixin.exe"};
        app.windowTitleKeywords = shareWindowTitleKeywords(candidate(u"wechat"));
        return app;
    }();
    struct Case {
        const char *why;
        WindowsTopWindow window;
        int score;
    };
    // The executable outweighs the title: a hidden window of the right process without a title
    // gets 21, a visible one of another program with a matching title 13. Being visible and not
    // minimised adds 3 in both groups, 28 against 25 and 13 against 10. Without a match on process
    // or title the score is 0, visible or not.
    const Case cases[] = {
        {"its process, visible, title with 微信", {1, u"微信", true, false, u"weixin.exe"}, 28},
        {"its process, hidden, no title", {2, u"", false, false, u"weixin.exe"}, 21},
        {"another program titled 微信", {3, u"关于微信的笔记 - 记事本", true, false, u"notepad.exe"}, 13},
        {"its process, minimised and hidden, title", {4, u"WeChat", false, true, u"wechat.exe"}, 25},
        {"title only, minimised", {5, u"weixin login", false, true, u"other.exe"}, 10},
        {"neither", {6, u"Explorer", true, false, u"explorer.exe"}, 0},
        {"unknown process, no title", {7, u"", true, false, u""}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(windowScore(c.window, wechat.exeNames, wechat.windowTitleKeywords), c.score);
    }
    std::vector<WindowsTopWindow> windows;
    // The best window stands third, with scores of 13, 21, 28 and 0, so taking the first match or
    // the last entry would fail.
    for (const Case &c : {cases[2], cases[1], cases[0], cases[5]}) windows.push_back(c.window);
    EXPECT_EQ(pickWindowToActivate(windows, wechat.exeNames, wechat.windowTitleKeywords), 1);
    // Equal scores: the one reported first stays chosen.
    windows = {{10, u"QQ", true, false, u"qq.exe"}, {11, u"QQ", true, false, u"qq.exe"}};
    EXPECT_EQ(pickWindowToActivate(windows, {u"qq.exe"}, {u"QQ"}), 10);
    // 0 stands for no window: a score of 0 is not enough to be chosen, even when the window is the
    // only one.
    EXPECT_EQ(pickWindowToActivate({cases[5].window}, wechat.exeNames, wechat.windowTitleKeywords), 0);
    EXPECT_EQ(pickWindowToActivate({}, wechat.exeNames, wechat.windowTitleKeywords), 0);
}

TEST(WindowScore, TitleAndExecutableMatching) {
    // An entry with blanks and capitals matches the lower-cased file name.
    EXPECT_TRUE(exeNameMatches(u"weixin.exe", {u"  WeiXin.EXE "}));
    // The whole file name must match; a name without its extension does not count.
    EXPECT_FALSE(exeNameMatches(u"weixin.exe", {u"weixin"}));
    // An empty name means the process is unknown, and a blank entry in the list must not match it.
    EXPECT_FALSE(exeNameMatches(u"", {u""}));
    // "QQ" matches qq anywhere, in any case, also inside a word.
    EXPECT_TRUE(windowTitleMatches(u"qqmusic", {u"QQ"}));
    EXPECT_TRUE(windowTitleMatches(u"Chat - Qq", {u" QQ "}));
    EXPECT_FALSE(windowTitleMatches(u"Chat", {u"QQ"}));
    // Blank keywords are skipped, since an empty text is found inside every title.
    EXPECT_FALSE(windowTitleMatches(u"anything", {u"", u"   "}));
    EXPECT_FALSE(windowTitleMatches(u"", {u"QQ"}));
    EXPECT_TRUE(windowTitleMatches(u"文件传输助手 - 微信", {u"微信"}));
}

TEST(ShareCandidates, KeywordsCandidatesAndExpansion) {
    EXPECT_EQ(shareWindowTitleKeywords(candidate(u"wechat")), (std::vector<std::u16string>{u"微信", u"WeChat", u"Weixin"}));
    EXPECT_EQ(shareWindowTitleKeywords(candidate(u"qq")), (std::vector<std::u16string>{u"QQ"}));
    // Expected keywords are the label, then the executable names without their extension.
    // "App.EXE" repeats the label and drops out, the empty name is ignored, and "tool" stays
    // beside "Tool" because duplicates are compared with case.
    WindowsShareCandidate odd{u"x", u"App", {u"App.EXE", u"", u"Tool.Exe", u"tool"}, {}, {}};
    EXPECT_EQ(shareWindowTitleKeywords(odd), (std::vector<std::u16string>{u"App", u"Tool", u"tool"}));

    // ProgramFiles(x86) is left unset on purpose: references to it must come through as written.
    const WindowsEnvLookup vars =
        env({{u"ProgramFiles", u"C:\\Program Files"}, {u"LOCALAPPDATA", u"C:\\Users\\me\\AppData\\Local"}});
    struct Case {
        std::u16string in, out;
    };
    const Case expansions[] = {
        {u"%ProgramFiles%\\Tencent", u"C:\\Program Files\\Tencent"},
        {u"%programfiles%\\Tencent", u"C:\\Program Files\\Tencent"},  // the name in another case
        {u"%ProgramFiles(x86)%\\Tencent", u"%ProgramFiles(x86)%\\Tencent"},  // not set: stays
        {u"%LocalAppData%\\a;%ProgramFiles%", u"C:\\Users\\me\\AppData\\Local\\a;C:\\Program Files"},
        // "% %" is a name of its own (a blank, not set): the pattern goes on
        // after it, so the reference behind stays as written.
        {u"100%% %ProgramFiles%", u"100%% %ProgramFiles%"},
        {u"%ProgramFiles%%ProgramFiles%", u"C:\\Program FilesC:\\Program Files"},
        {u"50% off", u"50% off"},
        {u"", u""},
    };
    for (const Case &c : expansions) EXPECT_EQ(narrow(expandWindowsEnv(c.in, vars)), narrow(c.out)) << narrow(c.in);

    // Folder-major; extra folders first; slashes turned; no doubled backslash.
    const std::vector<std::u16string> paths =
        candidateExePaths(candidate(u"wechat"), {u" D:/Apps/WeChat ", u"E:\\WeChat\\", u"  "}, vars);
    // Two executables in eight folders: two extra ones, the blank third being dropped, and six
    // from the candidate itself. Entry i is folder i / 2 with executable i % 2, so index 4 is the
    // first executable in the candidate's own first folder.
    ASSERT_EQ(paths.size(), 2u * 8u);
    EXPECT_EQ(narrow(paths[0]), "D:\\Apps\\WeChat\\WeChat.exe");
    EXPECT_EQ(narrow(paths[1]), "D:\\Apps\\WeChat\\Weixin.exe");
    EXPECT_EQ(narrow(paths[2]), "E:\\WeChat\\WeChat.exe");
    EXPECT_EQ(narrow(paths[4]), "C:\\Program Files\\Tencent\\WeChat\\WeChat.exe");
    // A path with an unset variable keeps its place in the list instead of being dropped.
    EXPECT_EQ(narrow(paths[6]), "%ProgramFiles(x86)%\\Tencent\\WeChat\\WeChat.exe");
    EXPECT_EQ(narrow(paths.back()), "D:\\Program Files (x86)\\Tencent\\WeChat\\Weixin.exe");
}

TEST(ShareCandidates, RegQueryOutput) {
    const std::u16string output =
        u"\r\nHKEY_CURRENT_USER\\Software\\Tencent\\WeChat\r\n"
        u"    InstallPath    REG_SZ    C:/Program Files/Tencent/WeChat\r\n"
        u"    FileSavePath    REG_SZ    MyDocument:\r\n"
        u"    Version    REG_DWORD    0x63090a13\r\n"
        u"    Exe    REG_SZ    D:\\WeChat\\WeChat.exe\r\n"
        u"    Expand    REG_EXPAND_SZ    %APPDATA%\\Tencent\r\n"
        u"    Trailing    REG_SZ    E:\\WeChat\\   \r\n"
        u"    (Default)    REG_SZ\r\n";
    const std::vector<std::u16string> folders = parseRegQueryOutput(output);
    // Three of the seven values pass: REG_SZ ones that begin with a drive, whatever their name.
    // "MyDocument:" has no drive path, the REG_DWORD and REG_EXPAND_SZ rows have other types, and
    // the default row has no data. Trailing blanks go, but slashes and a closing backslash stay as
    // they were.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(narrow(folders[0]), "C:/Program Files/Tencent/WeChat");
    EXPECT_EQ(narrow(folders[1]), "D:\\WeChat\\WeChat.exe");
    EXPECT_EQ(narrow(folders[2]), "E:\\WeChat\\");
    EXPECT_TRUE(parseRegQueryOutput(u"").empty());
    EXPECT_TRUE(parseRegQueryOutput(u"ERROR: The system was unable to find the specified registry key or value.").empty());
}

TEST(ShareCandidates, DetectionByFoldersThenRegistry) {
    const WindowsEnvLookup vars =
        env({{u"ProgramFiles", u"C:\\Program Files"}, {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"}});
    std::vector<std::u16string> registryAsked;
    std::map<std::u16string, std::vector<std::u16string>> registry;
    std::set<std::u16string> files;
    // Compares the exact text, so a path is found only if the search builds it with backslashes
    // and in the same case. The captures are references: each block below swaps the files and
    // registry under the same functions.
    const auto exists = [&](const std::u16string &path) { return files.count(path) > 0; };
    // Notes each key in the order asked, which lets the blocks check when the registry is left
    // alone. The count before the index keeps unknown keys from being added to the map.
    const auto registryDirs = [&](const std::u16string &key) {
        registryAsked.push_back(key);
        return registry.count(key) ? registry[key] : std::vector<std::u16string>{};
    };
    {
        SCOPED_TRACE("nothing installed: no application; every key asked once");
        EXPECT_TRUE(matchWindowsShareApps(exists, registryDirs, vars).empty());
        // Three keys for each of the two applications; the next block shows the three of QQ.
        EXPECT_EQ(registryAsked.size(), 6u);
    }
    {
        SCOPED_TRACE("WeChat as Weixin.exe in its second folder; no registry read for it");
        registryAsked.clear();
        files = {u"C:\\Program Files (x86)\\Tencent\\WeChat\\Weixin.exe"};
        const std::vector<WindowsShareApp> apps = matchWindowsShareApps(exists, registryDirs, vars);
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(narrow(apps[0].key), "wechat");
        EXPECT_EQ(apps[0].label, u"微信");
        EXPECT_EQ(narrow(apps[0].exePath), "C:\\Program Files (x86)\\Tencent\\WeChat\\Weixin.exe");
        // The names come out in lower case, the form in which a window's executable name is
        // compared.
        EXPECT_EQ(apps[0].exeNames, (std::vector<std::u16string>{u"wechat.exe", u"weixin.exe"}));
        EXPECT_EQ(apps[0].windowTitleKeywords, (std::vector<std::u16string>{u"微信", u"WeChat", u"Weixin"}));
        EXPECT_EQ(registryAsked, (std::vector<std::u16string>{u"HKCU\\Software\\Tencent\\QQNT", u"HKCU\\Software\\Tencent\\QQ2009",
                                                               u"HKLM\\SOFTWARE\\WOW6432Node\\Tencent\\QQ2009"}));
    }
    {
        SCOPED_TRACE("QQ from its second registry key, written with slashes; WeChat's exe-valued key finds nothing");
        registryAsked.clear();
        // The registry value F:/QQ/Bin is turned to backslashes and joined with QQ.exe, which
        // gives the first path here. WeChat's value already names the program; taken as a folder
        // it leads to G:\WeChat\WeChat.exe\WeChat.exe, which does not exist.
        files = {u"F:\\QQ\\Bin\\QQ.exe", u"G:\\WeChat\\WeChat.exe"};
        registry = {{u"HKCU\\Software\\Tencent\\QQ2009", {u"F:/QQ/Bin"}},
                    {u"HKCU\\Software\\Tencent\\WeChat", {u"G:\\WeChat\\WeChat.exe"}}};
        const std::vector<WindowsShareApp> apps = matchWindowsShareApps(exists, registryDirs, vars);
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(narrow(apps[0].key), "qq");
        EXPECT_EQ(narrow(apps[0].exePath), "F:\\QQ\\Bin\\QQ.exe");
        EXPECT_EQ(apps[0].windowTitleKeywords, (std::vector<std::u16string>{u"QQ"}));
        // QQ's last key was not asked: the second one found it.
        EXPECT_EQ(std::count(registryAsked.begin(), registryAsked.end(), u"HKLM\\SOFTWARE\\WOW6432Node\\Tencent\\QQ2009"), 0);
    }
    {
        SCOPED_TRACE("both: WeChat before QQ");
        // The result follows the candidates' order, not the order of these files. The registry
        // entries of the block before are still set but play no part, as both programs lie in
        // known folders.
        files = {u"C:\\Program Files\\Tencent\\QQNT\\QQ.exe", u"D:\\Program Files\\Tencent\\WeChat\\WeChat.exe"};
        const std::vector<WindowsShareApp> apps = matchWindowsShareApps(exists, registryDirs, vars);
        ASSERT_EQ(apps.size(), 2u);
        EXPECT_EQ(narrow(apps[0].key), "wechat");
        EXPECT_EQ(narrow(apps[1].key), "qq");
    }
}

TEST(SystemToolCommandLines, QuotingRegAndExplorer) {
    struct Case {
        std::u16string in, out;
    };
    // Quotes are added for blanks, an inner quote or an empty argument. Backslashes are doubled
    // only before a quote, including the closing one: "dir with\" needs two at its end, or the
    // closing quote would be read as text. In the last case two become four, and a fifth escapes
    // the quote.
    const Case args[] = {
        {u"query", u"query"},
        {u"HKCU\\Software\\Tencent\\WeChat", u"HKCU\\Software\\Tencent\\WeChat"},
        {u"C:\\Program Files\\x", u"\"C:\\Program Files\\x\""},
        {u"", u"\"\""},
        {u"a\"b", u"\"a\\\"b\""},
        {u"dir with\\", u"\"dir with\\\\\""},
        {u"a\\\\\"b c", u"\"a\\\\\\\\\\\"b c\""},
    };
    for (const Case &c : args) EXPECT_EQ(narrow(quoteWindowsArgument(c.in)), narrow(c.out)) << narrow(c.in);

    EXPECT_EQ(narrow(regQueryCommandLine(u"C:\\Windows\\system32\\reg.exe", u"HKLM\\SOFTWARE\\WOW6432Node\\Tencent\\QQ2009")),
              "C:\\Windows\\system32\\reg.exe query HKLM\\SOFTWARE\\WOW6432Node\\Tencent\\QQ2009");
    // Explorer's one argument: /select, then only the path in quotes.
    EXPECT_EQ(narrow(explorerSelectCommandLine(u"C:\\Windows\\explorer.exe", u"C:\\Users\\me\\Videos\\a b.mp4")),
              "C:\\Windows\\explorer.exe /select,\"C:\\Users\\me\\Videos\\a b.mp4\"");
    // The program is quoted only when its path has a blank, the file's path in any case: a bare
    // comma in it would split Explorer's argument.
    EXPECT_EQ(narrow(explorerSelectCommandLine(u"C:\\My Windows\\explorer.exe", u"D:\\x,y.mp4")),
              "\"C:\\My Windows\\explorer.exe\" /select,\"D:\\x,y.mp4\"");
    EXPECT_TRUE(explorerSelectCommandLine(u"C:\\Windows\\explorer.exe", u"").empty());
    // A quote inside the path would end the quoted part and let the rest be read as further
    // switches, so no command line is built. The line break below is refused in the same way.
    EXPECT_TRUE(explorerSelectCommandLine(u"C:\\Windows\\explorer.exe", u"D:\\a\" /e,\"C:\\x").empty());
    EXPECT_TRUE(explorerSelectCommandLine(u"C:\\Windows\\explorer.exe", u"D:\\a\nb").empty());
    EXPECT_EQ(narrow(windowsAppOpenResultName(WindowsAppOpenResult::focused)), "focused");
    EXPECT_EQ(narrow(windowsAppOpenResultName(WindowsAppOpenResult::launched)), "launched");
    EXPECT_EQ(narrow(windowsAppOpenResultName(WindowsAppOpenResult::failed)), "failed");
    // Blanks and line ends around the path are trimmed, and forward slashes become backslashes.
    EXPECT_EQ(narrow(normalizeWindowsPath(u"  C:/a/b.mp4 \r\n")), "C:\\a\\b.mp4");
}
