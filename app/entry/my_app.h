#pragma once

#include <QWidget>

#include <functional>

// The root screen. The consent and sign-in gates take their place inside it.
class MyApp : public QWidget {
    Q_OBJECT
public:
    explicit MyApp(QWidget *parent = nullptr);

    // What the consent gate shows once the user has agreed: the sign-in gate.
    // That belongs to the app library, which the program loads after this
    // screen is drawn, and whose start-up hands it in here. A gate agreed to
    // before (which the load leaves no time for) shows it then.
    using SignInGateFactory = std::function<QWidget *()>;
    static void setSignInGate(SignInGateFactory make);

    // Runs `work` once, when the window this screen sits in has drawn its
    // first frame, or kFirstFrameWaitMs after the call at the latest (a
    // window that is never drawn must not hold it back for good).
    static constexpr qint64 kFirstFrameWaitMs = 1'000;
    void afterFirstFrame(std::function<void()> work);

private:
    bool _drawn = false;
};
