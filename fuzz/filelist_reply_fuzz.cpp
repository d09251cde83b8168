// File-list replies and status objects come from devices (over MQTT or the
// hotspot's HTTP answer) and can hold anything. The input bytes are read as
// one JSON reply for every reader of these replies and records, and as text
// for the hotspot-password mask.
#include "messaging/device_status.h"
#include "messaging/filelist_reply.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace {

// A broken promise of the readers is as much a finding as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

void readPage(const OrderedJson &reply) {
    const FilelistPageRead page = readFilelistPage(reply);
    if (page.rejection) require(!page.files && !page.rejection->isEmpty());
    if (!page.files) return;
    const bool deviceObjects = reply[u"files"_s].isArray();
    for (const OrderedJson &entry : *page.files) {
        require(entry.isObject());
        if (deviceObjects) continue;
        require(entry.keys() == (QStringList{u"path"_s, u"size"_s}));
        require(entry[u"path"_s].isString() && !entry[u"path"_s].toString().isEmpty());
        require(entry[u"size"_s].isInteger());
    }
}

void readOutline(const OrderedJson &reply) {
    const FilelistOutlineRead outline = readFilelistOutline(reply);
    if (outline.rejection) require(outline.rows.isEmpty());
    for (const TeslaOutlineRow &row : outline.rows) {
        require(!row.label.isEmpty());
        require(row.effectiveKinds() != 0);
        // The stored form reads back as the same row.
        const std::optional<OrderedJson> stored = OrderedJson::parse(row.toJson().toJson());
        require(stored && TeslaOutlineRow::fromJson(*stored) == row);
    }
}

void readRecords(const OrderedJson &message) {
    (void)AppWifiCfg::fromMessage(message);
    (void)AppWifiStatus::fromJson(message[u"wifi"_s]);
    (void)AppBackupStatus::fromJson(message[u"bk"_s]);
    (void)AppWifiStatus::fromJson(message);
    (void)AppBackupStatus::fromJson(message);
    (void)parseAppBridgeMode(message[u"bridge_mode"_s].toString());
    (void)isMcuMonitorStateBusy(message[u"monitor_state"_s].toString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<OrderedJson> reply = OrderedJson::parse(bytes);
    if (reply) {
        readPage(*reply);
        readOutline(*reply);
        readRecords(*reply);
    }

    const QString text = QString::fromUtf8(bytes);
    const QString masked = maskWifiPsk(text);
    // JSON stays JSON: the key "psk" outside a text value is always a member name.
    if (reply) require(OrderedJson::parse(masked).has_value());
    if (!text.contains(u"\"psk\""_s)) require(masked == text);
    return 0;
}
