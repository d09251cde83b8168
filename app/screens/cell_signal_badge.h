#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class P2pBadge;

// Five signal bars with a shadow each, a red cross at level 0.
class CellSignalIcon : public QWidget {
    Q_OBJECT
public:
    CellSignalIcon(int level, qreal size = 15, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);
    void setLevel(int level, std::optional<QColor> color = std::nullopt);
    int level() const { return _level; }
    // The colour of the lit bars.
    QColor litColour() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _level;
    qreal _size;
    std::optional<QColor> _color;
};

// The device's mobile signal over the video: bars and a short text, or, in
// the compact layout, one row that may carry a P2P badge. Takes over
// `p2pBadge`.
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

private:
    std::optional<int> _csq;
    bool _linkPoor;
    bool _showValue;
    bool _compact;
    CellSignalIcon *_icon = nullptr;
    P2pBadge *_p2p = nullptr;
};
