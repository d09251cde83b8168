#include "entry/app_entry.h"

#include "cloud/app_auth_api.h"
#include "cloud/app_terminal.h"
#include "cloud/cloud_http.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/file_logger.h"
#include "core/licence_registry.h"
#include "core/log_buffer.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "messaging/device_cloud_event.h"
#include "models/app_settings_store.h"
#include "playback/device_video_player_page_state.h"

#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <clocale>

QCoro::Task<> AppEntry::_uploadLogsOnDemand(QString uid) {
    const QStringList lines = LogBuffer::snapshot();
    if (lines.isEmpty()) {
        appPrint(QStringLiteral("[COLLECT] 本次运行还没有日志，跳过"));
        co_return;
    }
    const QString token = AppAuthApi::current() ? AppAuthApi::current()->userToken() : QString();
    if (token.isEmpty()) {
        appPrint(QStringLiteral("[COLLECT] 未登录，无法上传"));
        co_return;
    }
    // Nothing may escape: the cloud's push starts this detached, and the
    // address too reads state (the current cloud host) that can fail.
    try {
        QNetworkRequest request(buildAppLogUploadUri(QStringLiteral("remote"), uid));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        request.setRawHeader("Content-Type", "text/plain; charset=utf-8");
        // The lines this upload prints itself are not part of it: the
        // snapshot was taken above.
        const CloudReply reply = co_await CloudHttp::send(DeviceStorageApi::_client(), "POST", request,
                                                          lines.join(QLatin1Char('\n')).toUtf8(), kLogUploadTimeoutMs);
        appPrint(QStringLiteral("[COLLECT] App 日志已上传 %1 条 status=%2").arg(lines.size()).arg(reply.status));
    } catch (const std::exception &e) {
        appPrint(QStringLiteral("[COLLECT] App 日志上传失败: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<std::optional<QString>> AppEntry::startUp(std::function<void()> showRoot, AfterFirstFrame afterFirstFrame) {
    // 1. The host has started Qt; the preferences store is usable from here on.
    // 2. The log file, and (11.) the language: what the first screen needs,
    // done before it was drawn.
    const std::optional<QString> logPath = prepareFirstScreen();
    // 3-5.
    _loadAppVersionLabel();
    FeedbackApi::appVersion = appVersionLabel.value_or(QString());
    DeviceMessageHooks::onFeedbackReply = [] { startDetached([]() -> QCoro::Task<> { co_await FeedbackApi::refresh(); }()); };
    // 6.
    registerPasswordEyeIconLicense();
    // 7. libmpv parses numbers with the C library and refuses to start under a
    // locale whose decimal point is not '.'; Qt set the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    // 8.
    DeviceMessageHooks::onUploadAppLog = [](const QString &uid) { startDetached(_uploadLogsOnDemand(uid)); };
    // 9-10 (11 was done with 2).
    AppSettingsStore::loadVehicleByUid();
    AppSettingsStore::loadLastDeviceUid();
    AppSettingsStore::loadMemberByUid();
    AppTerminal::loadAppFlag(afterFirstFrame ? AppTerminal::Store::later : AppTerminal::Store::now);
    // Clips count as shown only while the application is in front.
    QObject::connect(&AppLifecycle::source(), &AppLifecycleSource::changed, &AppLifecycle::source(),
                     [](AppLifecycleState state) { SentryAlerts::setAppForeground(state == AppLifecycleState::resumed); });
    // 12.
    if (logPath) {
        appPrint(QStringLiteral("[LOGFILE] 日志文件: ") + *logPath);
    } else {
        appPrint(QStringLiteral("[LOGFILE] 日志落盘未启用（拿不到可写目录），仅输出到控制台"));
    }
    // 14. In the program the root screen was drawn with 2 and 11, by the
    // first library; what it is handed here is what its gate shows once the
    // user has agreed.
    if (showRoot) showRoot();
    if (afterFirstFrame) afterFirstFrame([] { AppTerminal::storePending(); });
    // Downloads cut short by a crash or a kill left their temporary files;
    // nothing will finish them. The first screen needs none of this, so it
    // runs on a worker while the window draws (a file another running copy
    // still writes is locked, and kept). Stream dumps are kept for the user
    // to open in another tool; a day later they only fill the temporary
    // folder.
    QFuture<int> sweep = QtConcurrent::run(
        [] { return DeviceStorageApi::sweepDownloadLeftovers() + DeviceVideoPlayerPageState::sweepOldDumps(); });
    co_await sweep;
    co_return logPath;
}

void AppEntry::resetForTests() {
    _resetFirstScreenForTests();
    appVersionLabel.reset();
    DeviceMessageHooks::onUploadAppLog = nullptr;
    DeviceMessageHooks::onFeedbackReply = nullptr;
}
