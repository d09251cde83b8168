/*
 * Chooses by the file's name alone how it is opened: names that count as video get a player page
 * pushed from the calling widget, and the rest go to the URL opener. After the push, the video
 * branch awaits the new page's destruction, so its caller resumes from the event loop.
 */
#include "screens/recordings/open_local_file.h"

#include "core/app_log.h"
#include "core/l10n.h"
#include "models/device_storage_source.h"
#include "platform/url_opener.h"
#include "playback/device_video_player_page_state.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/widgets/navigator.h"

#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <limits>

using namespace Qt::Literals::StringLiterals;

QCoro::Task<> untilDestroyed(QPointer<QObject> object) {
    if (!object) co_return;
    // The wait is on a timer of its own: a signal of the object itself ends
    // with the object, before a waiter on it could be resumed.
    auto *gone = new QTimer;
    gone->setSingleShot(true);
    // The timer has to be running before the await, because QCoro does not suspend on an inactive
    // one.
    gone->start(std::numeric_limits<int>::max());
    // Restarting with 0 defers the resumption to the event loop, so the waiter does not run inside
    // the object's destructor.
    QObject::connect(object.data(), &QObject::destroyed, gone, [gone] { gone->start(0); });
    co_await qCoro(*gone).waitForTimeout();
    gone->deleteLater();
}

QCoro::Task<> openLocalFile(QPointer<QWidget> from, QString file, std::optional<QString> fileName,
                            std::function<void(const QString &text)> notice) {
    const QString name = file.section(u'/', -1);
    if (isVideoStorageFile(name)) {
        if (!from) co_return;
        DeviceVideoPlayerPage config;
        config.title = name;
        config.file = file;
        config.fileName = fileName;
        auto *player = new DeviceVideoPlayerPageView(std::move(config));
        // Taken before the push, so a page destroyed early leaves a null guard and the wait ends
        // at once.
        const QPointer<QObject> guard(player);
        Navigator::pushFrom(from, player);
        co_await untilDestroyed(guard);
        co_return;
    }
    const UrlOpenResult result = UrlOpener::open(QUrl::fromLocalFile(file));
    if (result.ok) co_return;
    appPrint(u"[DOWNLOAD] open local file failed: "_s + result.message);
    if (from && notice) notice(trf(u"打开文件失败: {0}"_s, {result.message}));
}
