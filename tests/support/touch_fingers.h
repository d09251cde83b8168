#pragma once

// Fingers on a touch screen, for the screens that take touches. Widgets only:
// include it from WIDGETS suites.

#include <QPointingDevice>
#include <QTest>
#include <QWidget>

#include <set>

// The process's one touch screen (Qt keeps every device it was told of).
inline QPointingDevice *testTouchScreen() {
    static QPointingDevice *const device = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    return device;
}

// Fingers on a shown widget, at its own coordinates. Each commit() is one
// touch event; the fingers still down that it does not name are held still
// in it, as a touch screen reports them.
class TouchFingers {
public:
    explicit TouchFingers(QWidget *on) : _on(on), _events(QTest::touchEvent(on, testTouchScreen(), false)) {}

    TouchFingers &press(int id, QPoint at) {
        _events.press(id, at, _on);
        _named.insert(id);
        _down.insert(id);
        return *this;
    }
    TouchFingers &move(int id, QPoint at) {
        _events.move(id, at, _on);
        _named.insert(id);
        return *this;
    }
    TouchFingers &release(int id, QPoint at) {
        _events.release(id, at, _on);
        _named.insert(id);
        _down.erase(id);
        return *this;
    }
    void commit() {
        for (int id : _down)
            if (!_named.count(id)) _events.stationary(id);
        _named.clear();
        _events.commit();
    }
    // One finger down and up again, moving on the way when `up` differs.
    void tap(int id, QPoint down, QPoint up) {
        press(id, down).commit();
        if (up != down) move(id, up).commit();
        release(id, up).commit();
    }
    void tap(int id, QPoint at) { tap(id, at, at); }

private:
    QWidget *_on;
    QTest::QTouchEventWidgetSequence _events;
    std::set<int> _down;
    std::set<int> _named;
};
