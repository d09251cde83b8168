#pragma once

// A vertically scrolling area that refreshes when pulled down past its top:
// on the desktop a wheel gesture that starts at the top and keeps pulling,
// or F5 while the window has the focus. The content is at least as high as
// the view, so an empty or short list can still be pulled. A turning
// indicator shows at the top while the action runs; a second pull meanwhile
// does nothing.

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class BusySpinner;
class QScrollArea;
class QWheelEvent;

class PullRefreshArea : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPullTriggerPx = 64;
    using Action = std::function<QCoro::Task<>()>;

    explicit PullRefreshArea(Action action, QWidget *parent = nullptr);

    // Takes over `content` (the previous one is deleted).
    void setContent(QWidget *content);
    QWidget *content() const;
    QScrollArea *scrollArea() const { return _scroll; }
    bool refreshing() const { return _refreshing; }
    // Runs the action as a pull would.
    void pullRefresh();

signals:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool _onWheel(QWheelEvent *event);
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
};
