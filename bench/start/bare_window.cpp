// The yardstick of scripts/bench-start: the least a Qt Widgets program does
// to show a window of the client's size. It reports its first frame as the
// client's host does and ends.
#include "first_frame_report.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1280, 720);
    window.move(10, 10);
    FirstFrameReport report(&window, "BARE");
    window.show();
    return app.exec();
}
