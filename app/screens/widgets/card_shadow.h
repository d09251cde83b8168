#pragma once

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QRect>

class QWidget;

// A soft shadow under a card with rounded corners, painted by the card's
// parent before the card from one small blurred picture cut in nine. A
// QGraphicsDropShadowEffect would draw the card and all it holds into a
// picture of its own and blur the whole of it on every repaint: that blur
// alone held up the first frame of the start-up by milliseconds.
class CardShadow final : public QObject {
public:
    struct Look {
        int cornerRadius;  // the card's own corners
        int blurRadius;    // how far the shadow fades out beyond the card
        int offsetY;       // moved down, as if lit from above
        QColor colour;
    };

    // The shadow follows the card as it moves, resizes, hides and shows, and
    // goes with it. The card needs a parent.
    static CardShadow *attach(QWidget *card, const Look &look);

    // The area the shadow covers in the parent's coordinates.
    QRect shadowRect() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    CardShadow(QWidget *card, const Look &look);
    void paintUnder();

    QWidget *_card;
    Look _look;
    QPixmap _tile;  // a shadow of a square card, its corners and edges cut from it
    QRect _painted;
};
