#pragma once

#include <QWidget>

class HomePageState;

// The Devices section of the home screen: header, count line and the device
// cards, rebuilt from the home screen's state whenever it changes.
class DevicesSection : public QWidget {
    Q_OBJECT
public:
    explicit DevicesSection(HomePageState &state, QWidget *parent = nullptr);
    // Shows what the state says now.
    void rebuild();

private:
    HomePageState &_state;
};
