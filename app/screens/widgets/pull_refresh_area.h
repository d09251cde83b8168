#pragma once

// A vertically scrolling area that refreshes when pulled down past its top:
// a press at the top dragged down and let go past the trigger (the list
// resists: half the pointer's travel), a wheel gesture that starts at the
// top and keeps pulling, or F5 while the window has the focus. The content
// is at least as high as the view, so an empty or short list can still be
// pulled. A turning indicator shows at the top while the action runs; a
// second pull meanwhile does nothing.

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class BusySpinner;
class QMouseEvent;
class QScrollArea;
class QWheelEvent;

class PullRefreshArea : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPullTriggerPx = 64;
    using Action = std::function<QCoro::Task<>()>;

    explicit PullRefreshArea(Action action, QWidget *parent = nullptr);
    ~PullRefreshArea() override;

    // Takes over `content` (the previous one is deleted).
    void setContent(QWidget *content);
    QWidget *content() const;
    QScrollArea *scrollArea() const { return _scroll; }
    bool refreshing() const { return _refreshing; }
    // Runs the action as a pull would.
    void pullRefresh();
    // How far the indicator is pulled down now (0 when it is not).
    qreal pullDistance() const { return _pull; }

signals:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool _onWheel(QWheelEvent *event);
    bool _onDrag(QMouseEvent *event);
    void _endDrag();
    void _showPull(qreal distance);
    void _placeIndicator();
    void _endRefresh();
    static QCoro::Task<> _run(QPointer<PullRefreshArea> self, Action action);

    Action _action;
    QScrollArea *_scroll = nullptr;
    BusySpinner *_indicator = nullptr;
    QTimer _wheelIdle;
    bool _wheelFromTop = false;
    qreal _pull = 0;
    bool _refreshing = false;
    // A left press at the top, until its release: where it was, and
    // whether it has moved far enough to be a pull rather than a tap.
    std::optional<QPointF> _dragFrom;
    bool _dragging = false;
};
