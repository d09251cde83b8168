#pragma once

#include "core/epoch_notifier.h"
#include "core/hook_slot.h"
#include "hub/device_state_records.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace DeviceStorageApi {

// The camera each device streams live, keyed by the trimmed device
// number (see the live view state below).
std::optional<QString> lastMonitorCam(const QString &uid);
// Stores the camera as given under the trimmed device number, without
// the checks and the notification of noteMonitorCam.
void setLastMonitorCam(const QString &uid, const QString &cam);
void removeLastMonitorCam(const QString &uid);

// ---- live view state ----------------------------------------------------
//
// What each device reports of its live picture, one status message at a
// time. Keyed by the device number exactly as the caller passes it (the
// camera excepted); times are wall-clock milliseconds. Values live until
// the process ends.

// The live push state last reported ("css_ready", "css_stopped", "idle"...).
extern QHash<QString, QString> lastMonitorState;
extern QHash<QString, qint64> lastMonitorStateAt;
// The gate of the cloud live stream: true only after a pushed "css_ready";
// false after "css_stopped", and set false by whoever starts a cloud live
// view or finds its stream dead.
extern QHash<QString, bool> cdnReady;
extern QHash<QString, QString> lastMonitorCodec;
extern QHash<QString, bool> lastLiveReady;
// When live media of the device last arrived.
extern QHash<QString, qint64> lastLiveMediaAt;
// The recorded clip the device plays instead of live; absent while live.
extern QHash<QString, QString> lastReplayName;
extern QHash<QString, QString> lastTeslaLiveClipName;
extern QHash<QString, qint64> lastTeslaLivePtsMs;
extern QHash<QString, TeslaSessionPts> lastTeslaLiveSessionPts;
extern QHash<QString, QString> lastTeslaLiveSt;
// The car cameras of the live feed, in bit order; absent means all.
extern QHash<QString, QStringList> lastTeslaLiveCams;
// Changes when the device restarts.
extern QHash<QString, qint64> lastMcuSessionId;

// Camera names by bit of the camera mask (bits 0..5).
const QStringList &teslaCameraNames();

void noteMonitorState(const QString &uid, const QString &state, bool pushed);
void noteMonitorCodec(const QString &uid, const QString &codec);
void noteMonitorCam(const QString &uid, const QString &camera);
void noteLiveReady(const QString &uid, std::optional<bool> ready, std::optional<qint64> prebufKb);
// Runs for every piece of live media: stores the time and passes the
// arrival on at most once a second per device.
void noteLiveMediaSeen(const QString &uid);
inline constexpr qint64 kLiveMediaRecentMs = 8'000;
inline constexpr qint64 kLiveMediaNotifyEveryMs = 1'000;
bool liveMediaSeenRecently(const QString &uid);
void noteReplay(const QString &uid, const std::optional<QString> &name);
void noteTeslaLiveClip(const QString &uid, const std::optional<QString> &name,
                       std::optional<qint64> clipPosMs, std::optional<qint64> sessionPtsMs);
inline constexpr qint64 kSessionPtsFreshMs = 5'000;
// The live session's presentation time now, from a report at most 5 s old.
std::optional<qint64> liveSessionPtsNowMs(const QString &uid);
void noteTeslaLiveCams(const QString &uid, std::optional<qint64> mask);
void noteTeslaLiveSt(const QString &uid, const QString &state);
void noteMcuSession(const QString &uid, std::optional<qint64> id);

// Bumped when the live camera, the car's live state or cameras change, and
// when live media arrives (at most once a second per device).
EpochNotifier &teslaLiveUiTick();

// Screen hooks. A screen installs its routine and keeps the registration
// until it closes; see HookSlot.
extern HookSlot<const QString & /*uid*/, const QString & /*state*/> onMonitorState;
extern HookSlot<const QString & /*uid*/, bool /*ready*/, qint64 /*prebufKb*/> onLiveReady;
extern HookSlot<const QString & /*uid*/, qint64 /*sessionId*/> onMcuSession;

void _resetLiveStateForTests();
void _resetStateCachesForTests();

}  // namespace DeviceStorageApi
