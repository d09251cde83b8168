#pragma once

// The moment the window first paints (whichever of its widgets paints first),
// printed on the monotonic clock the launcher reads too, as the client's host
// reports it; then the program ends.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

class FirstFrameReport : public QObject {
public:
    FirstFrameReport(QWidget *window, const char *tag) : _window(window), _tag(tag) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == _window) {
            std::fprintf(stderr, "[%s] first frame monotonic_ms=%lld\n", _tag,
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count()));
            std::fflush(stderr);
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, qApp, &QApplication::quit);
        }
        return false;
    }

private:
    QWidget *_window;
    const char *_tag;
};
