/*
 * Builds MyApp in a temporary home and checks its two ways to start: held at the consent gate, or
 * straight through to the title. The gate keeps state for the whole process, so each test resets
 * it before MyApp is made.
 */
#include "core/l10n.h"
#include "core/my_app.h"
#include "core/prefs.h"
#include "screens/privacy_consent_gate.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSet>

namespace {

// Something was drawn: the screen is not one plain colour.
int coloursOf(const QImage &image) {
    QSet<QRgb> colours;
    // Every eighth pixel each way is enough: a 1280 by 720 picture gives 160 by 90 samples.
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
    EXPECT_EQ(root.findChild<QLabel *>(QStringLiteral("rootTitle")), nullptr) << "nothing behind the gate yet";
    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        const auto image = renderScreen(root, QStringLiteral("root"), language);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(1280, 720));
        EXPECT_GT(coloursOf(*image), 1);
    }
    // The loop ends with English set, which would otherwise carry over into later tests.
    L10n::resetForTests();
}

TEST(RootScreen, OnceAcceptedGoesStraightThrough) {
    TempHome home;
    PrivacyConsentGate::resetForTests();
    // Stored before MyApp is built, so that consent is already on record when the app starts.
    Prefs::setInt(PrivacyConsentGate::kConsentVersionKey, PrivacyConsentGate::kConsentVersion);
    MyApp root;
    pumpEvents(5);
    auto *title = root.findChild<QLabel *>(QStringLiteral("rootTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Veyra"));
}
