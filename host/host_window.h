#pragma once

#include <QMainWindow>

// The main window. It stays hidden until the app library has put its root
// screen in and asks for it to be shown.
class HostWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kX = 10;
    static constexpr int kY = 10;
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

    HostWindow();
    void setContent(QWidget *content);
    // Shown in the normal state whatever the program was started with.
    void showFirstFrame();
};
