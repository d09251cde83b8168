#include "core/l10n.h"
#include "core/my_app.h"
#include "support/screen_shot.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSet>

TEST(RootScreen, RendersInEveryLanguage) {
    MyApp root;
    for (AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        const auto image = renderScreen(root, QStringLiteral("root"), language);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->size(), QSize(1280, 720));
        // Something was drawn: the title is not lost on a plain background.
        QSet<QRgb> colours;
        for (int y = 0; y < image->height(); y += 8) {
            for (int x = 0; x < image->width(); x += 8) colours.insert(image->pixel(x, y));
        }
        EXPECT_GT(colours.size(), 1);
        EXPECT_EQ(root.findChild<QLabel *>(QStringLiteral("rootTitle"))->text(), QStringLiteral("Veyra"));
    }
    L10n::resetForTests();
}
