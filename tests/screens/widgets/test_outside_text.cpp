// Text from outside the application (a device's name, a message of the
// cloud, a decoded code) that looks like HTML is shown as it is, in labels
// and in tooltips, on a few representative screens: Qt takes such text for
// rich text unless told otherwise, and would then draw the markup (and load
// the picture of an <img>).

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "home/home_page_state.h"
#include "hub/device_storage_api.h"
#include "models/app_settings_store.h"
#include "screens/devices/device_card.h"
#include "screens/devices/devices_section.h"
#include "screens/devices/qr_scan_desktop_page.h"
#include "screens/devices/settings_widgets.h"
#include "screens/home/home_dialogs.h"
#include "screens/home/home_shell.h"
#include "screens/me/service_page.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/widgets/plain_text.h"
#include "support/fake_frame_source.h"
#include "support/qr_fixtures.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTextDocument>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The tags make Qt take the text for markup. Drawn as such, it would lose them, so any place that
// lets that happen no longer matches this string.
const QString kName = u"<b>x</b><img src=\"qrc:/nothing.png\">"_s;
const QString kOutsideTextUid = u"0123456789ABCDEF0123456789A1B2C3"_s;

// What a person sees of `text` shown in `format`, as Qt decides it.
QString seen(const QString &text, Qt::TextFormat format) {
    // Automatic format uses the same Qt function that labels use to guess, so the helper needs no
    // rules of its own about what counts as markup.
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The label is dereferenced, so callers must pass one that exists.
QString seen(const QLabel *label) { return seen(label->text(), label->textFormat()); }
// Tooltips always decide by the text.
QString seenTip(const QWidget *widget) { return seen(widget->toolTip(), Qt::AutoText); }

class OutsideTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        AppSettingsStore::resetForTests();
        HomeServerMaps::resetForTests();
    }
    void TearDown() override {
        pumpEvents(20);
        HomeServerMaps::resetForTests();
        SentryAlerts::resetForTests();
        DeviceStorageApi::resetForTests();
        AppSettingsStore::resetForTests();
        AppAuthApi::resetForTests();
        L10n::resetForTests();
    }

    TempHome home;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
};

TEST_F(OutsideTextTest, NamesMessagesAndCodesThatLookLikeHtmlAreShownAsTheyAre) {
    struct Case {
        const char *place;
        // Shows kName where it belongs and returns what a person sees there.
        std::function<QString()> show;
        QString expected;
    };
    const Case cases[] = {
        {"the device card's name, cut, in its tooltip",
         [&] {
             const AppUserSession session(u"token"_s, u"13800138000"_s, u"张三"_s, u"user"_s, {kOutsideTextUid},
                                          AppMembership::defaults());
             HomePageState state(HomePage{.session = session}, HomeCollaborators::recording(journal));
             // The extra length is there so that the name cannot fit a window 360 wide.
             const QString longName = kName + u"车库里的长名字长名字长名字长名字长名字长名字长名字"_s;
             state._devices = {DeviceItem::forBoundDevice(u"dev-001"_s, longName, kOutsideTextUid)};
             DevicesSection section(state);
             section.resize(360, 640);
             section.rebuild();
             section.show();
             pumpEvents(20);
             DeviceCard *card = section.cardWidget(u"dev-001"_s);
             auto *name = card ? card->findChild<ElidedLabel *>(u"cardName"_s) : nullptr;
             // The marker text can never equal the expected name, so a missing or uncut label
             // fails the case instead of passing unnoticed.
             if (!name || name->text() == longName) return u"(not cut)"_s;
             // The cut text on the card is checked as well as the tooltip, since it still begins
             // with the markup.
             EXPECT_EQ(seen(name), name->text());
             return seenTip(name);
         },
         kName + u"车库里的长名字长名字长名字长名字长名字长名字长名字"_s},
        {"the scanner's message about a code that is no device number",
         [&] {
             auto frames = std::make_shared<FakeFrameLog>();
             auto page = std::make_unique<QrScanDesktopPage>(
                 [](const QString &text) { return text; },
                 std::make_unique<FakeFrameSource>(1, QList<QByteArray>{encoded(qrencodeImage(kName))}, frames));
             page->show();
             // The result is not checked here: on a timeout the message is empty and the
             // comparison at the end of the test fails.
             waitUntil([&] { return !page->messageText().isEmpty(); }, 10000);
             auto *message = page->findChild<QLabel *>(u"message"_s);
             const QString out = message ? seen(message) : QString();
             // Taken while the page still exists. The camera can outlive the page for a while, so
             // the case waits until it is gone before the next one starts.
             QPointer<WindowsQrCameraController> camera = page->camera();
             page.reset();
             EXPECT_TRUE(waitUntil([&] { return gone(camera); }, 10000));
             return out;
         },
         u"识别到二维码，但不是有效的 32 位设备 ID："_s + kName},
        {"the question before a device is removed",
         [&] {
             RemoveDeviceDialog dialog(kName, kOutsideTextUid);
             // Only the first line, the question with the name, is compared; whatever follows a
             // line break is dropped.
             return seen(dialog.findChild<QLabel *>(u"dialogText"_s)).section(u'\n', 0, 0);
         },
         u"确定要删除「"_s + kName + u"」吗？"_s},
        {"a settings row named after the device",
         [&] {
             SettingsRow row(u"renameRow"_s);
             row.setTexts(kName, kName, kName);
             // The three texts are joined, so one label that loses its tags is enough to break the
             // match.
             return seen(row.title()) + seen(row.subtitle()) + seen(row.findChild<QLabel *>(u"value"_s));
         },
         kName + kName + kName},
        {"a notice with the cloud's message",
         [&] {
             QWidget host;
             host.resize(600, 400);
             host.show();
             // The host owns the bar as its parent, and both go at the end of the case.
             auto *snack = new HomeSnackBar(&host);
             snack->showNotice(kName, HomeSnackBar::kDefaultMs);
             return seen(snack->findChild<QLabel *>());
         },
         kName},
        {"the action sheet of a file the device named",
         [&] {
             FileActionSheet sheet(FileSheetValues{.title = kName, .sourceLine = kName, .hint = kName});
             QString out;
             for (const QString &name : {u"sheetTitle"_s, u"sheetSource"_s, u"sheetHint"_s})
                 out += seen(sheet.findChild<QLabel *>(name));
             return out;
         },
         kName + kName + kName},
        {"the service page's device card, in its tooltip",
         [&] {
             // This tooltip joins the name and the uid with a line break. Markup would swallow the
             // break, so escaping has to keep it too.
             ServiceDeviceCard card(DeviceItem::forBoundDevice(u"dev-001"_s, kName, kOutsideTextUid), false);
             return seenTip(&card);
         },
         kName + u'\n' + kOutsideTextUid},
    };
    for (const Case &c : cases) {
        // Names the place in every failure of the round, including the checks made inside the
        // closures.
        SCOPED_TRACE(c.place);
        EXPECT_EQ(c.show().toStdString(), c.expected.toStdString());
    }
}

// A tooltip of plain text stays as it is; one that Qt would take for markup
// shows every character, line breaks included.
TEST(PlainToolTip, KeepsPlainTextAndEscapesWhatLooksLikeMarkup) {
    // Characters such as & and < alone are not enough for Qt to see markup, so these come back
    // unchanged. The null string must give an empty tooltip.
    for (const QString &text : {u"我的特斯拉 Model Y"_s, u"R&D 3 > 2"_s, u"a<b"_s, QString()})
        EXPECT_EQ(plainToolTip(text).toStdString(), text.toStdString());
    // The last sample holds entities the user typed: unescaped, "&lt;b&gt;" would be shown as
    // "<b>".
    for (const QString &text : {kName, u"<i>a</i>\nsecond line"_s, u"&lt;b&gt; typed as is"_s}) {
        SCOPED_TRACE(text.toStdString());
        // The result is checked through what a person would see, not as a fixed escaped string, so
        // the way of escaping may change.
        EXPECT_EQ(seen(plainToolTip(text), Qt::AutoText).toStdString(), text.toStdString());
    }
}

}  // namespace
