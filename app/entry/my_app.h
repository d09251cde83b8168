#pragma once

#include <QWidget>

// The root screen. The consent and sign-in gates take their place inside it.
class MyApp : public QWidget {
    Q_OBJECT
public:
    explicit MyApp(QWidget *parent = nullptr);
};
