#include "host_window.h"

HostWindow::HostWindow() {
    setWindowTitle(QStringLiteral("Veyra"));
    // Logical pixels; Qt scales them by the monitor's DPI.
    resize(kWidth, kHeight);
    move(kX, kY);
    setAttribute(Qt::WA_QuitOnClose, true);
}

void HostWindow::setContent(QWidget *content) { setCentralWidget(content); }

void HostWindow::showFirstFrame() {
    if (QWidget *content = centralWidget()) content->ensurePolished();
    showNormal();
}
