/*
 * Builds the badge widget and keeps the speed text that speedText() hands back.
 */
#include "screens/throttle_badge.h"

ThrottleBadge::ThrottleBadge(QString speedText, QWidget *parent) : QWidget(parent), _speedText(std::move(speedText)) {}
QString ThrottleBadge::explain(const QString &) { return QString(); }
void ThrottleBadge::mouseReleaseEvent(QMouseEvent *) {}
void ThrottleBadge::_showExplain() {}
