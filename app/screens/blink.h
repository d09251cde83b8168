#pragma once

#include <QWidget>

class QGraphicsOpacityEffect;
class QVariantAnimation;

// Fades its child between full opacity and `minOpacity`, forward and back
// without end, one way taking `periodMs`. Takes over the child.
class Blink : public QWidget {
    Q_OBJECT
public:
    Blink(QWidget *child, qreal minOpacity = 0.15, int periodMs = 600, QWidget *parent = nullptr);
    QWidget *child() const { return _child; }
    qreal minOpacity() const { return _minOpacity; }
    int periodMs() const { return _periodMs; }
    // The opacity the child is drawn with now.
    qreal opacity() const;

private:
    QWidget *_child;
    qreal _minOpacity;
    int _periodMs;
    QGraphicsOpacityEffect *_effect = nullptr;
    QVariantAnimation *_c = nullptr;
};
