// Device messages come from devices and from whoever can publish on the
// broker, and the hotspot serves its file list as it likes: the parser, with
// the file-list readers inside it, must survive any text. The first input
// byte chooses the retained flag (bit 0) and the topic (bits 1-3); the rest is
// the payload, decoded as UTF-8 the way the MQTT session decodes messages.
#include "core/app_log.h"
#include "core/ordered_json.h"
#include "entry/app_entry.h"
#include "messaging/device_cloud_event.h"
#include "messaging/device_status.h"
#include "messaging/filelist_reply.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace {

// A broken promise of the parser is as much a finding as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

const QString kTopics[8] = {
    u"devices/D1/up/status"_s,  u"devices/D1/down/push"_s,    u"devices/D1/up/filelist"_s, u"local/D1/up/filelist"_s,
    u"devices/D1/up/wifi"_s,    u"devices/D1/up/down/push"_s, u"devices//down/push"_s,     u"devices/D1/up/p2p"_s,
};

int g_uploads = 0;
int g_feedback = 0;

void checkEvent(const AppDeviceCloudEvent &e, const QString &payload, const QString &topic, bool retained) {
    using T = AppDeviceCloudEventType;
    require(e.topic == topic);
    if (e.type == T::wifiCfg) {
        require(e.payload == maskWifiPsk(payload));
        require(maskWifiPsk(e.payload) == e.payload);
    } else {
        require(e.payload == payload);
    }
    require(e.receivedAt.isValid());
    require(!e.retained || retained);
    require(!e.retained || e.type == T::online || e.type == T::mcuPresence || e.type == T::wifiCfg ||
            e.type == T::unknown);
    require(!e.pushed || (e.type == T::online && e.monitor_state && e.monitor_state->startsWith(u"css_"_s)));
    require(!e.tl_cpos || *e.tl_cpos >= 0);
    require(!e.files || e.type == T::filelistPage);
    require(!e.outline || e.type == T::filelistOutline);
    if (e.outline)
        for (const TeslaOutlineRow &row : *e.outline) require(!row.label.isEmpty());
    require(!e.wifi_cfg || e.type == T::wifiCfg);
    (void)toString(e.type);
}

}  // namespace

// Only libFuzzer calls this: its runs print nothing of the parser's lines,
// while the corpus replay keeps naming each input on standard output.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool hooksSet = [] {
        DeviceMessageHooks::onUploadAppLog = [](const QString &) { ++g_uploads; };
        DeviceMessageHooks::onFeedbackReply = [] { ++g_feedback; };
        return true;
    }();
    (void)hooksSet;

    const std::uint8_t selector = size > 0 ? data[0] : 0;
    const bool retained = selector & 1;
    const QString &topic = kTopics[(selector >> 1) & 7];
    const QString payload = size > 1 ? QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1))
                                     : QString();

    const int uploadsBefore = g_uploads;
    const AppDeviceCloudParseResult result = parseAppDeviceCloudEvent(payload, topic, retained);
    require(result.rejected() != result.rejection.isEmpty());
    if (result.event) checkEvent(*result.event, payload, topic, retained);
    // Only the cloud's push topic may make the app upload its log.
    if (g_uploads != uploadsBefore) require(deviceTopicKind(topic) == u"down/push"_s && !result.rejected());

    // The readers on their own, whatever the message says it is, and the log
    // mask over the text as any logged line would carry it.
    if (const std::optional<OrderedJson> json = OrderedJson::parse(payload); json && json->isObject()) {
        const FilelistOutlineRead outline = readFilelistOutline(*json);
        require(!outline.rejection || outline.rows.isEmpty());
        const FilelistPageRead page = readFilelistPage(*json);
        require(!page.rejection || !page.files);
    }
    (void)LogMask::apply(payload);
    return 0;
}
