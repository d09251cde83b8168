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
// The same for a rate between whole KiB/s (what a device's kbit/s comes to).
QString formatBitRateFromKBps(double kBps, TransferLink link);

// A device reports its upload rate ("up_kbps") in kbit/s; the rate texts
// take KiB/s: 64 kbit/s is 7.8125 KiB/s.
double kibPerSecondFromKbit(qint64 kbit);
