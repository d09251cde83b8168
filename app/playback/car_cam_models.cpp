/*
 * Holds the fixed data and the small decisions behind a car's camera map: where the markers sit,
 * what they are called, which are shown and what the live state is. Camera suffixes named by a
 * device become a camera list, which then filters the positions of a car model. Having no list
 * means "not known" and leads to the whole map, not to an empty one. The functions are free of
 * side effects, and the models are built once and shared.
 */
#include "playback/car_cam_models.h"

#include "core/l10n.h"
#include "models/tesla_clip_name.h"

using namespace Qt::Literals::StringLiterals;

// Built at the first call and never changed afterwards, so callers may keep the reference.
const CarTopModel &CarTopModel::tesla() {
    static const CarTopModel model = [] {
        CarTopModel m;
        m.asset = u"assets/images/car_top.png"_s;
        m.imageAspect = 0.5555555555555556;
        m.widthScale = 1.06;
        m.rearWidthScale = 1.08;
        m.sizeScale = 1.0;
        m.markerPositions = {{TeslaCamera::front, {0.5, 0.08}},        {TeslaCamera::leftRepeater, {0.12, 0.27}},
                             {TeslaCamera::rightRepeater, {0.88, 0.27}}, {TeslaCamera::leftPillar, {0.08, 0.5}},
                             {TeslaCamera::rightPillar, {0.92, 0.5}},    {TeslaCamera::back, {0.5, 0.92}}};
        // A separate set beside the markers, with the side cameras further in: the left pillar is
        // at 0.16 here and at 0.08 there.
        m.stagePositions = CarCamPositions{{TeslaCamera::front, {0.5, 0.06}},        {TeslaCamera::leftRepeater, {0.17, 0.27}},
                                           {TeslaCamera::rightRepeater, {0.83, 0.27}}, {TeslaCamera::leftPillar, {0.16, 0.5}},
                                           {TeslaCamera::rightPillar, {0.84, 0.5}},    {TeslaCamera::back, {0.5, 0.95}}};
        m.camAngles = {{TeslaCamera::front, -90},     {TeslaCamera::leftRepeater, -140}, {TeslaCamera::rightRepeater, -40},
                       {TeslaCamera::leftPillar, 140}, {TeslaCamera::rightPillar, 40},    {TeslaCamera::back, 90}};
        return m;
    }();
    return model;
}

// Has no right repeater and leaves stagePositions unset, so code using this model must cope with
// both.
const CarTopModel &CarTopModel::li() {
    static const CarTopModel model = [] {
        CarTopModel m;
        m.asset = u"assets/images/li_car_top.png"_s;
        m.imageAspect = 0.4633838383838384;
        m.widthScale = 1.0;
        m.rearWidthScale = 1.0;
        m.sizeScale = 0.8;
        // The left repeater's slot serves a camera at the middle of the front edge here, and its
        // angle below is straight ahead.
        m.markerPositions = {{TeslaCamera::front, {0.5, 0.27}},      {TeslaCamera::leftRepeater, {0.5, 0.05}},
                             {TeslaCamera::leftPillar, {0.06, 0.36}}, {TeslaCamera::rightPillar, {0.94, 0.36}},
                             {TeslaCamera::back, {0.5, 0.95}}};
        m.camAngles = {{TeslaCamera::front, -90},     {TeslaCamera::leftRepeater, -90}, {TeslaCamera::leftPillar, 180},
                       {TeslaCamera::rightPillar, 0}, {TeslaCamera::back, 90}};
        return m;
    }();
    return model;
}

quint32 teslaCamPlayStateColor(TeslaCamPlayState state) {
    switch (state) {
    case TeslaCamPlayState::idle: return 0xFF9CA3AF;
    case TeslaCamPlayState::playing: return 0xFF22C55E;
    case TeslaCamPlayState::buffering: return 0xFFEAB308;
    }
    // A value outside the enumeration gets the idle colour.
    return 0xFF9CA3AF;
}

QString TeslaCarCamMap::zhLabel(TeslaCamera camera) {
    switch (camera) {
    case TeslaCamera::front: return tr(u"前视"_s);
    case TeslaCamera::back: return tr(u"后视"_s);
    case TeslaCamera::leftRepeater: return tr(u"左后"_s);
    case TeslaCamera::rightRepeater: return tr(u"右后"_s);
    case TeslaCamera::leftPillar: return tr(u"左前"_s);
    case TeslaCamera::rightPillar: return tr(u"右前"_s);
    }
    return {};
}

QString TeslaCarCamMap::liZhLabel(TeslaCamera camera) {
    // The lookup goes by the camera's file suffix; a camera without such a label falls back to the
    // general name.
    if (const std::optional<QString> label = liLabelForSuffix(teslaCameraSuffix(camera))) return *label;
    return zhLabel(camera);
}

std::optional<QList<TeslaCamera>> teslaCamsFromSuffixes(const std::optional<QStringList> &suffixes) {
    if (!suffixes || suffixes->isEmpty()) return std::nullopt;
    QList<TeslaCamera> cameras;
    // Unknown suffixes and repeats are passed over, so each camera appears once, at the place of
    // its first mention.
    for (const QString &suffix : *suffixes)
        if (const auto camera = teslaCameraForSuffix(suffix); camera && !cameras.contains(*camera))
            cameras.append(*camera);
    // None instead of an empty list, which teslaCamShownPositions() would take as "only the
    // selected one".
    if (cameras.isEmpty()) return std::nullopt;
    return cameras;
}

CarCamPositions teslaCamShownPositions(const CarCamPositions &positions,
                                       const std::optional<QList<TeslaCamera>> &present, TeslaCamera selected) {
    if (!present) return positions;
    CarCamPositions shown;
    for (const auto &entry : positions)
        if (present->contains(entry.first) || entry.first == selected) shown.append(entry);
    return shown.isEmpty() ? positions : shown;
}

// The first test is by prefix, so longer states beginning with "noclip" count too; the other two
// must match exactly.
bool teslaLiveStNoNewFile(const QString &liveSt) {
    return liveSt.startsWith(u"noclip"_s) || liveSt == u"waitclip"_s || liveSt == u"novol"_s;
}

// The order of the tests is the rule: inactive beats everything, a pumping state beats
// `buffering`, and a missing file or `buffering` beats flowing media. With "pumpS" and buffering
// both given, the result is playing.
TeslaCamPlayState teslaCamPlayStateFor(bool buffering, bool mediaFlowing, const QString &monitorState, bool active,
                                       const QString &liveSt) {
    if (!active) return TeslaCamPlayState::idle;
    if (liveSt == u"pumpS"_s || liveSt == u"pumpL"_s) return TeslaCamPlayState::playing;
    if (teslaLiveStNoNewFile(liveSt) || buffering) return TeslaCamPlayState::buffering;
    // Flowing media counts only once the monitor is past connecting and starting; whatever is left
    // is shown as buffering.
    if (monitorState != u"rtmp_connecting"_s && monitorState != u"starting"_s && mediaFlowing)
        return TeslaCamPlayState::playing;
    return TeslaCamPlayState::buffering;
}
