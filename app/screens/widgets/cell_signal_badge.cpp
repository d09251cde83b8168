/*
 * Shows a signal reading as five bars with an optional text and P2P badge, stacked or, when
 * compact, in one row. The badge turns its reading into an optional level; rebuild() derives text,
 * colours, opacity and margins from that, and place() then positions the children. sizeHint(),
 * contentRect() and place() share layoutBadge(), so size and positions agree. Bars and text each
 * paint blurred shadows into a cached image, which is rendered again after a change of content or
 * pixel density. Those shadows overhang the content, so the child widgets are larger than their
 * boxes and the badge's margins make room for them.
 */
#include "screens/widgets/cell_signal_badge.h"

#include "core/l10n.h"
#include "models/cell_signal_rules.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/p2p_badge.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kTransferPoor(0xFF, 0xA9, 0x40);
const QColor kCross(0xFF, 0x5A, 0x4F);
constexpr qreal kBarShadowSigma = 1.6;

// The sigma of a shadow given by its blur radius, as the video overlays of
// the mobile apps state them.
qreal sigmaOfRadius(qreal radius) { return radius > 0 ? radius * 0.57735 + 0.5 : 0; }

// A Gaussian blur of a premultiplied image, in place (two passes).
void gaussianBlur(QImage &image, qreal sigma) {
    // Without a sigma the image stays sharp; going on would divide by zero in the exponent.
    if (sigma <= 0) return;
    // Three sigmas to each side hold nearly all of the curve's weight: sigma 1.6 gives radius 5
    // and a kernel of 11 entries.
    const int radius = int(std::ceil(sigma * 3));
    std::vector<float> kernel(size_t(2 * radius + 1));
    float sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        const float v = float(std::exp(-(i * i) / (2 * sigma * sigma)));
        kernel[size_t(i + radius)] = v;
        sum += v;
    }
    // The weights must add up to 1, or the blur would lighten or darken evenly filled areas.
    for (float &v : kernel) v /= sum;

    const int w = image.width();
    const int h = image.height();
    // The row pass keeps its result as floats, four per pixel, so rounding happens just once,
    // after the column pass.
    std::vector<float> tmp(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int xx = x + k;
                // Pixels beyond the edge count as transparent: their weight is dropped and not
                // shared out among the others. A shadow that comes too near the edge therefore
                // fades there, which is why callers leave room around the shape.
                if (xx < 0 || xx >= w) continue;
                const float f = kernel[size_t(k + radius)];
                const QRgb px = row[xx];
                a += f * qAlpha(px);
                r += f * qRed(px);
                g += f * qGreen(px);
                b += f * qBlue(px);
            }
            float *t = &tmp[(size_t(y) * size_t(w) + size_t(x)) * 4];
            t[0] = a;
            t[1] = r;
            t[2] = g;
            t[3] = b;
        }
    }
    for (int y = 0; y < h; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int yy = y + k;
                if (yy < 0 || yy >= h) continue;
                const float f = kernel[size_t(k + radius)];
                const float *t = &tmp[(size_t(yy) * size_t(w) + size_t(x)) * 4];
                a += f * t[0];
                r += f * t[1];
                g += f * t[2];
                b += f * t[3];
            }
            auto c = [](float v) { return std::clamp(int(std::lround(v)), 0, 255); };
            const int ca = c(a);
            // A premultiplied pixel may not hold a colour channel above its alpha. The channels
            // are rounded separately, so each is capped at the alpha.
            row[x] = qRgba(std::min(c(r), ca), std::min(c(g), ca), std::min(c(b), ca), ca);
        }
    }
}

// Takes a size in logical pixels and allocates device pixels, rounded up. With the ratio set on
// the image, painters on it work in logical coordinates, while code that walks its pixels, such as
// gaussianBlur(), has to scale lengths by dpr itself.
QImage blankImage(QSizeF logical, qreal dpr) {
    QImage image(QSize(int(std::ceil(logical.width() * dpr)), int(std::ceil(logical.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be cleared before anything is blended onto
    // it.
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(dpr);
    return image;
}

// One shadow of a text. The radius is in logical pixels and goes through sigmaOfRadius(); zero
// leaves the shadow unblurred.
struct TextShadow {
    QColor colour;
    qreal blurRadius = 0;
};

}  // namespace

// ---- CellSignalIcon ---------------------------------------------------------------

CellSignalIcon::CellSignalIcon(int level, qreal size, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), _level(std::clamp(level, 0, 5)), _size(size), _color(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Limits the level to 0 to 5 and returns early when nothing changes, which keeps the rendered
// picture. Otherwise the null cache tells paintEvent() to render again. The size does not depend
// on the level, so the layout need not be told.
void CellSignalIcon::setLevel(int level, std::optional<QColor> color) {
    level = std::clamp(level, 0, 5);
    if (level == _level && color == _color) return;
    _level = level;
    _color = color;
    _cache = QImage();
    update();
}

QColor CellSignalIcon::litColour() const { return _color.value_or(QColor(cellSignalLevelColour(_level))); }

QSizeF CellSignalIcon::boxSize() const { return QSizeF(_size * 1.45, _size); }

// The bars' box rounded up to whole pixels, without the shadows: size 15 gives 21.75 by 15 and so
// a hint of 22 by 15. Whoever sets the geometry has to add kShadowReach on each side, as
// CellSignalBadge::place() does.
QSize CellSignalIcon::sizeHint() const {
    const QSizeF box = boxSize();
    return QSize(int(std::ceil(box.width())), int(std::ceil(box.height())));
}

void CellSignalIcon::render(qreal dpr) {
    ++_renders;
    const QSizeF box = boxSize();
    const qreal reach = kShadowReach;
    const QSizeF logical(box.width() + 2 * reach, box.height() + 2 * reach);
    const qreal W = box.width();
    const qreal H = box.height();
    // Five bars and four gaps fill the width exactly. For size 15, W is 21.75, a gap about 1.52
    // and a bar about 3.13; the heights rise from 0.28 to 1.0 of H, which is 4.2 to 15, all
    // standing on the same bottom line.
    const qreal gap = 0.07 * W;
    const qreal bar = (W - 4 * gap) / 5;
    const QColor lit = litColour();
    const QColor unlit(255, 255, 255, 0x29);

    QImage out = blankImage(logical, dpr);
    for (int i = 0; i < 5; ++i) {
        const qreal h = (0.28 + 0.18 * i) * H;
        const QRectF rect(reach + i * (gap + bar), reach + H - h, bar, h);
        const qreal radius = 0.3 * bar;

        // Each bar's shadow is blurred in an image of its own and drawn just before that bar, so
        // it also falls on the bar to its left.
        QImage shadow = blankImage(logical, dpr);
        {
            QPainter sp(&shadow);
            sp.setRenderHint(QPainter::Antialiasing);
            sp.setPen(Qt::NoPen);
            sp.setBrush(QColor(0, 0, 0, 0x8C));
            sp.drawRoundedRect(rect, radius, radius);
        }
        // The blur counts device pixels, so the logical sigma is scaled to look the same at every
        // density.
        gaussianBlur(shadow, kBarShadowSigma * dpr);

        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.drawImage(QPointF(0, 0), shadow);
        p.setPen(Qt::NoPen);
        p.setBrush(i < _level ? lit : unlit);
        p.drawRoundedRect(rect, radius, radius);
    }
    // At level 0 no bar is lit and a cross is added in the upper left corner, over the short bars.
    // For size 15 it spans 5.4 pixels and its stroke ends near 6.4, above the second bar, whose
    // top is at 8.1.
    if (_level == 0) {
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal d = 0.36 * H;
        QPen pen(kCross, 0.13 * H, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.translate(reach, reach);
        p.drawLine(QPointF(0, 0), QPointF(d, d));
        p.drawLine(QPointF(d, 0), QPointF(0, d));
    }
    _cache = out;
}

void CellSignalIcon::paintEvent(QPaintEvent *) {
    const qreal dpr = devicePixelRatioF();
    // Painted afresh only when the level or the colour changed (or the
    // screen's pixel density did); otherwise the picture is shown again.
    if (_cache.isNull() || !qFuzzyCompare(_cache.devicePixelRatio(), dpr)) render(dpr);
    const QSizeF box = boxSize();
    // Centres the box on whole pixels, then steps back by the shadow's reach, since the image
    // starts that far outside the box. In a widget of the hinted size plus the reach on each side,
    // this comes to (0, 0).
    const QPointF origin(std::floor((width() - box.width()) / 2) - kShadowReach,
                         std::floor((height() - box.height()) / 2) - kShadowReach);
    QPainter p(this);
    p.drawImage(origin, _cache);
}

// ---- the badge's text ---------------------------------------------------------------

// A one-line text with blurred shadows around it. Its widget is larger than
// the text by the shadows' reach on every side.
class CellSignalText : public QWidget {
public:
    CellSignalText(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    // Replaces everything drawn and drops the cached picture. Text size and reach may both change,
    // so the caller has to set the widget's geometry again afterwards.
    void set(const QString &text, const QColor &colour, std::vector<TextShadow> shadows) {
        _text = text;
        _colour = colour;
        _shadows = std::move(shadows);
        _font = AppTheme::font(kFontPixels, QFont::DemiBold);
        _cache = QImage();
        qreal sigma = 0;
        for (const TextShadow &s : _shadows) sigma = std::max(sigma, sigmaOfRadius(s.blurRadius));
        // Two sigmas of the widest shadow, rounded up: radius 3 gives sigma 2.23 and reach 5,
        // radius 6 gives sigma 3.96 and reach 8.
        _reach = int(std::ceil(2 * sigma));
        update();
    }
    const QString &text() const { return _text; }
    int reach() const { return _reach; }
    // The text's own box: one line, 1.1 times the font size high.
    QSize textSize() const {
        const QFontMetricsF fm(_font);
        return QSize(int(std::ceil(fm.horizontalAdvance(_text))), int(std::ceil(kFontPixels * 1.1)));
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const qreal dpr = devicePixelRatioF();
        if (_cache.isNull() || !qFuzzyCompare(_cache.devicePixelRatio(), dpr)) render(dpr);
        QPainter p(this);
        p.drawImage(QPointF(0, 0), _cache);
    }

private:
    static constexpr int kFontPixels = 12;

    void render(qreal dpr) {
        const QSize box = textSize();
        const QSizeF logical(box.width() + 2 * _reach, box.height() + 2 * _reach);
        const QFontMetricsF fm(_font);
        // The glyphs sit in the middle of the line box, as a line height
        // shorter than the font's own spreads the difference evenly.
        const QPointF baseline(_reach, _reach + (box.height() + fm.ascent() - fm.descent()) / 2);
        // The shadows are filled from the glyph outlines, while the text on top is drawn as normal
        // text from the same baseline, so the two line up.
        QPainterPath path;
        path.addText(baseline, _font, _text);

        QImage out = blankImage(logical, dpr);
        // Shadows are laid down in list order, a later one over an earlier one, and the text goes
        // over them all.
        for (const TextShadow &s : _shadows) {
            QImage shadow = blankImage(logical, dpr);
            {
                QPainter sp(&shadow);
                sp.setRenderHint(QPainter::Antialiasing);
                sp.fillPath(path, s.colour);
            }
            gaussianBlur(shadow, sigmaOfRadius(s.blurRadius) * dpr);
            QPainter p(&out);
            p.drawImage(QPointF(0, 0), shadow);
        }
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(_font);
        p.setPen(_colour);
        p.drawText(baseline, _text);
        _cache = out;
    }

    QString _text;
    QColor _colour;
    QFont _font;
    std::vector<TextShadow> _shadows;
    int _reach = 0;
    QImage _cache;
};

// ---- CellSignalBadge --------------------------------------------------------------

CellSignalBadge::CellSignalBadge(std::optional<int> csq, bool linkPoor, P2pBadge *p2pBadge, bool showValue,
                                 bool compact, QWidget *parent)
    : QWidget(parent), _csq(csq), _linkPoor(linkPoor), _showValue(showValue), _compact(compact), _p2p(p2pBadge) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The level has to be known before the icon is made and before rebuild() runs, as both read
    // it.
    _level = cellSignalLevel(_csq);
    _text = new CellSignalText(this);
    // Changing the parent hides a widget; rebuild() shows the P2P badge again if the badge is
    // compact.
    if (_p2p) _p2p->setParent(this);
    _icon = new CellSignalIcon(_level.value_or(0), 15, std::nullopt, this);
    // Later children are drawn over earlier ones: text, P2P badge, bars, as
    // the row reads.
    if (_p2p) _p2p->raise();
    _icon->raise();
    rebuild();
}

// A poor link counts only from level 3 up. At level 2 the badge keeps the level's own colour and
// label even when the link is poor.
bool CellSignalBadge::transferPoor() const { return _level && _linkPoor && *_level >= 3; }

QColor CellSignalBadge::colour() const {
    if (transferPoor()) return kTransferPoor;
    return QColor(cellSignalLevelColour(_level.value_or(0)));
}

// A value, when asked for and available, wins over the poor-link text, so a poor link then shows
// in the colour alone. No level means no text, and rebuild() hides the text widget.
std::optional<QString> CellSignalBadge::text() const {
    if (!_level) return std::nullopt;
    if (_showValue) {
        if (std::optional<QString> value = cellSignalValueText(_csq)) return value;
    }
    if (transferPoor()) return ::tr(u"传输不畅"_s);
    return cellSignalShortLabel(_csq);
}

// A good signal is drawn fainter than one that needs notice: level 4 gets 0.62, level 3 gets 0.82.
// Compact badges use 0.85 at every level.
qreal CellSignalBadge::contentOpacity() const {
    if (!_level) return 1;
    if (_compact) return 0.85;
    return transferPoor() || *_level < 4 ? 0.82 : 0.62;
}

QWidget *CellSignalBadge::textWidget() const { return _text->text().isEmpty() ? nullptr : _text; }

// The order matters: the text must be set before its reach is read, the margins before sizeHint()
// is used, and place() comes last because it depends on both.
void CellSignalBadge::rebuild() {
    const std::optional<QString> shown = text();
    std::vector<TextShadow> shadows;
    if (_compact) shadows = {{QColor(0, 0, 0, 230), 3}, {QColor(0, 0, 0, 153), 6}};
    else shadows = {{QColor(0, 0, 0, 179), 3}};
    _text->set(shown.value_or(QString()), colour(), shadows);
    _text->setVisible(shown.has_value());

    // A colour is passed only for a poor link; without one the icon takes the colour of its level.
    _icon->setLevel(_level.value_or(0), transferPoor() ? std::optional<QColor>(kTransferPoor) : std::nullopt);
    _icon->setVisible(_level.has_value());
    if (_p2p) _p2p->setVisible(_compact);

    // One opacity for the text and one for the bars: drawn apart, they look
    // the same as the whole row at that opacity, and the P2P badge between
    // them stays opaque.
    const qreal opacity = contentOpacity();
    // The effects are made once and belong to the widgets they are set on; later rebuilds only
    // change their opacity.
    if (!_textOpacity) {
        _textOpacity = new QGraphicsOpacityEffect(_text);
        _text->setGraphicsEffect(_textOpacity);
        _iconOpacity = new QGraphicsOpacityEffect(_icon);
        _icon->setGraphicsEffect(_iconOpacity);
    }
    _textOpacity->setOpacity(opacity);
    _iconOpacity->setOpacity(opacity);

    // The margin has to hold the widest overhang among the visible parts, or the badge's edge
    // would cut off their shadows.
    const int reach = std::max(_level ? CellSignalIcon::kShadowReach : 0, shown ? _text->reach() : 0);
    setContentsMargins(reach, reach, reach, reach);
    updateGeometry();
    // With no layout in the parent, nothing else would apply the new hint, so the badge resizes
    // itself. If the size stays the same no resize event follows, hence the direct call to
    // place().
    if (!parentWidget() || !parentWidget()->layout()) resize(sizeHint());
    place();
}

namespace {

// Positions of the parts relative to the content's top left corner, before margins. Rectangles of
// parts that are not laid out stay empty.
struct BadgeLayout {
    QRect text;  // empty when there is none
    QRect p2p;
    QRect icon;
    QSize content;
};

// Without a level only a compact badge's P2P part is laid out; failing that, the content stays
// empty and sizeHint() becomes 0 by 0.
BadgeLayout layoutBadge(bool compact, bool hasText, QSize textSize, const P2pBadge *p2p, bool hasLevel,
                               QSize iconSize) {
    BadgeLayout out;
    if (!hasLevel) {
        if (compact && p2p) {
            out.p2p = QRect(QPoint(0, 0), p2p->sizeHint());
            out.content = out.p2p.size();
        }
        return out;
    }
    // Bars on top and text 3 pixels below, both aligned right. Bars of 22 by 15 with a text of 30
    // by 14 give width 30, bars at x = 8, text at y = 18 and a height of 32.
    if (!compact) {
        const int width = std::max(iconSize.width(), hasText ? textSize.width() : 0);
        out.icon = QRect(QPoint(width - iconSize.width(), 0), iconSize);
        int height = iconSize.height();
        if (hasText) {
            out.text = QRect(QPoint(width - textSize.width(), height + 3), textSize);
            height += 3 + textSize.height();
        }
        out.content = QSize(width, height);
        return out;
    }
    // One row, each part centred on the tallest. Text 30 by 14, P2P 20 by 16 and bars 22 by 15
    // give a height of 16, with the P2P part at x = 36, the bars at x = 60 and a width of 82.
    int rowHeight = iconSize.height();
    if (hasText) rowHeight = std::max(rowHeight, textSize.height());
    if (p2p) rowHeight = std::max(rowHeight, p2p->sizeHint().height());
    int x = 0;
    if (hasText) {
        out.text = QRect(QPoint(x, (rowHeight - textSize.height()) / 2), textSize);
        x += textSize.width() + 6;
    }
    if (p2p) {
        const QSize size = p2p->sizeHint();
        out.p2p = QRect(QPoint(x, (rowHeight - size.height()) / 2), size);
        x += size.width() + 4;
    }
    out.icon = QRect(QPoint(x, (rowHeight - iconSize.height()) / 2), iconSize);
    x += iconSize.width();
    out.content = QSize(x, rowHeight);
    return out;
}

}  // namespace

QSize CellSignalBadge::sizeHint() const {
    const bool hasText = !_text->text().isEmpty();
    const BadgeLayout l = layoutBadge(_compact, hasText, _text->textSize(), _p2p, _level.has_value(), _icon->sizeHint());
    // Returning before the margins are added lets an empty badge take no space at all.
    if (l.content.isEmpty()) return QSize(0, 0);
    const QMargins m = contentsMargins();
    return l.content.grownBy(m);
}

QRect CellSignalBadge::contentRect() const {
    const bool hasText = !_text->text().isEmpty();
    const BadgeLayout l = layoutBadge(_compact, hasText, _text->textSize(), _p2p, _level.has_value(), _icon->sizeHint());
    const QMargins m = contentsMargins();
    return QRect(QPoint(m.left(), m.top()), l.content);
}

void CellSignalBadge::place() {
    const bool hasText = !_text->text().isEmpty();
    const BadgeLayout l = layoutBadge(_compact, hasText, _text->textSize(), _p2p, _level.has_value(), _icon->sizeHint());
    const QPoint origin(contentsMargins().left(), contentsMargins().top());
    // Both child widgets are grown by their own shadow reach, so they extend into the margins and
    // may overlap a neighbour, while the boxes inside them land exactly where layoutBadge() put
    // them.
    if (hasText) {
        const int r = _text->reach();
        _text->setGeometry(l.text.translated(origin).adjusted(-r, -r, r, r));
    }
    if (_p2p && !l.p2p.isEmpty()) _p2p->setGeometry(l.p2p.translated(origin));
    if (_level) {
        const int r = CellSignalIcon::kShadowReach;
        _icon->setGeometry(l.icon.translated(origin).adjusted(-r, -r, r, r));
    }
}

void CellSignalBadge::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

void CellSignalBadge::changeEvent(QEvent *event) {
    // The label is translated and may change its width, so the whole badge is rebuilt, not just
    // repainted.
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}
