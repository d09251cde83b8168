#pragma once

#include "models/tesla_clip_group.h"

#include <QList>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// Where a car's cameras sit on its picture seen from above (x from the left
// 0 to the right 1, y from the front 0 to the back 1), and where they look
// (degrees: 0 right, 90 back, -90 front, 180 left).
using CarCamPositions = QList<std::pair<TeslaCamera, QPointF>>;

struct CarTopModel {
    QString asset;
    double imageAspect = 1;
    double widthScale = 1;
    double rearWidthScale = 1;
    double sizeScale = 1;
    CarCamPositions markerPositions;
    std::optional<CarCamPositions> stagePositions;
    QList<std::pair<TeslaCamera, double>> camAngles;

    static const CarTopModel &tesla();
    static const CarTopModel &li();
};

// The live play state of the selected camera, in this order.
enum class TeslaCamPlayState { idle, playing, buffering };
// ARGB colour of the state's dot.
quint32 teslaCamPlayStateColor(TeslaCamPlayState state);

struct TeslaCarCamMap {
    TeslaCarCamMap() = delete;
    // "前视", "后视", "左后", "右后", "左前", "右前", translated.
    static QString zhLabel(TeslaCamera camera);
    // The Li recorder's letter label of the camera, else zhLabel.
    static QString liZhLabel(TeslaCamera camera);
};

// The cameras the device names as live, in the order named; none when the
// list is none, empty or names no camera.
std::optional<QList<TeslaCamera>> teslaCamsFromSuffixes(const std::optional<QStringList> &suffixes);
// The positions to show: those present or selected, in the map's order; the
// whole map when nothing is known or nothing would remain.
CarCamPositions teslaCamShownPositions(const CarCamPositions &positions,
                                       const std::optional<QList<TeslaCamera>> &present, TeslaCamera selected);
// The device writes no new recording file.
bool teslaLiveStNoNewFile(const QString &liveSt);
TeslaCamPlayState teslaCamPlayStateFor(bool buffering, bool mediaFlowing, const QString &monitorState, bool active,
                                       const QString &liveSt);
