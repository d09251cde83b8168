/*
 * Keeps the settings of the signal icon and of the badge around it. The badge takes over the P2P
 * badge, when one is given, by becoming its parent.
 */
#include "screens/cell_signal_badge.h"

#include "screens/p2p_badge.h"

CellSignalIcon::CellSignalIcon(int level, qreal size, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), _level(level), _size(size), _color(color) {}
// Replaces both values: a call with a level alone drops an earlier colour, and litColour() is
// white again.
void CellSignalIcon::setLevel(int level, std::optional<QColor> color) {
    _level = level;
    _color = color;
}
QColor CellSignalIcon::litColour() const { return _color.value_or(Qt::white); }
QSize CellSignalIcon::sizeHint() const { return QSize(22, 15); }
void CellSignalIcon::paintEvent(QPaintEvent *) {}

CellSignalBadge::CellSignalBadge(std::optional<int> csq, bool linkPoor, P2pBadge *p2pBadge, bool showValue,
                                 bool compact, QWidget *parent)
    : QWidget(parent), _csq(csq), _linkPoor(linkPoor), _showValue(showValue), _compact(compact), _p2p(p2pBadge) {
    if (_p2p) _p2p->setParent(this);
}
std::optional<QString> CellSignalBadge::text() const { return std::nullopt; }
QColor CellSignalBadge::colour() const { return Qt::white; }
qreal CellSignalBadge::contentOpacity() const { return 1; }
