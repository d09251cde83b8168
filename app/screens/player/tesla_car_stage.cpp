#include "screens/player/tesla_car_stage.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "screens/widgets/app_theme.h"

#include <QFontMetricsF>
#include <QImageReader>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr double kTilt = 32.0 * M_PI / 180.0;

QColor argb(quint32 v, double alpha = -1) {
    QColor c = QColor::fromRgba(v);
    if (alpha >= 0) c.setAlphaF(float(qBound(0.0, alpha, 1.0)));
    return c;
}

double clampSafe(double v, double lo, double hi) {
    if (hi < lo) return (lo + hi) / 2;
    return std::clamp(v, lo, hi);
}

bool samePins(const QList<StagePin> &a, const QList<StagePin> &b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].camera != b[i].camera || a[i].anchor != b[i].anchor || a[i].label != b[i].label ||
            a[i].text != b[i].text || a[i].selected != b[i].selected || a[i].fontPx != b[i].fontPx)
            return false;
    return true;
}

QPixmap blankLayer(QSize size, qreal dpr) {
    QPixmap layer(size * dpr);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    return layer;
}

QFont labelFont(bool selected, double px) {
    // Pixel sizes of fonts are whole numbers: 12.5 px is asked for in points
    // at the logical 96 dots per inch.
    QFont f = AppTheme::font(12, selected ? QFont::Bold : QFont::Medium);
    f.setPointSizeF(px * 72.0 / 96.0);
    return f;
}

// How far a dot reaches: its disc and half its ring.
double dotReach(bool selected) {
    return selected ? 7 + 1.8 / 2 : 6 + 1.5 / 2;
}

bool touchesDisc(const QRectF &r, QPointF centre, double radius) {
    const double x = std::clamp(centre.x(), r.left(), r.right());
    const double y = std::clamp(centre.y(), r.top(), r.bottom());
    return std::hypot(x - centre.x(), y - centre.y()) < radius;
}

}  // namespace

StageGeom StageGeom::of(QSizeF size, const CarTopModel &model, bool sideways) {
    StageGeom g;
    g.size = size;
    const double W = size.width();
    const double H = size.height();
    const double a = model.imageAspect;
    const double s = model.widthScale;
    const double c = std::cos(kTilt);
    const double l0 = sideways ? std::min(W - 104, (H - 62) / (c * a * s)) : std::min((W - 104) / (a * s), (H - 62) / c);
    g.carLength = std::max(l0 * 0.94 * model.sizeScale, 24.0);
    g.carWidth = a * s * g.carLength;
    g.floorWidth = 1.54 * W;
    g.floorDepth = 2.05 * H;
    g.sideways = sideways;
    g.taper = sideways ? model.rearWidthScale : 1.0;
    // x' = W/2 + x / w, y' = (0.507 H + y cos) / w, w = 1 - y sin / (2.3 max(W, H)).
    const double k = std::sin(kTilt) / (2.3 * std::max(W, H));
    g.floorMatrix = QTransform(1, 0, 0, -(W / 2) * k, c, -k, W / 2, 0.507 * H, 1);
    // Sideways, the car's front points to the left: car (x, y) lies at floor (y, -x).
    g.carMatrix = sideways ? QTransform(0, -1, 0, 1, 0, 0, 0, 0, 1) * g.floorMatrix : g.floorMatrix;
    return g;
}

double StageGeom::widthAt(double y) const {
    if (taper == 1.0) return 1.0;
    const double t = std::clamp((y - 0.35) / 0.65, 0.0, 1.0);
    return 1 + (taper - 1) * t * t * (3 - 2 * t);
}

QPointF StageGeom::local(QPointF p) const {
    return {(p.x() - 0.5) * carWidth * widthAt(p.y()), (p.y() - 0.5) * carLength};
}

QPointF StageGeom::project(QPointF carPoint) const {
    return carMatrix.map(carPoint);
}

QPointF StageGeom::floorToCar(QPointF f) const {
    return sideways ? QPointF(-f.y(), f.x()) : f;
}

QRectF StageGeom::carScreenBounds() const {
    const QPointF corners[] = {project({-carWidth / 2, -carLength / 2}), project({carWidth / 2, -carLength / 2}),
                               project({carWidth * taper / 2, carLength / 2}),
                               project({-carWidth * taper / 2, carLength / 2})};
    double x0 = corners[0].x(), x1 = x0, y0 = corners[0].y(), y1 = y0;
    for (const QPointF &p : corners) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    return QRectF(QPointF(x0, y0), QPointF(x1, y1));
}

TeslaCarStage::TeslaCarStage(Config config, QWidget *parent) : QWidget(parent), _config(std::move(config)) {
    setObjectName(u"teslaCarStage"_s);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    _rippleAnim = new QVariantAnimation(this);
    _rippleAnim->setStartValue(0.0);
    _rippleAnim->setEndValue(1.0);
    _rippleAnim->setDuration(1400);
    _rippleAnim->setLoopCount(-1);
    connect(_rippleAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _ripple = v.toDouble();
        update();
    });
    loadPicture();
    syncRipple();
}

void TeslaCarStage::configure(Config config) {
    const bool newAsset = config.model->asset != _config.model->asset;
    _config = std::move(config);
    if (newAsset) {
        loadPicture();
        _floorLayer = QPixmap();
    }
    syncRipple();
    _layoutStale = true;
    update();
}

void TeslaCarStage::loadPicture() {
    _pictureAsset = _config.model->asset;
    QImageReader reader(u":/"_s + _pictureAsset);
    QImage image = reader.read();
    if (image.isNull())
        appPrint(u"[CarStage] 车图加载失败 %1: %2"_s.arg(_pictureAsset, reader.errorString()));
    _picture = image;
    _silhouette = QImage();
    if (_picture.isNull()) return;
    // Tinted once per picture: every opaque pixel in the outline's colour.
    _silhouette = _picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter tint(&_silhouette);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(_silhouette.rect(), argb(0x990C1426));
}

void TeslaCarStage::syncRipple() {
    if (_config.playState == TeslaCamPlayState::idle) {
        _rippleAnim->stop();
        _ripple = 0;
    } else if (_rippleAnim->state() != QAbstractAnimation::Running) {
        _rippleAnim->start();
    }
}

bool TeslaCarStage::rippleRunning() const {
    return _rippleAnim->state() == QAbstractAnimation::Running;
}

CarCamPositions TeslaCarStage::positions() const {
    const CarTopModel &m = *_config.model;
    return teslaCamShownPositions(m.stagePositions.value_or(m.markerPositions), _config.present, _config.selected);
}

std::optional<StageGeom> TeslaCarStage::geometry() const {
    const double W = width();
    const double H = height();
    if (!std::isfinite(W) || !std::isfinite(H) || W < 40 || H < 40) return std::nullopt;
    return StageGeom::of(QSizeF(W, H), *_config.model, _config.sideways);
}

const TeslaCarStage::LabelLayout &TeslaCarStage::labelLayout(const QString &text, bool selected,
                                                            double fontPx) const {
    // The fonts follow the language (Traditional Chinese prefers its own
    // faces), so the same text may measure differently in another language.
    const QString key = QString::number(int(L10n::current())) + (selected ? u"true"_s : u"false"_s) +
                        QString::number(fontPx) + u' ' + text;
    auto found = _labels.constFind(key);
    if (found != _labels.constEnd()) return *found;
    LabelLayout label;
    label.font = labelFont(selected, fontPx);
    label.width = QFontMetricsF(label.font).horizontalAdvance(text);
    return *_labels.insert(key, label);
}

QList<StagePin> TeslaCarStage::buildPins(const StageGeom &g) const {
    const double W = g.size.width();
    const double H = g.size.height();
    // The sizes a label may take, the stage's own first.
    QList<double> sizes;
    for (double px = kLabelFontPx; px >= kLabelMinFontPx - 1e-9; px -= 0.5) sizes << px;

    // Where each label hangs off the car. Its rectangle follows from its
    // width, so a smaller size keeps the label's near edge where it was: on a
    // narrow stage two English labels stand side by side under the car with
    // little more room than two Chinese characters.
    struct Plan {
        StagePin pin;
        QPointF edge;
        QPointF dir;
        bool endwise = false;
        int size = 0;  // index into sizes
        bool slid = false;
    };
    QList<Plan> plans;
    for (const auto &[camera, p] : positions()) {
        Plan plan;
        StagePin &pin = plan.pin;
        pin.camera = camera;
        pin.selected = camera == _config.selected;
        pin.text = _config.labelFor ? _config.labelFor(camera) : TeslaCarCamMap::zhLabel(camera);
        pin.anchor = g.project(g.local(p));
        plan.endwise = std::abs(p.y() - 0.5) > 0.4;
        double h = p.y();
        QPointF out(p.x() >= 0.5 ? 1 : -1, 0);
        if (plan.endwise) {
            h = p.y() >= 0.5 ? 1 : 0;
            out = QPointF(0, p.y() >= 0.5 ? 1 : -1);
        }
        const QPointF edgeCar((p.x() - 0.5) * g.carWidth * g.widthAt(h), (h - 0.5) * g.carLength);
        plan.edge = g.project(edgeCar);
        const QPointF o = g.project(edgeCar + out * 0.17 * g.carLength);
        const QPointF d = o - plan.edge;
        const double len = std::hypot(d.x(), d.y());
        plan.dir = len > 0.001 ? d / len : out;
        plans.append(plan);
    }
    const auto widthAt = [&](const Plan &plan, int size) {
        return std::max(labelLayout(plan.pin.text, plan.pin.selected, sizes[size]).width + 14, 40.0);
    };
    const auto rectFor = [&](const Plan &plan, int size, double slide) {
        const double w = widthAt(plan, size);
        const QPointF d = plan.dir;
        const double gap = (plan.endwise ? 4 : 11) + std::abs(d.x()) * w / 2 + std::abs(d.y()) * kLabelHeight / 2;
        QPointF centre = plan.edge + d * gap + QPointF(-d.y(), d.x()) * slide;
        centre.setX(clampSafe(centre.x(), w / 2 + 2, W - w / 2 - 2));
        centre.setY(clampSafe(centre.y(), 12.5, H - 12.5));
        return QRectF(centre.x() - w / 2, centre.y() - 10.5, w, kLabelHeight);
    };
    // A label is crowded when it covers a dot (its own too) or another label.
    const auto onDot = [&](const QRectF &r) {
        for (const Plan &plan : plans)
            if (touchesDisc(r, plan.pin.anchor, dotReach(plan.pin.selected))) return true;
        return false;
    };
    const auto crowded = [&](qsizetype i, const QRectF &r) {
        if (onDot(r)) return true;
        for (qsizetype j = 0; j < plans.size(); ++j)
            if (j != i && r.intersects(plans[j].pin.label)) return true;
        return false;
    };
    for (Plan &plan : plans) plan.pin.label = rectFor(plan, 0, 0);

    // 1. Crowded labels step down a size together, each while a smaller size
    // still narrows it, until none is crowded or none can shrink. A label
    // that lies on a dot even at the smallest size keeps its size: it will
    // have to move anyway. The rounds are kept so that a label need not stay
    // small for a neighbour that moves.
    const int smallest = int(sizes.size()) - 1;
    QList<QList<qsizetype>> rounds;
    for (;;) {
        QList<qsizetype> round;
        for (qsizetype i = 0; i < plans.size(); ++i) {
            const Plan &plan = plans[i];
            if (plan.size < smallest && widthAt(plan, smallest) < widthAt(plan, plan.size) &&
                crowded(i, plan.pin.label) && !onDot(rectFor(plan, smallest, 0)))
                round << i;
        }
        if (round.isEmpty()) break;
        for (const qsizetype i : round) {
            ++plans[i].size;
            plans[i].pin.label = rectFor(plans[i], plans[i].size, 0);
        }
        rounds << round;
    }
    // 2. A label that no size clears (its near edge already lies on another
    // pin, or it is a hair too wide) slides across its push direction by the
    // least that clears it: at the size it has if it can, else at the
    // nearest size that allows a slide, larger ones first.
    const double maxSlide = 2 * kLabelHeight + 2 * dotReach(true);
    for (qsizetype i = 0; i < plans.size(); ++i) {
        Plan &plan = plans[i];
        if (!crowded(i, plan.pin.label)) continue;
        QList<int> order;
        for (int size = plan.size; size >= 0; --size) order << size;
        for (int size = plan.size + 1; size <= smallest; ++size) order << size;
        bool found = false;
        for (const int size : order) {
            for (double step = 0; step <= maxSlide && !found; step += 1) {
                for (const double slide : {step, -step}) {
                    const QRectF r = rectFor(plan, size, slide);
                    if (crowded(i, r)) continue;
                    plan.size = size;
                    plan.slid = true;
                    plan.pin.label = r;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    // 3. Labels that shrank beside one that then slid away grow back, the
    // last round first, a round at a time, while they stay clear.
    for (qsizetype k = rounds.size() - 1; k >= 0; --k) {
        QList<qsizetype> back;
        for (const qsizetype i : rounds[k])
            if (!plans[i].slid && plans[i].size > 0) back << i;
        QList<QRectF> was;
        for (const qsizetype i : back) {
            was << plans[i].pin.label;
            plans[i].pin.label = rectFor(plans[i], plans[i].size - 1, 0);
        }
        bool clear = true;
        for (const qsizetype i : back) clear = clear && !crowded(i, plans[i].pin.label);
        if (!clear) {
            for (qsizetype n = 0; n < back.size(); ++n) plans[back[n]].pin.label = was[n];
            break;
        }
        for (const qsizetype i : back) --plans[i].size;
    }

    QList<StagePin> pins;
    for (Plan &plan : plans) {
        plan.pin.fontPx = sizes[plan.size];
        pins.append(plan.pin);
    }
    std::stable_partition(pins.begin(), pins.end(), [](const StagePin &p) { return !p.selected; });
    return pins;
}

std::optional<TeslaCamera> TeslaCarStage::hitTest(QPointF q, const StageGeom &g, const QList<StagePin> &pins) const {
    for (qsizetype i = pins.size() - 1; i >= 0; --i) {
        const QRectF r = pins[i].label.adjusted(-4, -4, 4, 4);
        if (q.x() >= r.left() && q.x() < r.right() && q.y() >= r.top() && q.y() < r.bottom()) return pins[i].camera;
    }
    if (pins.isEmpty()) return std::nullopt;
    qsizetype best = 0;
    double bestDistance = std::hypot(q.x() - pins[0].anchor.x(), q.y() - pins[0].anchor.y());
    for (qsizetype i = 1; i < pins.size(); ++i) {
        const double dist = std::hypot(q.x() - pins[i].anchor.x(), q.y() - pins[i].anchor.y());
        if (dist < bestDistance) {
            best = i;
            bestDistance = dist;
        }
    }
    const QRectF body = g.carScreenBounds().adjusted(-4, -4, 4, 4);
    if (body.contains(q) || bestDistance <= kNearDotPx) return pins[best].camera;
    return std::nullopt;
}

void TeslaCarStage::mousePressEvent(QMouseEvent *event) {
    const std::optional<StageGeom> g = geometry();
    if (!g) return;
    const std::optional<TeslaCamera> hit = hitTest(event->position(), *g, buildPins(*g));
    if (hit && _config.onTap) _config.onTap(*hit);
    event->accept();
}

void TeslaCarStage::changeEvent(QEvent *event) {
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::ApplicationFontChange:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // The look may have changed under the same layout: lay the labels out
        // and paint both layers again.
        _labels.clear();
        dropLayers();
        _layoutStale = true;
        update();
        break;
    case QEvent::LanguageChange:
        // The labels' texts and fonts follow the language; the next paint
        // compares them with what the layers show.
        _layoutStale = true;
        update();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

std::optional<TeslaCarStage::Wedge> TeslaCarStage::wedgeFor(const StageGeom &g) const {
    const CarTopModel &m = *_config.model;
    std::optional<QPointF> selectedPos;
    for (const auto &[camera, pos] : positions())
        if (camera == _config.selected) selectedPos = pos;
    if (!selectedPos) return std::nullopt;
    Wedge wedge;
    wedge.point = g.local(*selectedPos);
    bool found = false;
    for (const auto &[camera, a] : m.camAngles)
        if (camera == _config.selected) {
            wedge.angle = a;
            found = true;
        }
    if (!found)
        wedge.angle =
            std::atan2(selectedPos->y() - 0.5, (selectedPos->x() - 0.5) * m.imageAspect * m.widthScale) * 180 / M_PI;
    wedge.colour = 0xFF64748B;
    wedge.strength = 0.3;
    if (_config.playState == TeslaCamPlayState::playing) {
        wedge.colour = 0xFF22C55E;
        wedge.strength = 0.55;
    } else if (_config.playState == TeslaCamPlayState::buffering) {
        wedge.colour = 0xFFEAB308;
        wedge.strength = 0.55;
    }
    return wedge;
}

void TeslaCarStage::relayout() {
    Layout next;
    next.size = size();
    next.language = L10n::current();
    next.geometry = geometry();
    if (next.geometry) {
        next.pins = buildPins(*next.geometry);
        next.wedge = wedgeFor(*next.geometry);
    }
    const Layout &was = _layout;
    const bool sameGeometry = next.size == was.size && next.geometry.has_value() == was.geometry.has_value() &&
                              (!next.geometry || (next.geometry->carMatrix == was.geometry->carMatrix &&
                                                  next.geometry->carLength == was.geometry->carLength &&
                                                  next.geometry->carWidth == was.geometry->carWidth &&
                                                  next.geometry->taper == was.geometry->taper &&
                                                  next.geometry->sideways == was.geometry->sideways));
    if (!sameGeometry || next.wedge != was.wedge) _floorLayer = QPixmap();
    if (!sameGeometry || next.language != was.language || !samePins(next.pins, was.pins)) _pinsLayer = QPixmap();
    _layout = std::move(next);
    _layoutStale = false;
}

void TeslaCarStage::dropLayers() {
    _floorLayer = QPixmap();
    _pinsLayer = QPixmap();
}

void TeslaCarStage::buildFloorLayer(qreal dpr) {
    ++_floorBuilds;
    const StageGeom &g = *_layout.geometry;
    _floorLayer = blankLayer(_layout.size, dpr);
    QPainter p(&_floorLayer);
    p.setRenderHint(QPainter::Antialiasing);
    const double L = g.carLength;
    const double D = 0.64 * g.carWidth * (1 + (g.taper - 1) * 0.5);

    // Floor grid: straight lines stay straight in perspective.
    {
        p.save();
        p.setTransform(g.floorMatrix);
        QRadialGradient fade(QPointF(0, 0), g.floorWidth / 2);
        fade.setColorAt(0, argb(0x21142850));
        fade.setColorAt(0.5, argb(0x12142850));
        fade.setColorAt(1, argb(0x00142850));
        QPen pen(QBrush(fade), 1);
        pen.setCosmetic(true);
        p.setPen(pen);
        QPainterPath grid;
        for (double x = 0; x <= g.floorWidth / 2; x += 25) {
            for (const double sx : {x, -x}) {
                grid.moveTo(sx, -g.floorDepth / 2);
                grid.lineTo(sx, g.floorDepth / 2);
                if (x == 0) break;
            }
        }
        for (double y = 0; y <= g.floorDepth / 2; y += 25) {
            for (const double sy : {y, -y}) {
                grid.moveTo(-g.floorWidth / 2, sy);
                grid.lineTo(g.floorWidth / 2, sy);
                if (y == 0) break;
            }
        }
        p.drawPath(grid);
        // Floor light.
        QRadialGradient light(QPointF(0, 0), 0.32 * g.floorWidth);
        light.setColorAt(0, argb(0x61FFFFFF));
        light.setColorAt(0.6, argb(0x2BFFFFFF));
        light.setColorAt(1, argb(0x00FFFFFF));
        p.setPen(Qt::NoPen);
        p.setBrush(light);
        p.scale(1, 0.3 * g.floorDepth / (0.32 * g.floorWidth));
        p.drawEllipse(QPointF(0, 0), 0.32 * g.floorWidth, 0.32 * g.floorWidth);
        p.restore();
    }
    // Shadows: the blur is approximated by layered, growing outlines.
    const auto softShadow = [&](QPointF centre, double length, double width, double radius, double sigma) {
        p.save();
        p.setTransform(g.carMatrix);
        p.setPen(Qt::NoPen);
        const int layers = 6;
        for (int i = layers; i >= 0; --i) {
            const double grow = sigma * 2 * i / layers;
            QColor c = argb(0x8C0C1426);
            c.setAlphaF(c.alphaF() / (layers + 1) * 1.6f);
            p.setBrush(c);
            const QRectF r(centre.x() - width / 2 - grow, centre.y() - length / 2 - grow, width + 2 * grow,
                           length + 2 * grow);
            p.drawRoundedRect(r, radius + grow, radius + grow);
        }
        p.restore();
    };
    softShadow(g.floorToCar({0.041 * L, 0.017 * L}), 0.965 * L, 0.023 * L + D, 0.42 * D, 7.5 * L / 215);
    softShadow({0, 0}, 0.93 * L, D - 0.006 * L, 0.4 * D, 2.75 * L / 215);

    // Light wedge of the selected camera.
    if (_layout.wedge) {
        const Wedge &w = *_layout.wedge;
        const double R = 0.535 * L;
        p.save();
        p.setTransform(g.carMatrix);
        QRadialGradient wedge(w.point, R);
        wedge.setColorAt(0, argb(w.colour, w.strength));
        wedge.setColorAt(0.65, argb(w.colour, w.strength * 0.3));
        wedge.setColorAt(1, argb(w.colour, 0));
        QPainterPath sector;
        sector.moveTo(w.point);
        // Qt's angles run counter-clockwise; ours run clockwise (90 is the back).
        sector.arcTo(QRectF(w.point.x() - R, w.point.y() - R, 2 * R, 2 * R), -(w.angle - 30), -60);
        sector.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(wedge);
        p.drawPath(sector);
        p.restore();
    }

    // The car: a darker silhouette, then the picture, in strips that follow
    // the widening of the back.
    if (!_picture.isNull()) {
        p.save();
        p.setTransform(g.carMatrix);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Antialiased strip edges would leave hairline seams between strips.
        p.setRenderHint(QPainter::Antialiasing, false);
        const int rows = 28;
        for (const auto &[image, e] : {std::pair<const QImage *, double>{&_silhouette, 0.9}, {&_picture, 0.0}}) {
            if (g.taper == 1.0) {
                p.drawImage(QRectF(-g.carWidth / 2 - e, -g.carLength / 2 - e, g.carWidth + 2 * e, g.carLength + 2 * e),
                            *image);
                continue;
            }
            for (int i = 0; i < rows; ++i) {
                const double t0 = double(i) / rows;
                const double t1 = double(i + 1) / rows;
                const double half = g.widthAt((t0 + t1) / 2) * g.carWidth / 2 + e;
                const double y0 = (t0 - 0.5) * (g.carLength + 2 * e);
                const double y1 = (t1 - 0.5) * (g.carLength + 2 * e);
                const QRectF src(0, t0 * image->height(), image->width(), (t1 - t0) * image->height());
                p.drawImage(QRectF(-half, y0, 2 * half, y1 - y0 + 0.6), *image, src);
            }
        }
        p.restore();
    }
}

void TeslaCarStage::buildPinsLayer(qreal dpr) {
    ++_pinsBuilds;
    _pinsLayer = blankLayer(_layout.size, dpr);
    QPainter p(&_pinsLayer);
    p.setRenderHint(QPainter::Antialiasing);
    // Every label, then every dot but the selected one, which moves with the
    // ripple and is drawn last on each frame.
    for (const StagePin &pin : _layout.pins) {
        p.setPen(QPen(argb(pin.selected ? 0xFF2F64E0 : 0xFFD5DBE3), pin.selected ? 1.2 : 1.0));
        p.setBrush(argb(0xF2FFFFFF));
        p.drawRoundedRect(pin.label, 10.5, 10.5);
        p.setFont(labelLayout(pin.text, pin.selected, pin.fontPx).font);
        p.setPen(argb(pin.selected ? 0xFF111111 : 0xFF5B6573));
        p.drawText(pin.label, Qt::AlignCenter, pin.text);
    }
    for (const StagePin &pin : _layout.pins) {
        if (pin.selected) continue;
        p.setPen(QPen(argb(0xFF7D8794), 1.5));
        p.setBrush(Qt::white);
        p.drawEllipse(pin.anchor, 6, 6);
    }
}

void TeslaCarStage::paintSelectedDot(QPainter &p, const StagePin &pin) const {
    const quint32 colour = teslaCamPlayStateColor(_config.playState);
    const double v = _ripple;
    p.setPen(Qt::NoPen);
    p.setBrush(argb(colour, 0.2));
    p.drawEllipse(pin.anchor, 12.5, 12.5);
    if (_config.playState == TeslaCamPlayState::playing) {
        for (int k = 0; k < 2; ++k) {
            const double t = std::fmod(v + 0.5 * k, 1.0);
            const double e = (1 - t) * 0.8;
            const double r = (1 + 1.7 * t) * 7;
            p.setPen(Qt::NoPen);
            p.setBrush(argb(colour, 0.18 * e));
            p.drawEllipse(pin.anchor, r, r);
            p.setPen(QPen(argb(colour, e), 1.8));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(pin.anchor, r, r);
        }
    } else if (_config.playState == TeslaCamPlayState::buffering) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(colour, 0.14 + 0.22 * (1 - std::abs(2 * v - 1))));
        p.drawEllipse(pin.anchor, 14, 14);
    }
    p.setPen(QPen(Qt::white, 1.8));
    p.setBrush(argb(colour));
    p.drawEllipse(pin.anchor, 7, 7);
}

void TeslaCarStage::paintEvent(QPaintEvent *) {
    // Comparisons only: a ripple frame finds the layout as it was.
    if (_layoutStale || _layout.size != size() || _layout.language != L10n::current()) relayout();
    if (!_layout.geometry) return;
    QPainter p(this);
    // The layers are painted at the pixels of whatever is drawn into: the
    // window's screen, or an image the stage is rendered into (the painter's
    // device is then still the stage itself, its engine's the image).
    const QPaintDevice *target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
    const qreal dpr = target ? target->devicePixelRatioF() : devicePixelRatioF();
    if (_floorLayer.isNull() || _floorLayer.devicePixelRatioF() != dpr) buildFloorLayer(dpr);
    if (_pinsLayer.isNull() || _pinsLayer.devicePixelRatioF() != dpr) buildPinsLayer(dpr);
    p.drawPixmap(QPointF(0, 0), _floorLayer);
    p.drawPixmap(QPointF(0, 0), _pinsLayer);
    if (!_layout.pins.isEmpty() && _layout.pins.last().selected) {
        p.setRenderHint(QPainter::Antialiasing);
        paintSelectedDot(p, _layout.pins.last());
    }
}
