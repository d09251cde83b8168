/*
 * Checks the pure rules behind the car camera view with fixed inputs: which play state a set of
 * stream signals gives, which cameras and marker positions are offered, and what each camera is
 * called. The first three tests feed values straight in and compare results. The last one also
 * changes the app-wide language held by L10n, so it resets that state before and after.
 */
#include "playback/car_cam_models.h"

#include "core/l10n.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using C = TeslaCamera;
using S = TeslaCamPlayState;

TEST(CarCamModels, PlayStateRules) {
    struct Case {
        bool buffering, flowing;
        QString monitor;
        bool active;
        QString liveSt;
        S expected;
    };
    // The rows show which signal wins. Inactive gives idle even with pumpS; pumpS gives playing
    // though nothing flows; waitclip gives buffering though the stream flows. With an empty word,
    // flowing and streaming give playing unless the buffering flag is set.
    const Case cases[] = {
        {false, false, u"starting"_s, true, u"pumpS"_s, S::playing},
        {false, true, u"streaming"_s, true, u"noclip_x"_s, S::buffering},
        {false, true, u"streaming"_s, true, u"waitclip"_s, S::buffering},
        {false, true, u"rtmp_connecting"_s, true, u""_s, S::buffering},
        {false, false, u"rtmp_connecting"_s, true, u""_s, S::buffering},
        {false, true, u"streaming"_s, true, u""_s, S::playing},
        {true, true, u"streaming"_s, true, u""_s, S::buffering},
        {false, true, u"streaming"_s, false, u"pumpS"_s, S::idle},
    };
    for (const Case &c : cases)
        EXPECT_EQ(teslaCamPlayStateFor(c.buffering, c.flowing, c.monitor, c.active, c.liveSt), c.expected)
            << c.monitor.toStdString() << " " << c.liveSt.toStdString();
    EXPECT_FALSE(teslaLiveStNoNewFile(u""_s));
    EXPECT_TRUE(teslaLiveStNoNewFile(u"novol"_s));
}

TEST(CarCamModels, LiveCamerasAndShownPositions) {
    // A missing list, an empty one and one with only unknown suffixes all give no value, never an
    // empty list. Unknown entries beside known ones are dropped.
    EXPECT_FALSE(teslaCamsFromSuffixes(std::nullopt).has_value());
    EXPECT_FALSE(teslaCamsFromSuffixes(QStringList{}).has_value());
    EXPECT_FALSE(teslaCamsFromSuffixes(QStringList{u"wheel"_s}).has_value());
    EXPECT_EQ(teslaCamsFromSuffixes(QStringList{u"back"_s, u"x"_s, u"front"_s}), (QList<C>{C::back, C::front}));

    const CarCamPositions &all = CarTopModel::tesla().markerPositions;
    EXPECT_EQ(teslaCamShownPositions(all, std::nullopt, C::front), all);
    // The selected camera stays shown even when it is not live: back is live and leftPillar
    // selected, so two positions remain.
    const CarCamPositions shown = teslaCamShownPositions(all, QList<C>{C::back}, C::leftPillar);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].first, C::leftPillar);  // the model's order
    EXPECT_EQ(shown[1].first, C::back);
    // The Li positions come back whole, though only one camera is live.
    EXPECT_EQ(teslaCamShownPositions(CarTopModel::li().markerPositions, QList<C>{C::rightRepeater}, C::rightRepeater),
              CarTopModel::li().markerPositions);
    EXPECT_EQ(CarTopModel::li().markerPositions.size(), 5);
    EXPECT_FALSE(CarTopModel::li().stagePositions.has_value());
}

TEST(CarCamModels, CameraLabels) {
    EXPECT_EQ(TeslaCarCamMap::zhLabel(C::front), u"前视"_s);
    EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::rightPillar), u"右前"_s);
    // On a Li car the leftPillar slot is labelled as the front view, while front is the main view.
    EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::leftPillar), u"前"_s);
    EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::front), u"主视角"_s);
    EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::leftRepeater), u"左"_s);
    EXPECT_EQ(teslaCamPlayStateColor(S::buffering), 0xFFEAB308u);
}

// The Li labels come from the clip names' letter table, first made here in
// Simplified Chinese; the car's own labels are translated at each call.
TEST(CarCamModels, CameraLabelsFollowEachChangeOfLanguage) {
    L10n::resetForTests();
    // Building the table before any language change matters: labels kept from this first call
    // would fail the English row below.
    ASSERT_EQ(TeslaCarCamMap::liZhLabel(C::back), u"后"_s);
    const struct {
        AppLanguage language;
        const char *back, *liFront, *liBack, *liLeftPillar, *liRightPillar;
    } rows[] = {
        {AppLanguage::en, "Rear", "Main view", "Rear", "Front", "R front"},
        {AppLanguage::zhHant, "後視", "主視角", "後", "前", "右前"},
        {AppLanguage::zhHans, "后视", "主视角", "后", "前", "右前"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(storedWord(row.language).toStdString());
        L10n::setLanguage(row.language);
        EXPECT_EQ(TeslaCarCamMap::zhLabel(C::back), QString::fromUtf8(row.back));
        EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::front), QString::fromUtf8(row.liFront));
        EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::back), QString::fromUtf8(row.liBack));
        EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::leftPillar), QString::fromUtf8(row.liLeftPillar));
        EXPECT_EQ(TeslaCarCamMap::liZhLabel(C::rightPillar), QString::fromUtf8(row.liRightPillar));
    }
    L10n::resetForTests();
}
