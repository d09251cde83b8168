#pragma once

#include <QWidget>

class QGraphicsOpacityEffect;
class QVariantAnimation;

// Fades its child between full opacity and `minOpacity`, forward and back
// without end, one way taking `periodMs`. Takes over the child.
//
// The fading starts when the part is first shown and pauses while it is
// hidden; the child is laid out to fill the part, and the part is as large as
// the child wants to be.
class Blink : public QWidget {
    Q_OBJECT
public:
    Blink(QWidget *child, qreal minOpacity = 0.15, int periodMs = 600, QWidget *parent = nullptr);
    QWidget *child() const { return _child; }
    qreal minOpacity() const { return _minOpacity; }
    int periodMs() const { return _periodMs; }
    // The opacity the child is drawn with now.
    qreal opacity() const;
    // Whether the fading runs.
    bool running() const;

    // The opacity `tMs` after the fading started: down to `minOpacity` over
    // one period along an ease-in-out curve, back up over the next.
    static qreal opacityAt(qint64 tMs, qreal minOpacity = 0.15, int periodMs = 600);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void apply();
    QWidget *_child;
    qreal _minOpacity;
    int _periodMs;
    QGraphicsOpacityEffect *_effect = nullptr;
    QVariantAnimation *_c = nullptr;
};
