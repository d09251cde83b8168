#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "entry/my_app.h"
#include "home/home_page_state.h"
#include "home/log_feedback_context.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "screens/home/home_shell.h"
#include "screens/signin/auth_gate.h"
#include "screens/signin/login_page.h"
#include "screens/signin/privacy_consent_gate.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/download_site_env.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/sign_in_gate.h"
#include "support/signed_in_services.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QMap>
#include <QMouseEvent>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QWindow>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Something was drawn: the screen is not one plain colour.
int coloursOf(const QImage &image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 8) {
        for (int x = 0; x < image.width(); x += 8) colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

// Where each shown widget of a window is, by its place among the window's
// descendants, its class and its name.
QMap<QString, QRect> shownGeometries(QWidget *window) {
    QMap<QString, QRect> out;
    int i = 0;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window)) continue;
        out.insert(QStringLiteral("%1 %2 %3").arg(i++).arg(QString::fromLatin1(w->metaObject()->className()),
                                                           w->objectName()),
                   QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
    }
    return out;
}

// Notes the window's widgets as they are when its first frame is painted.
class FirstPaintGeometries : public QObject {
public:
    explicit FirstPaintGeometries(QWidget *window) : _window(window) { qApp->installEventFilter(this); }
    std::optional<QMap<QString, QRect>> atFirstPaint;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!atFirstPaint && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == _window) {
            atFirstPaint = shownGeometries(_window);
        }
        return false;
    }

private:
    QWidget *_window;
};

}  // namespace

TEST(RootScreen, AsksForConsentFirstAndRendersInEveryLanguage) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    MyApp root;
    pumpEvents(5);
    auto *gate = root.findChild<PrivacyConsentGate *>();
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->accepted(), false);
    EXPECT_EQ(root.findChild<AuthGate *>(), nullptr) << "the sign-in gate is made only after consent";
    EXPECT_EQ(root.findChild<LoginPage *>(), nullptr) << "nothing behind the gate yet";
    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        const auto image = renderScreen(root, QStringLiteral("root"), language);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(1280, 720));
        EXPECT_GT(coloursOf(*image), 1);
    }
    L10n::resetForTests();
}

// A first start shows the agreement, whose page is taller than the window;
// a later one the sign-in page. Either way the window's first frame shows
// the page laid out as it stays, not the agreement's card squeezed into the
// window's height or the sign-in page with a scroll bar, for one frame.
TEST(RootScreen, TheFirstFrameShowsTheFirstScreenAsItStays) {
    const struct {
        const char *name;
        bool accepted;
        const char *shown;
    } cases[] = {{"a first start", false, "agreementText"}, {"consent given", true, "loginCard"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        PrivacyConsentGate::resetForTests();
        AppAuthApi::resetForTests();
        AppLifecycle::resetForTests();
        if (c.accepted) Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, PrivacyConsentGate::kConsentVersion);
        QMainWindow window;  // as the program's window holds the root
        window.resize(1280, 720);
        auto *root = new MyApp;
        window.setCentralWidget(root);
        FirstPaintGeometries spy(&window);
        window.showNormal();
        ASSERT_TRUE(waitUntil([&] { return spy.atFirstPaint.has_value(); }));
        pumpEvents(20);
        QTest::qWait(200);
        const QMap<QString, QRect> settled = shownGeometries(&window);
        ASSERT_NE(window.findChild<QWidget *>(QString::fromLatin1(c.shown)), nullptr);
        const auto text = [](QRect r) { return u"%1,%2 %3x%4"_s.arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
        for (auto it = settled.cbegin(); it != settled.cend(); ++it) {
            EXPECT_EQ(text(spy.atFirstPaint->value(it.key())), text(it.value())) << it.key().toStdString();
        }
        EXPECT_EQ(QStringList(spy.atFirstPaint->keys()), QStringList(settled.keys()));
        AppLifecycle::resetForTests();
    }
    L10n::resetForTests();
}

TEST(RootScreen, OnceAcceptedGoesStraightThroughToTheSignInGate) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    AppAuthApi::resetForTests();
    AppLifecycle::resetForTests();
    Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, PrivacyConsentGate::kConsentVersion);
    MyApp root;
    pumpEvents(5);
    auto *gate = root.findChild<AuthGate *>();
    ASSERT_NE(gate, nullptr);
    // No saved session: the sign-in screen.
    EXPECT_FALSE(gate->restoring());
    EXPECT_EQ(gate->session(), std::nullopt);
    EXPECT_NE(gate->findChild<LoginPage *>(), nullptr);
    AppLifecycle::resetForTests();
}

// The program loads the app library, which hands in the sign-in gate, right
// after the agreement is drawn; a user who agreed before that is not left
// on an empty screen.
TEST(RootScreen, ASignInGateHandedInAfterTheUserAgreedIsShownThen) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    AppAuthApi::resetForTests();
    AppLifecycle::resetForTests();
    MyApp::setSignInGate({});
    MyApp root;
    pumpEvents(5);
    auto *agree = root.findChild<QAbstractButton *>(u"agreeButton"_s);
    ASSERT_NE(agree, nullptr);
    agree->click();
    pumpEvents(5);
    EXPECT_EQ(root.findChild<PrivacyConsentGate *>()->accepted(), true);
    EXPECT_EQ(root.findChild<AuthGate *>(), nullptr);
    MyApp::setSignInGate([] { return new AuthGate(); });
    pumpEvents(5);
    auto *gate = root.findChild<AuthGate *>();
    ASSERT_NE(gate, nullptr);
    EXPECT_TRUE(gate->isVisibleTo(&root));
    EXPECT_NE(gate->findChild<LoginPage *>(), nullptr);
    AppLifecycle::resetForTests();
}

TEST(RootScreen, ItsWindowFeedsTheLifecycleMinimisedIsPausedAndClosingIsDetached) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    AppLifecycle::resetForTests();
    QList<AppLifecycleState> seen;
    QObject::connect(&AppLifecycle::source(), &AppLifecycleSource::changed,
                     [&](AppLifecycleState s) { seen.append(s); });
    MyApp root;
    root.resize(640, 480);
    root.show();
    pumpEvents(5);
    seen.clear();  // whatever the platform said of the first activation

    root.setWindowState(Qt::WindowMinimized);
    pumpEvents(5);
    ASSERT_EQ(seen.value(0), AppLifecycleState::paused);
    root.setWindowState(Qt::WindowNoState);
    pumpEvents(5);
    root.close();
    pumpEvents(5);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), AppLifecycleState::detached);
    EXPECT_TRUE(AppLifecycle::source().ended());
    AppLifecycle::resetForTests();
}

TEST(RootScreen, QtsOwnTextsAndTheLocaleFollowTheLanguage) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    MyApp root;
    L10n::setLanguage(AppLanguage::zhHant);
    EXPECT_EQ(QLocale().territory(), QLocale::Taiwan);
    EXPECT_EQ(root.locale().script(), QLocale::TraditionalChineseScript);
    // The context menu of every text field says its words in the language.
    EXPECT_NE(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Copy"));
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(QLocale().language(), QLocale::English);
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Copy"));
    L10n::resetForTests();
}

TEST(RootScreen, WorkAfterTheFirstFrameRunsOnceTheWindowIsDrawnOrAfterItsWaitAtTheLatest) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    FakeClock clock;
    {
        // Drawn: the work runs after the first paint, once, without the clock moving.
        MyApp root;
        root.resize(640, 480);
        int runs = 0;
        root.afterFirstFrame([&] { ++runs; });
        EXPECT_EQ(runs, 0);
        root.show();
        // The first paint lays out the screen's CJK text: its fonts load first.
        ASSERT_TRUE(waitUntil([&] { return runs > 0; }));
        root.update();
        pumpEvents(5);
        clock.advance(MyApp::kFirstFrameWaitMs);
        EXPECT_EQ(runs, 1);
        // Asked once the frame is out (as the app library's start-up is): at
        // the loop's next turn, with no other frame and no wait.
        root.afterFirstFrame([&] { ++runs; });
        EXPECT_EQ(runs, 1);
        pumpEvents(1);
        EXPECT_EQ(runs, 2);
    }
    {
        // Never drawn: the work still runs when the wait is over, and once.
        MyApp root;
        int runs = 0;
        root.afterFirstFrame([&] { ++runs; });
        pumpEvents(5);
        clock.advance(MyApp::kFirstFrameWaitMs - 1);
        EXPECT_EQ(runs, 0);
        clock.advance(1);
        EXPECT_EQ(runs, 1);
        root.show();
        pumpEvents(5);
        EXPECT_EQ(runs, 1);
    }
}

namespace {

const QString kExpiredUid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
const QString kExpiredPhone = QStringLiteral("13800138000");

// Notes the clicks and keys that reach one screen's widgets: it watches each
// widget itself, so it sees only what the application let through to them.
class ScreenInputSpy : public QObject {
public:
    explicit ScreenInputSpy(QWidget *screen) {
        screen->installEventFilter(this);
        for (QWidget *w : screen->findChildren<QWidget *>()) w->installEventFilter(this);
    }
    QStringList seen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress:
            seen << QString::fromLatin1(watched->metaObject()->className()) + QLatin1Char(' ') +
                        QString::number(int(event->type()));
            break;
        default:
            break;
        }
        return false;
    }
};

// A click in the middle of the window and the key "5", queued for the
// window as the platform queues what the user does.
void queueClickAndKey(QWindow *window) {
    const QPointF middle(window->width() / 2.0, window->height() / 2.0);
    const QPointF global = window->mapToGlobal(middle.toPoint());
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5")));
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, Qt::Key_5, Qt::NoModifier, QStringLiteral("5")));
    QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonPress, middle, global, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(window, new QMouseEvent(QEvent::MouseButtonRelease, middle, global, Qt::LeftButton,
                                                        Qt::NoButton, Qt::NoModifier));
}

// When the sign-in screen is put into the gate (the home screen is still
// there up to that moment), queues a click and a key for the window and
// starts watching the sign-in screen.
class SwitchWatch : public QObject {
public:
    SwitchWatch(AuthGate *gate, QWindow *window) : _window(window) { gate->installEventFilter(this); }
    QPointer<LoginPage> signIn;
    std::unique_ptr<ScreenInputSpy> spy;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::ChildAdded || signIn) return false;
        auto *page = qobject_cast<LoginPage *>(static_cast<QChildEvent *>(event)->child());
        if (!page) return false;
        signIn = page;
        spy = std::make_unique<ScreenInputSpy>(page);
        queueClickAndKey(_window);
        return false;
    }

private:
    QWindow *_window;
};

void resetForAStart() {
    AppPresenceHeartbeat::resetForTests();
    resetSignedInServicesForTests();
    PrivacyConsentGate::resetForTests();
    LoginPage::resetForTests();
}

QLabel *shownLabelWithText(QWidget *root, const QString &text) {
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisible() && label->text() == text) return label;
    return nullptr;
}

}  // namespace

// A start with a saved sign-in that the cloud no longer honours: the device's
// bootstrap is refused with 1001, the home screen says why and gives way to
// the sign-in screen. The message is still in sight there, the click and the
// key that were on their way to the home screen do nothing on the sign-in
// screen, and after a moment the sign-in screen takes input as usual.
TEST(RootScreen, AnExpiredSignInIsToldOverTheSignInScreenWhichTakesNothingMeantForTheHomeScreen) {
    struct Row {
        AppLanguage language;
        QString notice;
    };
    const Row rows[] = {
        {AppLanguage::zhHans, QStringLiteral("登录已失效，请重新登录")},
        {AppLanguage::zhHant, QStringLiteral("登入已失效，請重新登入")},
        {AppLanguage::en, QStringLiteral("Your sign-in has expired. Please sign in again.")},
    };
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    // The update check asks the same stand-in (which has no manifest).
    DownloadSiteEnv site{cloud};
    Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), QStringLiteral("127.0.0.1"));
    const QString bootstrap = QStringLiteral("/api/app/device/bootstrap");
    for (const Row &row : rows) {
        SCOPED_TRACE(storedWord(row.language).toStdString());
        resetForAStart();
        cloud.sim().clearJournal();
        Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, PrivacyConsentGate::kConsentVersion);
        L10n::setLanguage(row.language);
        // What an earlier run left: a sign-in with a token the cloud does
        // not know (any more).
        AppAuthApi::saveSession(AppUserSession(QStringLiteral("token-of-an-earlier-run"), kExpiredPhone,
                                               kExpiredPhone, QStringLiteral("user"), {kExpiredUid},
                                               AppMembership::defaults()));
        AppAuthApi::resetForTests();

        auto root = std::make_unique<MyApp>();
        root->resize(1280, 720);
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        AuthGate *gate = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (gate = root->findChild<AuthGate *>()) != nullptr; }));
        SwitchWatch watch(gate, root->windowHandle());

        // The device's bootstrap is asked three times, 2 s and then 4 s apart
        // on the clock, which moves on only while the bootstrap pauses: no
        // request is in flight then, and after the third the clock stands
        // still, ahead of the input hold.
        ASSERT_TRUE(waitUntil([&] { return root->findChild<HomeShell *>() != nullptr; }))
            << "the saved sign-in first leads to the home screen";
        for (int attempt = 1; attempt < 3; ++attempt) {
            ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-IO] step1 attempt=%1 done"_s.arg(attempt)); }))
                << printedLines().join(u'\n').toStdString();
            pumpEvents(5);
            clock.advance(attempt * 2'000);
        }
        ASSERT_TRUE(waitUntil([&] { return watch.signIn != nullptr; })) << printedLines().join(u'\n').toStdString();
        pumpEvents(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(gate->page(), watch.signIn.data());
        EXPECT_EQ(root->findChild<HomeShell *>(), nullptr) << "the home screen is gone";
        EXPECT_FALSE(AppAuthApi::signedIn());

        // The cloud refused the device's bootstrap with 1001.
        EXPECT_FALSE(cloud.sim().journal(bootstrap).isEmpty());
        EXPECT_TRUE(printed(QStringLiteral("[APP-BOOT] response status=403"))) << printedLines().join(u'\n').toStdString();
        EXPECT_TRUE(printed(QStringLiteral("1001")));

        // The message says why, over the sign-in screen.
        QLabel *notice = shownLabelWithText(root.get(), row.notice);
        ASSERT_NE(notice, nullptr) << "shown: " << [&] {
            QStringList texts;
            for (QLabel *l : root->findChildren<QLabel *>())
                if (l->isVisible()) texts << l->text();
            return texts.join(u" | "_s).toStdString();
        }();
        EXPECT_FALSE(notice->visibleRegion().isEmpty()) << "nothing covers it";
        EXPECT_TRUE(watch.signIn->isVisible());
        // Nor does it cover what the sign-in screen shows.
        const QWidget *bar = notice->parentWidget();
        const QRect noticeArea(bar->mapTo(root.get(), QPoint(0, 0)), bar->size());
        for (QWidget *w : watch.signIn->findChildren<QWidget *>()) {
            const auto *label = qobject_cast<QLabel *>(w);
            const bool shows = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) ||
                               (label && !label->text().isEmpty());
            if (!shows || !w->isVisible()) continue;
            const QRect area(w->mapTo(root.get(), QPoint(0, 0)), w->size());
            EXPECT_FALSE(area.intersects(noticeArea))
                << w->metaObject()->className() << " " << w->objectName().toStdString() << " "
                << (label ? label->text().toStdString() : std::string());
        }

        // Nothing meant for the home screen reached the sign-in screen.
        EXPECT_TRUE(watch.spy->seen.isEmpty()) << watch.spy->seen.join(u", "_s).toStdString();
        EXPECT_EQ(watch.signIn->phoneField()->edit()->text(), QString());

        // Why the user is back at sign-in, and that they are, in that order.
        const QStringList lines = printedLines();
        const auto lineOf = [&lines](const QString &text) {
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].contains(text)) return i;
            return -1;
        };
        const int expired = lineOf(QStringLiteral("[HOME] login expired -> back to sign-in"));
        const int back = lineOf(QStringLiteral("[AUTH] 已退出登录,回到登录页"));
        EXPECT_GE(expired, 0);
        EXPECT_GT(back, expired);
        EXPECT_EQ(printedCount(QStringLiteral("[AUTH] 已退出登录,回到登录页")), 1);
        // The home screen left behind finished nothing of its start-up: no
        // command to the signed-out account's devices, no heartbeat.
        EXPECT_FALSE(printed(QStringLiteral("reason=cold-start-cleanup"))) << printedLines().join(u'\n').toStdString();
        EXPECT_FALSE(printed(QStringLiteral("[HOME] start-up finished")));

        const std::optional<QImage> shot = renderScreen(*root, QStringLiteral("root_expired_sign_in"), row.language);
        ASSERT_TRUE(shot.has_value());

        // A moment later the sign-in screen is the user's to use.
        clock.advance(AuthGate::kInputHoldMs);
        queueClickAndKey(root->windowHandle());
        pumpEvents(50);
        EXPECT_FALSE(watch.spy->seen.isEmpty()) << "the same input now reaches the sign-in screen";
        EXPECT_EQ(watch.signIn->phoneField()->edit()->text(), QStringLiteral("5"));

        root.reset();
        pumpEvents(20);
        clock.advance(HomeSnackBar::kDefaultMs);
        pumpEvents(5);
    }
    resetForAStart();
    AppAuthApi::clearSession();
}
