#pragma once

// Checks that what a screen draws as separate labels and pills stays apart:
// no two rectangles intersect, and on the car stage no label covers a dot,
// its own or another pin's. Widgets only: include it from WIDGETS suites.

#include "screens/player/tesla_car_stage.h"

#include <gtest/gtest.h>

#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

using NamedBox = std::pair<QString, QRectF>;

inline std::string boxText(const NamedBox &box) {
    const QRectF &r = box.second;
    return QStringLiteral("\"%1\" [%2..%3 x %4..%5]")
        .arg(box.first)
        .arg(r.left(), 0, 'f', 1)
        .arg(r.right(), 0, 'f', 1)
        .arg(r.top(), 0, 'f', 1)
        .arg(r.bottom(), 0, 'f', 1)
        .toStdString();
}

// No two of the boxes share any area (touching edges is fine).
inline void expectBoxesApart(const QList<NamedBox> &boxes, const QString &where) {
    for (qsizetype i = 0; i < boxes.size(); ++i)
        for (qsizetype j = i + 1; j < boxes.size(); ++j)
            EXPECT_FALSE(boxes[i].second.intersects(boxes[j].second))
                << where.toStdString() << ": " << boxText(boxes[i]) << " overlaps " << boxText(boxes[j]);
}

// The stage's pins as it lays them out at its present size: labels apart
// from each other and from every dot. A dot reaches as far as its disc plus
// half its ring: 6 + 1.5 / 2, the selected one 7 + 1.8 / 2. Returns the pins
// it checked.
inline QList<StagePin> expectStagePinsApart(const TeslaCarStage &stage, const QString &where) {
    const std::optional<StageGeom> g = stage.geometry();
    EXPECT_TRUE(g.has_value()) << where.toStdString() << ": the stage draws nothing";
    if (!g) return {};
    const QList<StagePin> pins = stage.buildPins(*g);
    QList<NamedBox> labels;
    for (const StagePin &pin : pins) labels.append({pin.text, pin.label});
    const QString at = QStringLiteral("%1, stage %2x%3").arg(where).arg(g->size.width()).arg(g->size.height());
    expectBoxesApart(labels, at);
    for (const StagePin &pin : pins) {
        const QRectF stageBox(QPointF(0, 0), g->size);
        EXPECT_TRUE(stageBox.contains(pin.label)) << at.toStdString() << ": " << boxText({pin.text, pin.label})
                                                  << " leaves the stage";
        for (const StagePin &dot : pins) {
            const double reach = dot.selected ? 7 + 1.8 / 2 : 6 + 1.5 / 2;
            const double x = std::clamp(dot.anchor.x(), pin.label.left(), pin.label.right());
            const double y = std::clamp(dot.anchor.y(), pin.label.top(), pin.label.bottom());
            EXPECT_GE(std::hypot(x - dot.anchor.x(), y - dot.anchor.y()), reach)
                << at.toStdString() << ": " << boxText({pin.text, pin.label}) << " covers the dot of \""
                << dot.text.toStdString() << "\" at (" << dot.anchor.x() << ", " << dot.anchor.y() << ")";
        }
    }
    return pins;
}

// The visible children of `card` that lie over `under` (the picture), as
// rectangles in the card; a child that only groups others (no look of its
// own) counts as its visible children.
inline QList<NamedBox> overlayBoxes(QWidget &card, const QWidget *under, const QList<const QWidget *> &groups = {}) {
    QList<NamedBox> boxes;
    for (QWidget *child : card.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child == under || !child->isVisibleTo(&card)) continue;
        if (!groups.contains(child)) {
            boxes.append({child->objectName(), QRectF(child->geometry())});
            continue;
        }
        for (QWidget *part : child->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (part->isVisibleTo(&card))
                boxes.append({part->objectName(), QRectF(part->geometry().translated(child->pos()))});
    }
    return boxes;
}
