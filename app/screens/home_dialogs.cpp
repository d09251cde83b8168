/*
 * Returns an empty set of dialogs, using neither host nor state.
 */
#include "screens/home_dialogs.h"

HomeDialogs widgetHomeDialogs(QWidget *, HomePageState &) { return {}; }
