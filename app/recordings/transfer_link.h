#pragma once

#include <QString>
#include <QtGlobal>

// The link that carries a transfer. Rates are counted in payload bytes; the
// link's framing overhead is added back for the rate text.
enum class TransferLink {
    wifiTcp,    // the device's hotspot
    mobileTcp,  // the device's mobile network, and the cloud
    mobileUdp,  // the peer-to-peer link over the mobile network
};

// "TransferLink.wifiTcp", ...
QString toString(TransferLink link);

// The rate text of `kBps` KiB/s of payload on `link`: "870 bps", "9 Kbps",
// "1.1 Mbps". Callers show a plain phase text for rates below 1.
QString formatBitRateFromKBps(qint64 kBps, TransferLink link);
