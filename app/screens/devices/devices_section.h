#pragma once

#include "models/app_settings_store.h"

#include <QHash>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class BusySpinner;
class DeviceCard;
class ElidedLabel;
class HomePageState;
class LiftedDeviceCard;
class QLabel;
class QPushButton;
class QScrollArea;
class QScrollBar;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QWheelEvent;
class QMouseEvent;

// The Devices section of the home screen: header, count line and the device
// cards, rebuilt from the home screen's state whenever it changes.
//
// The list is pulled down past its top to refresh it (press and drag, or the
// wheel or touchpad scrolled up at the top; F5 too). A long press lifts a
// card, which then follows the pointer until it is dropped at its new place.
class DevicesSection : public QWidget {
    Q_OBJECT
public:
    // A press held this long on a card lifts it.
    static constexpr int kLongPressMs = 500;
    // A pull this far down starts the refresh.
    static constexpr int kPullTriggerPx = 64;

    explicit DevicesSection(HomePageState &state, QWidget *parent = nullptr);
    ~DevicesSection() override;
    // Shows what the state says now.
    void rebuild();
    // The column's needs and the narrowest side margins; a wider window
    // only widens the margins.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The pull's action: the home screen's refresh, the indicator turning
    // until it completes. Nothing while one is running.
    void pullRefresh();
    bool refreshing() const { return _refreshing; }

    // The card widgets in the order shown.
    QList<DeviceCard *> cardWidgets() const;
    DeviceCard *cardWidget(const QString &cardId) const { return _cards.value(cardId); }
    // The card being dragged, while one is.
    LiftedDeviceCard *liftedCard() const;
    QLabel *countLabel() const { return _count; }
    ElidedLabel *currentLabel() const { return _current; }
    // Which body shows: the waiting spinner, the card list or the empty state.
    enum class Body { waiting, cards, empty };
    Body body() const;
    QScrollArea *scrollArea() const { return _scroll; }
    // The list's scroll bar, in the margin beside it; shown only when the
    // list is taller than its room.
    QScrollBar *scrollBar() const { return _bar; }

signals:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Press {
        QString cardId;   // empty: the list's background
        QPoint global;    // where the press was
        QPoint inCard;    // the press in the card's coordinates
    };

    QWidget *_buildHeader();
    QWidget *_buildEmptyState();
    void _retranslate();
    void _syncCards();
    void _placeCards();
    void _placeBar();
    void _openHotspot();
    void _addDevice();

    // Gestures.
    bool _onPointer(QWidget *surface, QMouseEvent *event);
    bool _onWheel(QWheelEvent *event);
    bool _pressOnOwnControl(QWidget *surface, const QPoint &pos) const;
    void _panBy(int dy);
    void _endPan();
    void _showPull(qreal distance);
    void _placeIndicator();
    void _hideIndicator();
    void _lift();
    void _dragTo(const QPoint &global);
    void _drop();
    void _cancelDrag();
    void _endRefresh();
    static QCoro::Task<> _runPull(QPointer<DevicesSection> self, QPointer<HomePageState> state);

    HomePageState &_state;
    QWidget *_column = nullptr;
    QStackedWidget *_bodies = nullptr;
    QWidget *_waiting = nullptr;
    BusySpinner *_waitingSpinner = nullptr;
    QLabel *_waitingText = nullptr;
    QWidget *_listPage = nullptr;
    QScrollArea *_scroll = nullptr;
    QScrollBar *_bar = nullptr;
    QWidget *_listContent = nullptr;
    QVBoxLayout *_cardsBox = nullptr;
    QWidget *_cardsHolder = nullptr;
    QWidget *_empty = nullptr;
    BusySpinner *_indicator = nullptr;

    QLabel *_title = nullptr;
    QToolButton *_hotspot = nullptr;
    QPushButton *_add = nullptr;
    QLabel *_count = nullptr;
    ElidedLabel *_current = nullptr;
    QLabel *_emptyTitle = nullptr;
    QPushButton *_emptyAdd = nullptr;
    QPushButton *_emptyHotspot = nullptr;
    QLabel *_emptyHint = nullptr;

    QHash<QString, DeviceCard *> _cards;
    QStringList _order;  // card ids in the order shown
    bool _forceCards = false;
    std::optional<AppLanguage> _shownLanguage;

    std::optional<Press> _press;
    QTimer _longPress;
    bool _panning = false;
    int _panLastY = 0;
    qreal _pull = 0;
    bool _refreshing = false;
    QTimer _wheelIdle;
    bool _wheelFromTop = false;
    qreal _wheelPull = 0;

    // The drag: the card, its picture and where it was grabbed; the card
    // widget stays in the list, invisible, as the gap that moves.
    QPointer<LiftedDeviceCard> _lifted;
    QString _dragId;
    QPoint _grabOffset;
    int _dragFrom = -1;
    QPoint _pointerGlobal;
    Body _body = Body::cards;
};
