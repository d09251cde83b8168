#pragma once

#include "models/device_item.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

class HomePageState;
class QVariantAnimation;
class QVBoxLayout;

// The line icons of the Devices section, drawn rather than shipped so they
// stay sharp at any pixel ratio.
enum class DeviceIcon { router, settings, chevron, shield, info, warning, error, plus, arrowUp, arrowDown, devices };
QPixmap deviceIcon(DeviceIcon kind, const QColor &colour, int side, qreal pixelRatio = 2.0);

// The blue of the Devices section: title bar, add button, current name and
// the Sentry line.
QColor devicesBlue();

// One line of text cut with an ellipsis when its room is too narrow; text()
// of the label is what shows, fullText() the whole.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return _full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _elide();
    QString _full;
};

// An arc that turns for as long as the widget is shown; with a progress set
// instead, it stands still and shows that share of the circle.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(int side, QColor colour, QWidget *parent = nullptr);
    // 0..1 of the circle, standing still; none turns.
    void setProgress(std::optional<qreal> progress);
    bool turning() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor _colour;
    std::optional<qreal> _progress;
    qreal _angle = 0;
    QVariantAnimation *_turn = nullptr;
};

// A flat button that paints an icon, its text and an optional chevron.
class DeviceTextButton : public QAbstractButton {
    Q_OBJECT
public:
    DeviceTextButton(DeviceIcon icon, QColor colour, bool chevron, int textPx, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    DeviceIcon _icon;
    QColor _colour;
    bool _chevron;
    int _textPx;
    bool _hover = false;
};

// The facts of a card (vehicle · number · firmware · storage, then an
// optional second line), small and grey. The first line's parts are kept
// whole: lines break only between them, so a version never parts from its
// label; a part wider than the whole row is the only one broken inside. The
// second line is a sentence and wraps as one.
class DeviceFactsText : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kLineHeight = 1.35;
    explicit DeviceFactsText(QColor colour, QWidget *parent = nullptr);
    // The text as the home screen gives it: parts joined by " · ", a line
    // break before the second line.
    void setFacts(const QString &facts);
    const QString &facts() const { return _facts; }
    // The lines as they show at `width` (default: the current width).
    QStringList linesFor(int width) const;
    QStringList shownLines() const { return linesFor(contentsRect().width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int _lineHeight() const;
    QColor _colour;
    QString _facts;
};

// One device card of the Devices section. It shows a DeviceItem as the home
// screen's state describes it and is reused for the same card id across
// rebuilds; its contents are made anew only when what it shows changed, so
// scrolling lines keep running between rebuilds. Taps, long presses and drags
// on the card are the section's to interpret.
class DeviceCard : public QWidget {
    Q_OBJECT
public:
    // Room around the frame for its shadow.
    static constexpr int kShadow = 3;
    static constexpr int kRadius = 12;

    DeviceCard(HomePageState &state, const QString &cardId, QWidget *parent = nullptr);

    // Shows `card` as it is now; `force` makes the contents anew even when
    // nothing they show changed (a language change).
    void showCard(const DeviceItem &card, bool force = false);
    const QString &cardId() const { return _cardId; }
    const DeviceItem &card() const { return _card; }
    bool isCurrent() const { return _current; }
    QAbstractButton *settingsButton() const { return _settings; }
    // The alert slot between the state row and the facts: one row, or a
    // column ("cardAlerts") of rows, as the card's state asks.
    QWidget *alertSlot() const { return _alertSlot; }
    DeviceFactsText *factsText() const { return _facts; }
    // How often the contents were made, for tests of reuse.
    int builds() const { return _builds; }
    // The frame without the shadow's room, in the card's coordinates.
    QRect frameRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _signature(const DeviceItem &card, bool current) const;
    void _build();
    QWidget *_buildHeader();
    QWidget *_buildBody();
    QWidget *_stateRow(const QString &stateText);
    QWidget *_offlineHintSlot(bool offline);
    QWidget *_onlineAlertSlot();
    QWidget *_storageAlertSlot();
    QWidget *_sentryHintSlot(bool offline);
    QWidget *_sentryLine(const QString &text);
    QWidget *_noticeLine(const QString &text, const QString &level);
    QWidget *_currentDeviceTag();
    QWidget *_deviceSpecificInfoText();

    HomePageState &_state;
    QString _cardId;
    DeviceItem _card;
    bool _current = false;
    QString _shown;  // signature of what the contents show
    int _builds = 0;
    QVBoxLayout *_layout = nullptr;
    QWidget *_content = nullptr;
    QAbstractButton *_settings = nullptr;
    QWidget *_alertSlot = nullptr;
    DeviceFactsText *_facts = nullptr;
};

// The card as drawn while it is dragged: a picture of the card with a
// pulsing orange border and glow, and arrows on the edges it can still move
// past. It ignores pointer input; the section moves it.
class LiftedDeviceCard : public QWidget {
    Q_OBJECT
public:
    // Room around the card for the glow and the arrow circles.
    static constexpr int kMargin = 18;
    static constexpr int kBlinkMs = 520;

    LiftedDeviceCard(const QPixmap &card, bool showUp, bool showDown, QWidget *parent = nullptr);
    bool showUp() const { return _showUp; }
    bool showDown() const { return _showDown; }
    // The pulse value v, 0..1.
    qreal blink() const;
    // Where the picture of the card starts inside this widget.
    QPoint cardOffset() const { return {kMargin, kMargin}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap _card;
    bool _showUp;
    bool _showDown;
    QVariantAnimation *_blink = nullptr;
};
