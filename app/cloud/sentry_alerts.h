#pragma once

#include "cloud/sentry_state.h"
#include "core/epoch_notifier.h"
#include "core/ordered_json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>

// The Sentry clips of every device as the cloud counts them for the signed-in
// account, and what the user did about them: the per-device states that the
// screens show, the open request of an alert tapped elsewhere, the clip to
// highlight, and the clips the user saw marked "new", which go back to the
// cloud as played when the user leaves the list (or, when the application
// was closed first, at the next start under the same account).
//
// Static state only, for the whole process; `clear` empties it at sign-out.
// Main thread only. No operation raises to its caller: network failures end
// in a "[SENTRY] " log line and a none or false result.
class SentryAlerts final {
public:
    SentryAlerts() = delete;

    static constexpr const char *kSeenKey = "sentry_new_seen_v1";
    // Keys kept per device in the record of clips shown.
    static constexpr qsizetype kMaxSeenPerDevice = 60;
    static constexpr qint64 kRequestTimeoutMs = 15'000;
    static constexpr qint64 kSaveDelayMs = 1'000;

    // ---- published state --------------------------------------------------
    // Each notifier announces a change; the value is read from its getter.

    // The latest state per device, keyed by the upper-case device number. A
    // change publishes a new map: a map already handed out never changes.
    static QMap<QString, SentryState> states();
    static EpochNotifier &statesNotifier();
    // The open request waiting for the home screen, or none.
    static std::optional<SentryOpenTarget> openRequest();
    static void setOpenRequest(std::optional<SentryOpenTarget> target);
    static EpochNotifier &openRequestNotifier();
    // The clip to highlight: upper-case device number, "|", clip key; or none.
    static std::optional<QString> highlight();
    static void setHighlight(std::optional<QString> value);
    static EpochNotifier &highlightNotifier();

    // The state of the device (any letter case), or none.
    static std::optional<SentryState> of(const QString &uid);

    // Takes the states of the bound-device list (device number to state);
    // publishes only when they differ from the current ones.
    static void replaceAll(const QMap<QString, SentryState> &next);

    // ---- cloud calls ------------------------------------------------------

    // The user has seen the device's new clips: cleared locally at once, then
    // told to the cloud. Nothing happens while the device has none.
    static QCoro::Task<> ack(QString uid);
    // Asks whether an alert tapped outside the application should open a
    // clip now; sets `openRequest` when it should.
    static QCoro::Task<> checkPendingOpen();
    // A clip was played: its highlight goes, and when it was new it leaves
    // the device's new keys at once and is reported to the cloud.
    static QCoro::Task<> playedPath(QString uid, QString path);
    // The device's app-notification switch; false when the cloud did not
    // take it.
    static QCoro::Task<bool> setPrefs(QString uid, bool app);

    // ---- clip keys --------------------------------------------------------

    // The whole-text pattern of a clip key: YYYY-MM-DD_HH-MM-SS or
    // YYYYMMDD_HHMMSS.
    static const QRegularExpression &_dirRe();
    // The clip key of a recording path, or none.
    static std::optional<QString> keyFromPath(const QString &path);
    static bool isNewPath(const QString &uid, const QString &path);
    static bool isHighlightedPath(const QString &uid, const QString &path);

    // ---- clips shown --------------------------------------------------------

    // Whether the application is in the foreground, as its lifecycle reports
    // it; none while not known. Shown clips are recorded only in the
    // foreground (or while it is not known).
    static void setAppForeground(std::optional<bool> foreground);
    // The lists call this for the keys of the new-marked clips they put on
    // screen; `visible` false when the element lies in a hidden part of the
    // screen. Valid keys are recorded (at most 60 per device) and saved 1 s
    // after the last call that added one.
    static void noteShown(const QString &uid, const QStringList &keys, bool visible);
    // Reports this run's shown clips as played. Dismissals run one after
    // another; the task ends when this one has.
    static QCoro::Task<> dismissShownNow();
    // Reports the clips the previous run recorded for the signed-in user.
    // The first call while signed in starts it; every later call in the
    // process awaits the same operation, even after a sign-out.
    static QCoro::Task<> dismissShownFromLastRun();

    // At sign-out: empties the states, the requests, the record of clips
    // shown and its stored copy. The previous run's report is not repeated.
    static void clear();

    // ---- internals (tests reach them) -------------------------------------

    // This run's record of clips shown: upper-case device number to keys,
    // in the order they were first shown.
    static QMap<QString, QStringList> _seenThisRun();
    static bool _saveTimerArmed();
    static QCoro::Task<> _saveSeen();
    static QCoro::Task<bool> _sendPlayed(QString uid, QString key);
    static QCoro::Task<std::optional<OrderedJson>> _call(QByteArray method, QString path,
                                                         std::optional<OrderedJson> body = std::nullopt);
    static QList<QPair<QByteArray, QByteArray>> _headers(const QString &token);
    static void _applyReply(const QString &uid, const std::optional<OrderedJson> &reply);
    static void _put(const QString &uid, const SentryState &state);
    // The report of the previous run's record; only through
    // dismissShownFromLastRun, which runs it at most once per process.
    static QCoro::Task<> _dismissLastRun();

    // A fresh process: everything empty, the previous run's report not yet
    // started, the foreground unknown.
    static void resetForTests();
};
