#pragma once

#include <QString>

class HomePageState;
class QWidget;

// The device settings screen of the card `cardId`, given the home screen's
// live card list and its callbacks (rename, remove, replace, the storage
// medium and backup commands). The caller pushes it.
QWidget *makeDeviceSettingsPage(HomePageState &state, const QString &cardId);
