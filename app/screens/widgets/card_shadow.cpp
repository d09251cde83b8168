#include "screens/widgets/card_shadow.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <qdrawutil.h>

#include <algorithm>
#include <vector>

namespace {

// One pass of a box blur along rows (or, transposed, columns) of an alpha
// mask. Three passes of boxes a fifth of the blur radius wide come within a
// few levels of Qt's own shadow blur: dark close to the card, fading fast.
void boxBlur(std::vector<int> &alpha, int width, int height, int half, bool alongRows) {
    const int lines = alongRows ? height : width;
    const int length = alongRows ? width : height;
    const int step = alongRows ? 1 : width;
    const int window = 2 * half + 1;
    std::vector<int> line(length);
    for (int l = 0; l < lines; ++l) {
        const int base = alongRows ? l * width : l;
        for (int i = 0; i < length; ++i) line[i] = alpha[base + i * step];
        int sum = 0;
        for (int i = -half; i <= half; ++i) sum += (i >= 0 && i < length) ? line[i] : 0;
        for (int i = 0; i < length; ++i) {
            alpha[base + i * step] = sum / window;
            const int out = i - half;
            const int in = i + half + 1;
            if (out >= 0) sum -= line[out];
            if (in < length) sum += line[in];
        }
    }
}

// The shadow of a square card with the given corners, blurred, with `margin`
// of fade around it.
QPixmap shadowTile(const CardShadow::Look &look, int margin) {
    const int card = 2 * look.cornerRadius + 2;
    const int side = card + 2 * margin;
    QImage mask(side, side, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(margin, margin, card, card), look.cornerRadius, look.cornerRadius);
    }
    std::vector<int> alpha(std::size_t(side) * side);
    for (int y = 0; y < side; ++y) {
        const uchar *row = mask.constScanLine(y);
        for (int x = 0; x < side; ++x) alpha[std::size_t(y) * side + x] = row[x];
    }
    const int half = std::max(1, look.blurRadius / 5);
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(alpha, side, side, half, true);
        boxBlur(alpha, side, side, half, false);
    }
    QImage tile(side, side, QImage::Format_ARGB32_Premultiplied);
    const QColor c = look.colour;
    for (int y = 0; y < side; ++y) {
        auto *row = reinterpret_cast<QRgb *>(tile.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const int a = c.alpha() * alpha[std::size_t(y) * side + x] / 255;
            row[x] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), a));
        }
    }
    return QPixmap::fromImage(tile);
}

int marginOf(const CardShadow::Look &look) { return look.blurRadius; }

}  // namespace

CardShadow *CardShadow::attach(QWidget *card, const Look &look) { return new CardShadow(card, look); }

CardShadow::CardShadow(QWidget *card, const Look &look)
    : QObject(card), _card(card), _look(look), _tile(shadowTile(look, marginOf(look))) {
    card->installEventFilter(this);
    if (card->parentWidget()) card->parentWidget()->installEventFilter(this);
}

QRect CardShadow::shadowRect() const {
    const int m = marginOf(_look);
    return _card->geometry().adjusted(-m, -m, m, m).translated(0, _look.offsetY);
}

bool CardShadow::eventFilter(QObject *watched, QEvent *event) {
    QWidget *parent = _card->parentWidget();
    if (watched == _card) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            if (parent) {
                parent->update(_painted);
                parent->update(shadowRect());
            }
            break;
        default:
            break;
        }
        return false;
    }
    if (watched == parent && event->type() == QEvent::Paint) {
        // The parent draws itself first (a dialog's scrim, say); the shadow
        // lies on that, and the card and its siblings come after.
        static_cast<QObject *>(parent)->event(event);
        paintUnder();
        return true;
    }
    return false;
}

void CardShadow::paintUnder() {
    _painted = QRect();
    if (!_card->isVisibleTo(_card->parentWidget())) return;
    const int m = marginOf(_look);
    // The corners of the tile hold the card's corners and the fade around
    // them; the two pixels between them stretch along the edges.
    const int inset = m + _look.cornerRadius;
    QPainter p(_card->parentWidget());
    _painted = shadowRect();
    qDrawBorderPixmap(&p, _painted, QMargins(inset, inset, inset, inset), _tile);
}
