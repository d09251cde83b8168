// The yardstick of scripts/bench-start: the least a Qt Widgets program does
// to show a window of the client's size. It reports its first frame as the
// client's host does and ends.
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {
class FirstFrame : public QObject {
public:
    explicit FirstFrame(QWidget *window) : _window(window) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == _window) {
            std::fprintf(stderr, "[BARE] first frame monotonic_ms=%lld\n",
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
};
}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1280, 720);
    window.move(10, 10);
    FirstFrame report(&window);
    window.show();
    return app.exec();
}
