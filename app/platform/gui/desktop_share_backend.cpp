#include "platform/gui/desktop_share_backend.h"

#include "core/l10n.h"
#include "platform/desktop_share.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QList>
#include <QMimeData>
#include <QUrl>

#ifdef Q_OS_WIN
#include "platform/desktop_share_os.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

// Linux has no share window. Windows has one, reached through
// IDataTransferManagerInterop::ShowShareUIForWindow, whose only input is the
// window's handle (so the anchor has no use there); but it fills its request
// through the WinRT DataTransfer and StorageFile interfaces, which the mingw
// headers here do not declare and wine cannot activate, so it is not built.
QCoro::Task<QString> noSystemShare(QStringList, QRectF) { co_return ::tr(u"本机没有系统共享窗口"_s); }

#ifdef Q_OS_WIN

std::vector<std::u16string> utf16Paths(const QStringList &paths) {
    std::vector<std::u16string> out;
    for (const QString &path : paths) out.push_back(path.toStdU16String());
    return out;
}

bool copyFiles(const QStringList &paths) { return Win32Share::copyFilesToClipboard(utf16Paths(paths)); }

QCoro::Task<bool> reveal(QString path) {
    const std::u16string target = path.toStdU16String();
    // Explorer is waited for: off the UI thread.
    QFuture<bool> run = QtConcurrent::run([target] { return Win32Share::revealInExplorer(target); });
    const bool ok = co_await run;
    co_return ok;
}

QCoro::Task<WindowsAppOpenResult> openApp(WindowsShareApp app) {
    co_return Win32Share::openWindowsApp(app.exePath, app.exeNames, app.windowTitleKeywords);
}

QCoro::Task<std::vector<WindowsShareApp>> detect() {
    // File tests and reg.exe runs: off the UI thread.
    QFuture<std::vector<WindowsShareApp>> run = QtConcurrent::run([] { return Win32Share::detectWindowsShareApps(); });
    std::vector<WindowsShareApp> apps = co_await run;
    co_return apps;
}

#else

bool copyFiles(const QStringList &paths) {
    QList<QUrl> urls;
    for (const QString &path : paths)
        if (!path.trimmed().isEmpty()) urls << QUrl::fromLocalFile(QFileInfo(path.trimmed()).absoluteFilePath());
    if (urls.isEmpty()) return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    auto *data = new QMimeData;
    data->setUrls(urls);
    clipboard->setMimeData(data);
    const QMimeData *now = clipboard->mimeData();
    return now && now->urls() == urls;
}

QCoro::Task<bool> reveal(QString path) {
    // The portable file manager cannot be told to select a file: it shows
    // the folder that holds it.
    const QString trimmedPath = path.trimmed();
    if (trimmedPath.isEmpty()) co_return false;
    co_return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(trimmedPath).absolutePath()));
}

QCoro::Task<WindowsAppOpenResult> openApp(WindowsShareApp) { co_return WindowsAppOpenResult::failed; }

QCoro::Task<std::vector<WindowsShareApp>> detect() { co_return std::vector<WindowsShareApp>{}; }

#endif

}  // namespace

void installDesktopShare() {
    DesktopShare::install({.copyFiles = copyFiles,
                           .reveal = reveal,
                           .openApp = openApp,
                           .detect = detect,
                           .systemShare = noSystemShare});
}
