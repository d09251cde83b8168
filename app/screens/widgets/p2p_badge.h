#pragma once

#include <QWidget>

// A small rounded badge with a short text over the video: "P" on green, "W"
// on blue, anything else on orange; square for one letter, 1.7 times as wide
// for more.
class P2pBadge : public QWidget {
    Q_OBJECT
public:
    P2pBadge(QString text, int size, QWidget *parent = nullptr);
    const QString &text() const { return _text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    int _size;
};
