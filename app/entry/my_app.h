#pragma once

#include <QWidget>

#include <functional>

// The root screen. The consent and sign-in gates take their place inside it.
class MyApp : public QWidget {
    Q_OBJECT
public:
    explicit MyApp(QWidget *parent = nullptr);

    // Runs `work` once, when the window this screen sits in has drawn its
    // first frame, or kFirstFrameWaitMs after the call at the latest (a
    // window that is never drawn must not hold it back for good).
    static constexpr qint64 kFirstFrameWaitMs = 1'000;
    void afterFirstFrame(std::function<void()> work);
};
