/*
 * Pins the wording and arithmetic of the share sheet: the payload line, the hint for a large
 * single file, the notice after copying and the lengths of the shared files. Expected texts are
 * compared literally and the language is shared by the whole process, so both text tests start
 * from L10n::resetForTests(). The notice test also resets at its end, since it switches languages.
 */
#include "recordings/share_sheet_texts.h"

#include "core/l10n.h"
#include "models/device_storage_source.h"
#include "support/temp_home.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {
WindowsShareApp wechat() {
    WindowsShareApp app;
    app.key = u"wechat";
    app.label = u"微信";
    return app;
}
}  // namespace

TEST(ShareSheetTexts, PayloadLineAndLargeFileHint) {
    L10n::resetForTests();
    // Being qint64 keeps 5 * 1024 * mib, which is 5,368,709,120, from overflowing an int.
    const qint64 mib = 1024 * 1024;
    EXPECT_EQ(describeSharePayload(3, u"ignored"_s, 5 * mib), u"3 个文件 · "_s + formatStorageSize(5 * mib));
    EXPECT_EQ(describeSharePayload(1, u"  2026-12-14 10:00  "_s, 5 * mib), u"2026-12-14 10:00 · "_s + formatStorageSize(5 * mib));
    // A blank name leaves the size alone, without the separator.
    EXPECT_EQ(describeSharePayload(1, u"   "_s, 5 * mib), formatStorageSize(5 * mib));
    EXPECT_EQ(describeSharePayload(1, QString(), 0), formatStorageSize(0));

    struct Case {
        int count;
        qint64 bytes;
        bool hint;
    };
    // The limit is inclusive, 100 * 1024 * 1024 = 104,857,600 bytes, and does not apply to two
    // files: 400 MiB in two files gets no hint.
    const Case cases[] = {
        {1, 104'857'600, true},  {1, 104'857'599, false}, {0, 104'857'600, true},
        {2, 400 * mib, false},   {1, 5 * 1024 * mib, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(!shareCompatibilityHint(c.count, c.bytes).isEmpty(), c.hint) << c.count << " " << c.bytes;
    EXPECT_TRUE(shareCompatibilityHint(1, 104'857'600).startsWith(u"超过 100 MB"_s));
}

TEST(ShareSheetTexts, CopiedHintPerOutcomeAndLanguage) {
    L10n::resetForTests();
    struct Case {
        std::optional<WindowsShareApp> app;
        std::optional<WindowsAppOpenResult> result;
        const char *zh;
        const char *en;
    };
    // An app without an open result reads like no app at all; it takes a result to bring the app's
    // name into the text.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "已复制 2 个文件：到聊天窗口按 Ctrl+V 即可发送",
         "Copied 2 files: press Ctrl+V in a chat window to send them"},
        {wechat(), std::nullopt, "已复制 2 个文件：到聊天窗口按 Ctrl+V 即可发送",
         "Copied 2 files: press Ctrl+V in a chat window to send them"},
        {wechat(), WindowsAppOpenResult::focused, "已复制 2 个文件，并切到微信窗口：按 Ctrl+V 就能发",
         "Copied 2 files and switched to WeChat: press Ctrl+V to send them"},
        {wechat(), WindowsAppOpenResult::launched, "已复制 2 个文件并打开微信：在聊天窗口按 Ctrl+V 发送",
         "Copied 2 files and opened WeChat: press Ctrl+V in a chat window to send them"},
        {wechat(), WindowsAppOpenResult::failed, "已复制 2 个文件：请打开微信后按 Ctrl+V 发送",
         "Copied 2 files: open WeChat, then press Ctrl+V to send them"},
    };
    for (const Case &c : cases) {
        L10n::setLanguage(AppLanguage::zhHans);
        EXPECT_EQ(_copiedHint(2, c.app, c.result), QString::fromUtf8(c.zh));
        L10n::setLanguage(AppLanguage::en);
        EXPECT_EQ(_copiedHint(2, c.app, c.result), QString::fromUtf8(c.en));
    }
    L10n::setLanguage(AppLanguage::zhHant);
    EXPECT_EQ(_copiedHint(1, wechat(), WindowsAppOpenResult::failed), u"已複製 1 個檔案：請開啟微信後按 Ctrl+V 傳送"_s);
    L10n::resetForTests();
}

TEST(ShareSheetTexts, FileLengthsCountUnreadableAsZero) {
    TempHome home;
    const QString file = home.root() + u"/a.mp4"_s;
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1234, 'x'));
    // Closing flushes the buffered bytes, so the length on disk is 1234 when it is measured.
    f.close();
    EXPECT_EQ(_fileLength(file), 1234);
    EXPECT_EQ(_fileLength(home.root() + u"/missing.mp4"_s), 0);
    EXPECT_EQ(_fileLength(home.root()), 0);  // a folder
    // A path given twice counts twice and a missing one adds nothing: 1234 + 0 + 1234 = 2468.
    EXPECT_EQ(_sharedBytes({file, home.root() + u"/missing.mp4"_s, file}), 2468);
}
