#pragma once

// What the home controller reaches in other subsystems through one seam: the
// peer-to-peer gate, Sentry alerts, the update check, the feedback refresh,
// the hotspot pair-code store and the account's bound-device refresh.
// Tests replace any entry, or take the recording set and read the journal.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

struct AppDeviceBuildSnapshot;
class AppUpdateContext;

struct HomeCollaborators {
    // Peer-to-peer gate: follow the device's events, and report the
    // computer's network once the device's session is up.
    std::function<void(const QString &uid)> p2pAttach;
    std::function<void(const QString &uid)> p2pStartNetInfoReports;
    // Sentry alerts: open the alert a notification asked for, and withdraw
    // what the last run showed.
    std::function<void()> sentryCheckPendingOpen;
    std::function<void()> sentryDismissShownFromLastRun;
    // The once-per-run update check, over the screen's dialogs (none: the
    // screen has none, and nothing is shown).
    std::function<void(std::shared_ptr<AppUpdateContext> context)> updateAutoCheckOnce;
    std::function<void()> feedbackRefresh;
    // The device's hotspot pair code; the empty text forgets it.
    std::function<void(const QString &uid, const QString &code)> notePairCode;
    std::function<void(const QString &uid)> forgetMemberForUid;
    std::function<void()> refreshBoundUidsFromServer;
    std::function<void(bool online, const QString &reason)> signalAllDevicesStopMedia;
    // The card's storage medium from the cloud (card id, device number). Left
    // empty, the controller fetches it itself; tests may put a stand-in here.
    std::function<void(const QString &cardId, const QString &uid)> refreshDeviceStorageState;
    // The device list's reconciliation of the cards with the cloud's list.
    std::function<QCoro::Task<>(QList<AppDeviceBuildSnapshot> list)> syncBoundDeviceCards;
    // Forget the hotspot pair codes of every device not in `uids`.
    std::function<void(const QSet<QString> &uids)> prunePairCodes;
    // The home screen's handling of a waiting Sentry open request after a
    // list refresh. Left empty, the controller's own handling runs; tests
    // may put a stand-in here.
    std::function<void()> sentryOnOpenRequest;
    // Whether a hotspot pair code is held for the device.
    std::function<bool(const QString &uid)> hasPairCode;
    // Restores the hotspot link's pair codes and remembered devices (once per
    // process); awaited before the first fill of the device list.
    std::function<QCoro::Task<>()> loadLocalLink;
    // Sentry alerts: withdraw the notices on screen (another card was chosen).
    std::function<void()> sentryDismissShownNow;
    // The connect of a card made from the bound-device list. Left empty, the
    // controller's own connect runs; tests may put a stand-in here.
    std::function<QCoro::Task<>(QString cardId, QString uid)> connectBoundDevice;

    // The real services.
    static HomeCollaborators standard();
    // Every entry only appends one line to `journal` ("p2p.attach <uid>").
    static HomeCollaborators recording(std::shared_ptr<QStringList> journal);
};
