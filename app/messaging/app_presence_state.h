#pragma once

#include "core/ordered_json.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// What the app tells one device about itself: present or not, whether the
// device's live view or recordings are open, which cloud live-push job it
// expects, and, riding along, numbered commands and file-list requests.
//
// Everything here keeps object keys in insertion order (OrderedJson), in
// memory as well as on the wire: the device sees keys in the order they
// entered the frame, and a withdrawn key that returns is appended.

// One partial frame as the app composes it for a device. A value type: build
// it with designated initialisers; unset fields are never written.
struct AppPresenceState {
    bool online = false;
    std::optional<bool> watchingMonitor{};
    std::optional<bool> watchingStorage{};
    std::optional<QString> monitorJobId{};
    std::optional<qint64> monitorMediaSeq{};
    std::optional<QString> monitorRtmpUrl{};
    std::optional<QString> monitorCam{};
    bool cancelUpload = false;
    std::optional<qint64> monitorFrames{};
    std::optional<qint64> appSessionId{};  // the installation's terminal id, 1..65535
    std::optional<qint64> maxDelayMs{};
    std::optional<qint64> cmdId{};
    std::optional<qint64> cmd{};
    std::optional<QString> filelistReqId{};  // the empty text ends a request
    std::optional<QString> filelistSource{};
    std::optional<qint64> filelistPage{};

    // The partial frame: an object whose keys come in the fixed order the
    // device expects. An offline state carries only what a device must still
    // hear from an absent app (terminal id, a command, the closed live view,
    // a cancel).
    OrderedJson toJson() const;

    friend bool operator==(const AppPresenceState &, const AppPresenceState &) = default;
};

// The outcome of merging one state into a device's frame in force.
struct PresenceMergeResult {
    OrderedJson previous;  // the frame in force before the merge
    OrderedJson merged;    // the frame after the merge, as published (one-shot keys still in)
    bool forced = false;     // a new file-list request: published even when nothing changed
    bool published = false;  // handed to the publish callback (retained, then unretained)
    QString logLine;         // the dedupe line to print, empty when there is none
};

// The frame in force and the rules that maintain it. Routines of the presence
// worker, usable on the main side too (summaries for its logs).
class AppPresenceFrame final {
public:
    AppPresenceFrame() = delete;

    // The frame in force when a device's presence link opens.
    static OrderedJson openingFrame();
    // The frame that replaces it when a link is closed with an announcement.
    static OrderedJson offlineFrame();

    // The bytes published for `frame` on a link whose terminal id is
    // `appSessionId`: compact UTF-8 JSON; from a terminal id of 1 up,
    // "app_session_id" is that id (replacing a value a state put there, in its
    // place, or appended as the last key).
    static QByteArray payload(const OrderedJson &frame, qint64 appSessionId);
    // The MQTT last will of a link: the offline frame in the same form.
    static QByteArray lastWillPayload(qint64 appSessionId);

    using Publish = std::function<void(const OrderedJson &frame, bool retain)>;

    // Merges `state` (an object; null withdraws a key, "dbg_reason" never
    // reaches the frame) into `inForce`. When the result differs from the
    // frame before, or the state carries a new file-list request, `publish`
    // is called retained and then unretained; afterwards the one-shot keys
    // are dropped from `inForce`. `uid` only feeds the log line.
    static PresenceMergeResult merge(OrderedJson &inForce, const OrderedJson &state, const QString &uid,
                                     const Publish &publish);

    // Removes what a device must hear only once: commands, a cancel, a closed
    // live view with its job keys, an ended file-list request.
    static void dropOneShotKeys(OrderedJson &frame);

    // Frames that carry a command or a cancel are never equal, so they are
    // never swallowed as repeats.
    static bool _stateEquals(const OrderedJson &a, const OrderedJson &b);
    // The frame asks the device for something (a file list, a command, a cancel).
    static bool _payloadIsRequest(const OrderedJson &frame);
    // A one-line summary for logs; "keepalive-only" when nothing notable.
    static QString _payloadTag(const OrderedJson &frame);
};

// ---- messages between the presence worker and the main side ----------------
//
// Each message is an OrderedJson object with a "type" key; the port carries
// it as it is, so key order survives the crossing. A receiver ignores
// anything that is not an object and any type it does not know.

enum class PresenceMessageType {
    // main side to worker
    Connect,
    State,
    Disconnect,
    StatusSeenElsewhere,
    MediaSeen,
    MonitorExitGrace,
    Shutdown,
    // worker to main side
    Alive,
    McuOffline,
    McuAlive,
    CssReady,
};

// What opens (or reopens) a device's presence link; replayed unchanged after
// a worker restart.
struct PresenceConnect {
    QString uid{};  // the device number
    QString host{};
    qint64 port = 0;
    bool tls = false;
    QString clientId{};  // already carrying the "_hb" suffix
    QString username{};
    QString password{};
    QString deviceId{};  // the bootstrap's device id, used in the topics
    qint64 appSessionId = 0;  // 0 for none

    friend bool operator==(const PresenceConnect &, const PresenceConnect &) = default;
};

class PresenceMessage final {
public:
    PresenceMessage() = delete;

    // The type of a received message; none for a non-object or an unknown type.
    static std::optional<PresenceMessageType> typeOf(const OrderedJson &message);
    static QString typeName(PresenceMessageType type);

    static OrderedJson connect(const PresenceConnect &c);
    // `state`: keys of a state, null withdrawing a key.
    static OrderedJson state(const QString &uid, const OrderedJson &state);
    static OrderedJson disconnect(const QString &uid, bool announce);
    static OrderedJson statusSeenElsewhere(const QString &uid);
    static OrderedJson mediaSeen(const QString &uid);
    static OrderedJson monitorExitGrace(const QString &uid);
    static OrderedJson shutdown();
    static OrderedJson alive();
    static OrderedJson mcuOffline(const QString &uid, qint64 elapsedMs);
    static OrderedJson mcuAlive(const QString &uid);
    static OrderedJson cssReady(const QString &uid);

    // Readers: texts absent or null read as empty, integers as 0, flags as
    // false (a missing "announce" as true: the offline announcement is the
    // default).
    static PresenceConnect readConnect(const OrderedJson &message);
    static QString uid(const OrderedJson &message);
    static OrderedJson stateOf(const OrderedJson &message);
    static bool announce(const OrderedJson &message);
    static qint64 elapsedMs(const OrderedJson &message);
};
