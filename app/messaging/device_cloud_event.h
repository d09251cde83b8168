#pragma once

#include "core/ordered_json.h"
#include "messaging/device_status.h"
#include "messaging/filelist_reply.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// What a device message was. The order is the index, which callers use.
enum class AppDeviceCloudEventType {
    online,             // a status report, or a live-push notice (css_ready, css_stopped)
    bridgeModeUpdated,  // msg_type "bridge_mode"
    tfInserted,
    tfRemoved,
    usbInserted,
    usbRemoved,
    mcuPresence,      // msg_type "mcu_presence"
    filelistPage,     // msg_type "filelist_page"
    filelistOutline,  // msg_type "filelist_outline"
    wifiCfg,          // msg_type "wifi_cfg"
    unknown,          // anything else
};

// "AppDeviceCloudEventType." followed by the value's name.
QString toString(AppDeviceCloudEventType type);

// One message from a device's topics (or the file list its hotspot serves).
// Every field but type, topic, payload, receivedAt, retained, pushed and
// outline carries the value of the wire key of its name; none when the key is
// absent or null, or when the message kind does not carry that field.
struct AppDeviceCloudEvent {
    AppDeviceCloudEventType type = AppDeviceCloudEventType::unknown;
    QString topic;
    // The text as received; for wifi_cfg the same with the hotspot password
    // masked. The peer-to-peer layer reads the raw text from here.
    QString payload;
    QDateTime receivedAt;  // local time when parsing began
    std::optional<QString> uid;
    std::optional<qint64> capacity_mb;
    std::optional<AppBridgeMode> bridge_mode;
    std::optional<AppBridgeMode> bridge_prefer;
    std::optional<qint64> seq;
    std::optional<qint64> mcu_session_id;
    std::optional<QString> vehicle_model;
    std::optional<QString> mcu_version;
    std::optional<QString> mcu_build_time;
    std::optional<QString> py_version;
    std::optional<QString> py_build_time;
    std::optional<bool> online;
    std::optional<bool> mcu_online;
    std::optional<qint64> server_session_id;
    std::optional<bool> tf_present;
    std::optional<bool> usb_present;
    std::optional<QString> disk_warn;
    bool retained = false;
    std::optional<QString> up_job;
    std::optional<qint64> up_sent;
    std::optional<qint64> up_total;
    std::optional<qint64> up_kbps;
    std::optional<qint64> up_progress;
    std::optional<qint64> csq;
    std::optional<QString> monitor_state;
    bool pushed = false;  // a live-push notice (css_ready, css_stopped)
    std::optional<QString> monitor_codec;
    std::optional<bool> live_ready;
    std::optional<qint64> live_prebuf_kb;
    std::optional<QString> tl_st;
    std::optional<qint64> tl_cm;
    std::optional<QString> tl_name;
    std::optional<qint64> tl_cpos;
    std::optional<qint64> tl_pts;
    std::optional<QString> rp;
    std::optional<qint64> cmd_ack;
    std::optional<qint64> cmd_last;
    std::optional<qint64> cmd_ack_sid;
    std::optional<qint64> live_owner;
    std::optional<qint64> dl_owner;
    std::optional<QString> req_id;
    std::optional<QString> source;
    std::optional<qint64> total_files;
    std::optional<qint64> page;
    std::optional<bool> eof;
    std::optional<QList<OrderedJson>> files;
    std::optional<QList<TeslaOutlineRow>> outline;
    std::optional<qint64> kind;
    std::optional<AppWifiCfg> wifi_cfg;
    std::optional<AppWifiStatus> wifi;
    std::optional<AppBackupStatus> bk;
};

// The outcome of reading one message: an event, or a message that is refused
// as a whole (a number field holding a text, a list or an object; a number
// that does not fit 64 bits; "live_ready" of another kind; "upload_app_log"
// from a topic other than the cloud's push topic). A refused message yields
// no event at all: it is not an `unknown` event, which the home screen would
// count as a heartbeat. The parser has already logged it, once; callers drop
// it (the MQTT session goes on with its next message, the hotspot file-list
// fetch falls back to MQTT).
struct AppDeviceCloudParseResult {
    std::optional<AppDeviceCloudEvent> event;
    QString rejection;  // why the message was refused; empty with an event

    bool rejected() const { return !event.has_value(); }
};

// What the parser calls for the messages that ask the application itself for
// something. The start-up, above this layer, installs them; unset, nothing is
// called.
class DeviceMessageHooks final {
public:
    DeviceMessageHooks() = delete;
    // Called with the message's device number for "upload_app_log".
    static std::function<void(const QString &uid)> onUploadAppLog;
    // Called for "feedback_reply".
    static std::function<void()> onFeedbackReply;
};

// Reads one device message. Text that is not JSON gives an `unknown` event
// with the given retained flag; JSON that is not an object an `unknown` event
// that is not retained. Calls DeviceMessageHooks::onFeedbackReply and
// DeviceMessageHooks::onUploadAppLog for the messages that ask for them (when set,
// without waiting for what they start). Never throws.
AppDeviceCloudParseResult parseAppDeviceCloudEvent(const QString &payload, const QString &topic,
                                                   bool retained = false);

// The part of a topic "devices/<id>/..." after the device id ("up/status",
// "down/push"); empty for a topic of another shape.
QString deviceTopicKind(const QString &topic);

// The process-wide diagnostic memory of the parser: the last live heartbeat
// line printed with its time, and the recent key-frame check words.
class DeviceMessageDiagnostics final {
public:
    DeviceMessageDiagnostics() = delete;
    static void resetForTests();
};
