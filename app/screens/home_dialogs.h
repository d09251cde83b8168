#pragma once

#include "home/home_page_state.h"

class QWidget;

// The home screen's dialogs as widgets over `host`: the add-device dialog,
// the new device password dialog, the name dialog and the removal
// confirmation.
HomeDialogs widgetHomeDialogs(QWidget *host, HomePageState &state);
