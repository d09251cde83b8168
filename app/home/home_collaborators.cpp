#include "home/home_collaborators.h"

#include "cloud/app_auth_api.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/error_guard.h"
#include "devices/local_device_link.h"
#include "home/app_update.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_presence.h"
#include "models/app_settings_store.h"
#include "p2p/p2p_gate.h"

using namespace Qt::Literals::StringLiterals;

namespace {

QCoro::Task<> refreshBoundUids() { co_await AppAuthApi::refreshBoundUidsFromServer(); }

QCoro::Task<> finished() { co_return; }


}  // namespace

HomeCollaborators HomeCollaborators::standard() {
    HomeCollaborators c;
    c.p2pAttach = [](const QString &uid) { P2pGate::attach(uid); };
    // The gate sits below the hub: the hub's report call is handed to it.
    c.p2pStartNetInfoReports = [](const QString &uid) {
        P2pGate::startNetInfoReports(uid, &DeviceStorageApi::reportNetInfo);
    };
    c.sentryCheckPendingOpen = [] { startDetached(SentryAlerts::checkPendingOpen()); };
    c.sentryDismissShownFromLastRun = [] { startDetached(SentryAlerts::dismissShownFromLastRun()); };
    c.updateAutoCheckOnce = [](std::shared_ptr<AppUpdateContext> context) {
        startDetached(AppUpdate::autoCheckOnce(std::move(context)));
    };
    c.feedbackRefresh = [] { startDetached([]() -> QCoro::Task<> { co_await FeedbackApi::refresh(); }()); };
    c.notePairCode = [](const QString &uid, const QString &code) { LocalDeviceLink::notePairCode(uid, code); };
    c.forgetMemberForUid = [](const QString &uid) { AppSettingsStore::forgetMemberForUid(uid); };
    c.refreshBoundUidsFromServer = [] { startDetached(refreshBoundUids()); };
    c.signalAllDevicesStopMedia = [](bool online, const QString &reason) {
        startDetached(DeviceStorageApi::signalAllDevicesStopMedia(online, reason));
    };
    // Empty: the controller fetches the storage state itself.
    c.refreshDeviceStorageState = nullptr;
    // Empty: the controller reconciles its cards itself.
    c.syncBoundDeviceCards = nullptr;
    c.prunePairCodes = [](const QSet<QString> &uids) { startDetached(LocalDeviceLink::pruneTo(uids)); };
    // Empty: the controller handles the waiting request itself.
    c.sentryOnOpenRequest = nullptr;
    c.hasPairCode = [](const QString &uid) { return LocalDeviceLink::hasPairCode(uid); };
    c.loadLocalLink = [] { return LocalDeviceLink::load(); };
    c.sentryDismissShownNow = [] { startDetached(SentryAlerts::dismissShownNow()); };
    c.connectBoundDevice = nullptr;
    return c;
}

HomeCollaborators HomeCollaborators::recording(std::shared_ptr<QStringList> journal) {
    HomeCollaborators c;
    c.p2pAttach = [journal](const QString &uid) { journal->append(u"p2p.attach "_s + uid); };
    c.p2pStartNetInfoReports = [journal](const QString &uid) { journal->append(u"p2p.startNetInfoReports "_s + uid); };
    c.sentryCheckPendingOpen = [journal] { journal->append(u"sentry.checkPendingOpen"_s); };
    c.sentryDismissShownFromLastRun = [journal] { journal->append(u"sentry.dismissShownFromLastRun"_s); };
    c.updateAutoCheckOnce = [journal](std::shared_ptr<AppUpdateContext>) {
        journal->append(u"update.autoCheckOnce"_s);
    };
    c.feedbackRefresh = [journal] { journal->append(u"feedback.refresh"_s); };
    c.notePairCode = [journal](const QString &uid, const QString &code) {
        journal->append(u"pairCode.note "_s + uid + u" '"_s + code + u"'"_s);
    };
    c.forgetMemberForUid = [journal](const QString &uid) { journal->append(u"settings.forgetMemberForUid "_s + uid); };
    c.refreshBoundUidsFromServer = [journal] { journal->append(u"auth.refreshBoundUidsFromServer"_s); };
    c.signalAllDevicesStopMedia = [journal](bool online, const QString &reason) {
        journal->append(u"hub.signalAllDevicesStopMedia "_s + (online ? u"true "_s : u"false "_s) + reason);
    };
    c.refreshDeviceStorageState = [journal](const QString &cardId, const QString &uid) {
        journal->append(u"refreshDeviceStorageState "_s + cardId + u" "_s + uid);
    };
    // The list refresh runs in many flows: its reconciliation and pruning
    // stay out of the journal (the reconciliation does nothing, the pruning
    // is skipped); tests that look at them set their own, or clear the
    // reconciliation to get the controller's own.
    c.syncBoundDeviceCards = [](QList<AppDeviceBuildSnapshot>) { return finished(); };
    c.prunePairCodes = nullptr;
    c.sentryOnOpenRequest = [journal] { journal->append(u"sentry.onOpenRequest"_s); };
    // None is held.
    c.hasPairCode = [journal](const QString &uid) {
        journal->append(u"pairCode.has "_s + uid);
        return false;
    };
    c.sentryDismissShownNow = [journal] { journal->append(u"sentry.dismissShownNow"_s); };
    // Empty: the controller's own connect runs.
    // Nothing to restore: the recorded home holds no pair codes of its own.
    c.loadLocalLink = []() -> QCoro::Task<> { co_return; };
    c.connectBoundDevice = nullptr;
    return c;
}
