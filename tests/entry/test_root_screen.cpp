#include "cloud/app_auth_api.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "entry/my_app.h"
#include "home/home_page_state.h"
#include "screens/signin/auth_gate.h"
#include "screens/signin/login_page.h"
#include "screens/signin/privacy_consent_gate.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QSet>

namespace {

// Something was drawn: the screen is not one plain colour.
int coloursOf(const QImage &image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 8) {
        for (int x = 0; x < image.width(); x += 8) colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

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
        ASSERT_TRUE(waitUntil([&] { return runs > 0; }, 5'000));
        root.update();
        pumpEvents(5);
        clock.advance(MyApp::kFirstFrameWaitMs);
        EXPECT_EQ(runs, 1);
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
