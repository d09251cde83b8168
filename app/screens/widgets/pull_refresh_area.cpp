#include "screens/widgets/pull_refresh_area.h"

#include "core/error_guard.h"
#include "screens/devices/device_card.h"
#include "screens/widgets/app_theme.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace Qt::Literals::StringLiterals;

namespace {
constexpr int kIndicatorSide = 28;
// Wheel steps further apart than this belong to separate gestures.
constexpr int kWheelGestureGapMs = 350;
}  // namespace

PullRefreshArea::PullRefreshArea(Action action, QWidget *parent) : QWidget(parent), _action(std::move(action)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(u"pullRefreshScroll"_s);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->viewport()->installEventFilter(this);
    layout->addWidget(_scroll);

    _indicator = new BusySpinner(kIndicatorSide, devicesBlue(), this);
    _indicator->setObjectName(u"pullIndicator"_s);
    _indicator->setAttribute(Qt::WA_TransparentForMouseEvents);
    _indicator->hide();

    _wheelIdle.setSingleShot(true);
    _wheelIdle.setInterval(kWheelGestureGapMs);
    connect(&_wheelIdle, &QTimer::timeout, this, [this] {
        if (!_refreshing) _showPull(0);
    });
    auto *f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    f5->setContext(Qt::WindowShortcut);
    connect(f5, &QShortcut::activated, this, [this] {
        if (isVisible()) pullRefresh();
    });
}

PullRefreshArea::~PullRefreshArea() {
    if (_dragFrom) qApp->removeEventFilter(this);
}

void PullRefreshArea::setContent(QWidget *content) {
    if (QWidget *old = _scroll->takeWidget()) old->deleteLater();
    content->setAutoFillBackground(false);
    _scroll->setWidget(content);
}

QWidget *PullRefreshArea::content() const { return _scroll->widget(); }

void PullRefreshArea::pullRefresh() {
    if (_refreshing || !_action) return;
    _refreshing = true;
    _pull = 0;
    _placeIndicator();
    emit refreshStarted();
    startDetached(_run(QPointer<PullRefreshArea>(this), _action));
}

QCoro::Task<> PullRefreshArea::_run(QPointer<PullRefreshArea> self, Action action) {
    try {
        QCoro::Task<> task = action();
        co_await task;
    } catch (...) {
        // The indicator must not turn for ever; the failure itself is
        // reported by the detached start.
        if (self) self->_endRefresh();
        throw;
    }
    if (self) self->_endRefresh();
}

void PullRefreshArea::_endRefresh() {
    if (!_refreshing) return;
    _refreshing = false;
    _showPull(0);
    emit refreshFinished();
}

void PullRefreshArea::_showPull(qreal distance) {
    _pull = distance;
    if (!_refreshing) _indicator->setProgress(std::min<qreal>(1.0, distance / kPullTriggerPx));
    _placeIndicator();
}

void PullRefreshArea::_placeIndicator() {
    const bool shown = _refreshing || _pull > 0;
    if (!shown) {
        _indicator->hide();
        return;
    }
    if (_refreshing) _indicator->setProgress(std::nullopt);
    const qreal travel = _refreshing ? kPullTriggerPx : std::min<qreal>(_pull, kPullTriggerPx * 1.25);
    _indicator->move((width() - kIndicatorSide) / 2, int(-kIndicatorSide + travel * 0.75));
    _indicator->show();
    _indicator->raise();
}

void PullRefreshArea::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _placeIndicator();
}

void PullRefreshArea::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // A release that happens elsewhere would never come: the pull ends here.
    if (_dragFrom) {
        _endDrag();
        if (!_refreshing) _showPull(0);
    }
}

bool PullRefreshArea::eventFilter(QObject *watched, QEvent *event) {
    // While a press from the top is held, every widget's moves and release
    // pass here first: the press may have landed on a card that reports
    // taps, and a pull must not end as a tap on it.
    if (_dragFrom && watched->isWidgetType() &&
        (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonRelease))
        return _onDrag(static_cast<QMouseEvent *>(event));
    if (watched != _scroll->viewport()) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::Wheel) return _onWheel(static_cast<QWheelEvent *>(event));
    if (event->type() == QEvent::MouseButtonPress) {
        // Reaches the viewport only when nothing under the pointer took it
        // (buttons keep their presses).
        const auto *press = static_cast<QMouseEvent *>(event);
        QScrollBar *bar = _scroll->verticalScrollBar();
        if (press->button() == Qt::LeftButton && press->modifiers() == Qt::NoModifier && !_refreshing &&
            !_dragFrom && bar->value() == bar->minimum()) {
            _dragFrom = press->globalPosition();
            _dragging = false;
            qApp->installEventFilter(this);
        }
    }
    return false;
}

bool PullRefreshArea::_onDrag(QMouseEvent *event) {
    const QPointF delta = event->globalPosition() - *_dragFrom;
    if (event->type() == QEvent::MouseButtonRelease) {
        if (event->button() != Qt::LeftButton) return false;
        const bool dragged = _dragging;
        const bool pulled = _pull >= kPullTriggerPx;
        _endDrag();
        if (!dragged) return false;  // a tap: it goes where it was meant
        if (pulled) pullRefresh();
        else _showPull(0);
        return true;
    }
    if (!(event->buttons() & Qt::LeftButton)) {
        // The release went somewhere this area never heard of.
        _endDrag();
        if (!_refreshing) _showPull(0);
        return false;
    }
    if (!_dragging) {
        if (delta.manhattanLength() < QApplication::startDragDistance()) return false;
        if (delta.y() <= 0 || _refreshing) {
            // Upwards or sideways first: not a pull.
            _endDrag();
            return false;
        }
        _dragging = true;
    }
    if (!_refreshing) _showPull(std::max<qreal>(0, delta.y() * 0.5));
    event->accept();
    return true;
}

void PullRefreshArea::_endDrag() {
    _dragFrom.reset();
    _dragging = false;
    qApp->removeEventFilter(this);
}

bool PullRefreshArea::_onWheel(QWheelEvent *event) {
    if (event->modifiers() != Qt::NoModifier) return false;
    QScrollBar *bar = _scroll->verticalScrollBar();
    const bool atTop = bar->value() == bar->minimum();
    if (!_wheelIdle.isActive() || event->phase() == Qt::ScrollBegin) {
        // Only a gesture that starts at the top pulls; one that merely
        // scrolls up to the top stops there.
        _wheelFromTop = atTop;
        _pull = 0;
    }
    _wheelIdle.start();
    if (event->phase() == Qt::ScrollMomentum) return _pull > 0;
    const int dy = event->pixelDelta().isNull() ? event->angleDelta().y() / 4 : event->pixelDelta().y();
    if (!_wheelFromTop || !atTop || _refreshing) return false;
    if (dy <= 0 && _pull <= 0) return false;
    const qreal pull = std::max<qreal>(0, _pull + dy);
    if (pull >= kPullTriggerPx) {
        _wheelFromTop = false;
        pullRefresh();
    } else {
        _showPull(pull);
    }
    event->accept();
    return true;
}
