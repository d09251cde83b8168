/*
 * Routes each share request to the matching function of one installed backend, which install
 * replaces as a whole. A function left unset gives that call's own failure value: false, failed,
 * an empty list or an error text. The asynchronous calls are coroutines that await the backend and
 * pass its result on.
 */
#include "platform/desktop_share.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

namespace {
DesktopShare::Backend &current() {
    static DesktopShare::Backend backend;
    return backend;
}
}  // namespace

void DesktopShare::install(Backend backend) { current() = std::move(backend); }

void DesktopShare::resetForTests() { current() = Backend(); }

bool DesktopShare::copyFilesToClipboard(const QStringList &paths) {
    const Backend &backend = current();
    return backend.copyFiles ? backend.copyFiles(paths) : false;
}

QCoro::Task<bool> DesktopShare::revealInExplorer(QString path) {
    // Copied into the coroutine frame: an install or reset during the await would otherwise
    // destroy the function, along with any captures its running coroutine still uses.
    const auto reveal = current().reveal;
    if (!reveal) co_return false;
    const bool ok = co_await reveal(std::move(path));
    co_return ok;
}

QCoro::Task<WindowsAppOpenResult> DesktopShare::openWindowsShareApp(WindowsShareApp app) {
    const auto open = current().openApp;
    if (!open) co_return WindowsAppOpenResult::failed;
    const WindowsAppOpenResult result = co_await open(std::move(app));
    co_return result;
}

QCoro::Task<std::vector<WindowsShareApp>> DesktopShare::detectWindowsShareApps() {
    const auto detect = current().detect;
    if (!detect) co_return std::vector<WindowsShareApp>{};
    std::vector<WindowsShareApp> apps = co_await detect();
    co_return apps;
}

QCoro::Task<QString> DesktopShare::systemShare(QStringList paths, QRectF anchor) {
    const auto share = current().systemShare;
    if (!share) co_return ::tr(u"本机没有系统共享窗口"_s);
    const QString error = co_await share(std::move(paths), anchor);
    co_return error;
}
