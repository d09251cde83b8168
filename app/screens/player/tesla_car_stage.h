#pragma once

// The live view's camera chooser: the car seen from above and slightly
// behind, standing on a floor grid in perspective, one pin (a dot on the body
// and a label beside it) per camera. A press on or near a pin chooses its
// camera at once.

#include "playback/car_cam_models.h"

#include <QImage>
#include <QTransform>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

// The projection of one layout pass.
struct StageGeom {
    QSizeF size;
    // Floor and car coordinates to the screen, perspective included.
    QTransform floorMatrix;
    QTransform carMatrix;
    double carWidth = 0;
    double carLength = 0;
    double floorWidth = 0;
    double floorDepth = 0;
    bool sideways = false;
    double taper = 1;

    static StageGeom of(QSizeF size, const CarTopModel &model, bool sideways);
    double widthAt(double y) const;
    QPointF local(QPointF p) const;
    QPointF project(QPointF carPoint) const;
    QPointF floorToCar(QPointF f) const;
    QRectF carScreenBounds() const;
};

struct StagePin {
    TeslaCamera camera = TeslaCamera::front;
    QPointF anchor;
    QRectF label;
    QString text;
    bool selected = false;
};

class TeslaCarStage : public QWidget {
    Q_OBJECT
public:
    struct Config {
        std::optional<QList<TeslaCamera>> present;
        const CarTopModel *model = &CarTopModel::tesla();
        std::function<QString(TeslaCamera)> labelFor;
        TeslaCamera selected = TeslaCamera::front;
        std::function<void(TeslaCamera)> onTap;
        TeslaCamPlayState playState = TeslaCamPlayState::idle;
        bool sideways = false;
    };

    static constexpr double kLabelHeight = 21;
    static constexpr double kLabelFontPx = 12.5;
    static constexpr double kNearDotPx = 44;

    explicit TeslaCarStage(Config config, QWidget *parent = nullptr);
    void configure(Config config);
    const Config &config() const { return _config; }

    CarCamPositions positions() const;
    // None when the size is unusable (below 40 either way).
    std::optional<StageGeom> geometry() const;
    QList<StagePin> buildPins(const StageGeom &geometry) const;
    std::optional<TeslaCamera> hitTest(QPointF point, const StageGeom &geometry, const QList<StagePin> &pins) const;
    bool hasPicture() const { return !_picture.isNull(); }
    bool rippleRunning() const;
    double rippleValue() const { return _ripple; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void syncRipple();
    void loadPicture();
    double labelWidth(const QString &text, bool selected) const;
    Config _config;
    QImage _picture;
    QString _pictureAsset;
    QVariantAnimation *_rippleAnim = nullptr;
    double _ripple = 0;
};
