#pragma once

#include <QFont>
#include <QWidget>

class QVariantAnimation;

// One line of text that, when wider than its room, scrolls left after a pause
// until its second copy stands where the first began, and again.
class MarqueeText : public QWidget {
    Q_OBJECT
public:
    MarqueeText(QString text, QFont font, QColor color, qreal gap = 48, qreal velocity = 32, int pauseMs = 2000,
                QWidget *parent = nullptr);
    void setText(QString text);
    const QString &text() const { return _text; }

    // The scroll distance in use; 0 while the text fits.
    qreal cycle() const { return _cycle; }
    // Whether the scroll animation runs.
    bool scrolling() const;
    // How many times the animation was (re)started.
    int restarts() const { return _restarts; }

    // Duration of one cycle of `cycle` pixels: the pause and the scroll.
    static int cycleDurationMs(qreal cycle, qreal velocity = 32, int pauseMs = 2000);
    // Offset `tMs` into a cycle.
    static qreal offsetAt(qreal cycle, qint64 tMs, qreal velocity = 32, int pauseMs = 2000);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _setCycle(qreal cycle);
    QString _text;
    QFont _font;
    QColor _color;
    qreal _gap;
    qreal _velocity;
    int _pauseMs;
    qreal _cycle = 0;
    int _restarts = 0;
    QVariantAnimation *_c = nullptr;
};
