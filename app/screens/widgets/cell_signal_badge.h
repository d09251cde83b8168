#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <optional>

class CellSignalText;
class P2pBadge;
class QGraphicsOpacityEffect;

// Five signal bars with a shadow each, a red cross at level 0.
//
// The bars fill a fixed box (1.45 times as wide as `size`, `size` high). The
// widget may be given more room than the box: the box is then centred and
// the shadows, which reach past the box, are drawn in that room instead of
// being cut off.
class CellSignalIcon : public QWidget {
    Q_OBJECT
public:
    CellSignalIcon(int level, qreal size = 15, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);
    void setLevel(int level, std::optional<QColor> color = std::nullopt);
    int level() const { return _level; }
    // The colour of the lit bars.
    QColor litColour() const;
    QSize sizeHint() const override;

    // The box the bars stand in, in logical pixels.
    QSizeF boxSize() const;
    // How far the shadows reach past the box.
    static constexpr int kShadowReach = 4;
    // How many times the bars were painted afresh (not merely shown again).
    int renderCount() const { return _renders; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void render(qreal dpr);
    int _level;
    qreal _size;
    std::optional<QColor> _color;
    QImage _cache;  // the box and the shadows' reach around it
    int _renders = 0;
};

// The device's mobile signal over the video: bars and a short text, or, in
// the compact layout, one row that may carry a P2P badge. Takes over
// `p2pBadge`.
//
// The text and the bars carry dark shadows for legibility over video; the
// badge keeps room for them around its content (its contents margins), so a
// caller that aligns the content itself subtracts those.
class CellSignalBadge : public QWidget {
    Q_OBJECT
public:
    CellSignalBadge(std::optional<int> csq, bool linkPoor, P2pBadge *p2pBadge = nullptr, bool showValue = false,
                    bool compact = false, QWidget *parent = nullptr);
    // The text shown, when there is one.
    std::optional<QString> text() const;
    // The colour of the text and, when transfer-poor, of the bars.
    QColor colour() const;
    qreal contentOpacity() const;
    CellSignalIcon *icon() const { return _icon; }

    // The level of the CSQ; none when it tells nothing (then the badge shows
    // nothing, or only the P2P badge in the compact layout).
    std::optional<int> level() const { return _level; }
    // A link judged poor while the signal itself is fair or better.
    bool transferPoor() const;
    P2pBadge *p2pBadge() const { return _p2p; }
    // The shown text's widget; null when the badge has no text.
    QWidget *textWidget() const;
    // Where the content lies inside the badge (without the shadows' room).
    QRect contentRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void place();
    std::optional<int> _csq;
    bool _linkPoor;
    bool _showValue;
    bool _compact;
    std::optional<int> _level;
    CellSignalIcon *_icon = nullptr;
    P2pBadge *_p2p = nullptr;
    CellSignalText *_text = nullptr;
    QGraphicsOpacityEffect *_iconOpacity = nullptr;
    QGraphicsOpacityEffect *_textOpacity = nullptr;
};
