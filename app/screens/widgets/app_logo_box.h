#pragma once

#include <QImage>
#include <QWidget>

// The app logo as a square with rounded corners (radius 0.24 × size), used by
// the about screen (88) and the agreement screen (64).
class AppLogoBox : public QWidget {
    Q_OBJECT
public:
    explicit AppLogoBox(qreal size, QWidget *parent = nullptr);

    qreal logoSize() const { return _size; }
    QSize sizeHint() const override;

    // The logo picture: the image "assets/images/app_logo.png" when the build
    // ships one as a resource, else the painted mark, at `pixels` square.
    static QImage logoImage(int pixels);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal _size;
};
