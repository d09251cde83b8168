/*
 * Returns a new widget without a parent; the caller must own it.
 */
#include "screens/device_settings_page.h"

#include <QWidget>

QWidget *makeDeviceSettingsPage(HomePageState &, const QString &) { return new QWidget; }
