#pragma once

// The live view's camera chooser: the car seen from above and slightly
// behind, standing on a floor grid in perspective, one pin (a dot on the body
// and a label beside it) per camera. A press on or near a pin chooses its
// camera at once.
//
// It is painted in two cached layers: the floor with the car, and the labels
// with the dots that do not move. A frame of the selected dot's ripple only
// draws the two layers and the ripple on top.

#include "core/app_setting_values.h"
#include "playback/car_cam_models.h"

#include <QFont>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QTransform>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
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
    // The label's type size in pixels: the stage's own size unless the label
    // would run into another label or a dot there.
    double fontPx = 12.5;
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
    // The smallest size a crowded label is set at.
    static constexpr double kLabelMinFontPx = 9;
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
    // How many times each layer was painted afresh, for tests of reuse: a
    // ripple frame paints neither.
    int floorBuilds() const { return _floorBuilds; }
    int pinsBuilds() const { return _pinsBuilds; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The light wedge on the floor before the selected camera.
    struct Wedge {
        QPointF point;
        double angle = -90;
        quint32 colour = 0;
        double strength = 0;
        bool operator==(const Wedge &) const = default;
    };
    // What the two layers show; a layer is painted again only when its part
    // of this changes.
    struct Layout {
        QSize size;
        AppLanguage language = AppLanguage::zhHans;
        std::optional<StageGeom> geometry;
        QList<StagePin> pins;
        std::optional<Wedge> wedge;
    };
    struct LabelLayout {
        QFont font;
        double width = 0;
    };

    void syncRipple();
    void loadPicture();
    const LabelLayout &labelLayout(const QString &text, bool selected, double fontPx) const;
    std::optional<Wedge> wedgeFor(const StageGeom &geometry) const;
    void relayout();
    void dropLayers();
    void buildFloorLayer(qreal dpr);
    void buildPinsLayer(qreal dpr);
    void paintSelectedDot(QPainter &p, const StagePin &pin) const;

    Config _config;
    QImage _picture;
    QImage _silhouette;  // the picture tinted as the car's dark outline
    QString _pictureAsset;
    QVariantAnimation *_rippleAnim = nullptr;
    double _ripple = 0;

    // Laid-out labels by language, selected flag, size and text: a ripple
    // frame or a new layout lays out no text that was seen before.
    mutable QHash<QString, LabelLayout> _labels;
    Layout _layout;
    bool _layoutStale = true;  // the configuration changed since the layout
    QPixmap _floorLayer;
    QPixmap _pinsLayer;
    int _floorBuilds = 0;
    int _pinsBuilds = 0;
};
