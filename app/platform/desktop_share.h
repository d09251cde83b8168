#pragma once

// Handing local files to other desktop applications: the clipboard, the file
// manager, the installed chat applications and the system's share dialog.
// What the desktop does differs by system and needs the GUI library, which
// this layer does not link: the application installs its backend at start-up
// (platform/gui: the Win32 one on Windows, QClipboard and the file manager
// elsewhere), tests install their own. Without one every call fails and no
// application is found. UI thread only.

#include "platform/windows_share_rules.h"

#include <QRectF>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class DesktopShare final {
public:
    DesktopShare() = delete;

    struct Backend {
        // The clipboard holds these files (native paths, in order).
        std::function<bool(const QStringList &paths)> copyFiles;
        // The file manager shows this file (selected where it can).
        std::function<QCoro::Task<bool>(QString path)> reveal;
        std::function<QCoro::Task<WindowsAppOpenResult>(WindowsShareApp app)> openApp;
        std::function<QCoro::Task<std::vector<WindowsShareApp>>()> detect;
        // The system's share dialog for these files, anchored at `anchor`
        // (logical pixels of the application's first window, for systems
        // whose dialog points at where it was asked from): empty when it came
        // up, else why not.
        std::function<QCoro::Task<QString>(QStringList paths, QRectF anchor)> systemShare;
    };

    static void install(Backend backend);
    static void resetForTests();

    static bool copyFilesToClipboard(const QStringList &paths);
    static QCoro::Task<bool> revealInExplorer(QString path);
    static QCoro::Task<WindowsAppOpenResult> openWindowsShareApp(WindowsShareApp app);
    static QCoro::Task<std::vector<WindowsShareApp>> detectWindowsShareApps();
    static QCoro::Task<QString> systemShare(QStringList paths, QRectF anchor);
};
