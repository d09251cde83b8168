#pragma once

// Renders a screen to a PNG a person can open, once per language, so every
// screen is looked at in Simplified Chinese, Traditional Chinese and English.
// Widgets only: include it from WIDGETS suites.

#include "core/l10n.h"
#include "models/app_settings_store.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <optional>

// The build's folder of screens (defined in the test main, which alone is
// compiled with the build's path).
QString screenShotDir();

// Switches the language (the screen re-translates in place), lays the screen
// out at `size` and saves it as <dir>/<name>_<language word>.png. Returns the
// image, or none when it could not be saved.
inline std::optional<QImage> renderScreen(QWidget &screen, const QString &name, AppLanguage language,
                                          QSize size = QSize(1280, 720)) {
    L10n::setLanguage(language);
    // As below the application's root: the screen itself hears of the
    // language too, not only what lies below it.
    L10n::rebuild(&screen);
    screen.resize(size);
    screen.show();
    QApplication::processEvents();
    const QImage image = screen.grab().toImage();
    QDir().mkpath(screenShotDir());
    const QString path = screenShotDir() + QLatin1Char('/') + name + QLatin1Char('_') + storedWord(language) + QStringLiteral(".png");
    if (!image.save(path)) return std::nullopt;
    return image;
}
