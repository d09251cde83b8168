#include "screens/widgets/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>

namespace {

// A widget whose value the wheel changes. Scroll bars are left alone: they
// are how a page scrolls.
bool valueWidget(const QObject *object) {
    if (!object->isWidgetType()) return false;
    if (qobject_cast<const QComboBox *>(object) || qobject_cast<const QAbstractSpinBox *>(object)) return true;
    return qobject_cast<const QAbstractSlider *>(object) && !qobject_cast<const QScrollBar *>(object);
}

// Whether `widget` lies in a scroll area of its own window (a dialog opened
// from a scrolling page is not part of that page).
bool insideScrollArea(const QWidget *widget) {
    if (widget->isWindow()) return false;
    for (const QWidget *p = widget->parentWidget(); p; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea *>(p)) return true;
        if (p->isWindow()) break;
    }
    return false;
}

class Filter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Polish && type != QEvent::Wheel) || !valueWidget(watched)) return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (type == QEvent::Polish) {
            // Qt gives the wheel's target the focus before the event when its
            // policy says so; it would then take every wheel step that follows.
            if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (widget->hasFocus() || !insideScrollArea(widget)) return false;
        // Ignored and handled: the application hands the wheel on to the
        // parents, up to the scroll area, and the widget's own handler never
        // sees it.
        event->ignore();
        return true;
    }
};

}  // namespace

void WheelGuard::install() {
    static Filter *installed = nullptr;
    if (installed || !qApp) return;
    installed = new Filter(qApp);
    qApp->installEventFilter(installed);
}
