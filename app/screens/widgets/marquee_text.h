#pragma once

#include <QFont>
#include <QWidget>

class QVariantAnimation;

// One line of text that, when wider than its room, scrolls left after a pause
// until its second copy stands where the first began, and again.
//
// The animation runs only while the part is shown; it never runs backwards.
class MarqueeText : public QWidget {
    Q_OBJECT
public:
    MarqueeText(QString text, QFont font, QColor color, qreal gap = 48, qreal velocity = 32, int pauseMs = 2000,
                QWidget *parent = nullptr);
    void setText(QString text);
    const QString &text() const { return _text; }
    // A new text style (cards set theirs again when the language changes the
    // font families).
    void setTextStyle(QFont font, QColor color);
    const QFont &textFont() const { return _font; }

    // The scroll distance in use; 0 while the text fits.
    qreal cycle() const { return _cycle; }
    // Whether the scroll animation runs.
    bool scrolling() const;
    // How many times the animation was (re)started.
    int restarts() const { return _restarts; }
    // The text's width on one line.
    qreal textWidth() const;
    // How far the text is moved left now.
    qreal offset() const;
    // How far into the current cycle the animation is, in ms.
    int elapsedInCycleMs() const;

    // Duration of one cycle of `cycle` pixels: the pause and the scroll.
    static int cycleDurationMs(qreal cycle, qreal velocity = 32, int pauseMs = 2000);
    // Offset `tMs` into a cycle.
    static qreal offsetAt(qreal cycle, qint64 tMs, qreal velocity = 32, int pauseMs = 2000);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void measure();
    void _setCycle(qreal cycle);
    void applyCycle();
    QString _text;
    QFont _font;
    QColor _color;
    qreal _gap;
    qreal _velocity;
    int _pauseMs;
    qreal _cycle = 0;
    int _restarts = 0;
    bool _applyPending = false;
    QVariantAnimation *_c = nullptr;
};
