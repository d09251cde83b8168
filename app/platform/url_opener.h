#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// What handing an address to the desktop gave: success, or a message that a
// screen may show.
struct UrlOpenResult {
    bool ok = false;
    QString message{};
};

// Hands an address (a web page, a local file) to the desktop's default
// application. The desktop's opener needs the GUI library, which this layer
// does not link: the application installs it at start-up, and tests install
// their own. Until one is installed nothing is opened and every call fails,
// so that a program without a desktop never starts a browser.
class UrlOpener final {
public:
    UrlOpener() = delete;
    using Opener = std::function<UrlOpenResult(const QUrl &url)>;

    static UrlOpenResult open(const QUrl &url);
    // Replaces the opener in force; an empty one uninstalls it.
    static void install(Opener opener);
    static bool installed();
    static void resetForTests();
};
