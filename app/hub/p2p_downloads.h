#pragma once

// What the peer-to-peer download takes from the hub: the device's MQTT
// session, the naming routine, the commit of a buffer and the outcome report.

#include "p2p/p2p_download.h"

namespace DeviceStorageApi {

// The hooks P2pDownload::run is handed by the download lanes. The commit
// writes the sidecar with "via" "p2p".
P2pDownloadHooks p2pDownloadHooks();

}  // namespace DeviceStorageApi
