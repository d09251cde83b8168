/*
 * Turns payload rates into rate texts that include the link's framing overhead. Whole rates go
 * through the fractional overload, so both give the same text.
 */
#include "recordings/transfer_link.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

QString toString(TransferLink link) {
    switch (link) {
    case TransferLink::wifiTcp: return u"TransferLink.wifiTcp"_s;
    case TransferLink::mobileTcp: return u"TransferLink.mobileTcp"_s;
    case TransferLink::mobileUdp: return u"TransferLink.mobileUdp"_s;
    }
    return {};
}

QString formatBitRateFromKBps(qint64 kBps, TransferLink link) { return formatBitRateFromKBps(double(kBps), link); }

// A kbit is 1000 bits but a KiB 1024 bytes: 64 kbit/s is 8000 bytes/s, divided by 1024.
double kibPerSecondFromKbit(qint64 kbit) { return double(kbit) * 1000.0 / 8.0 / 1024.0; }

QString formatBitRateFromKBps(double kBps, TransferLink link) {
    // Bytes on the wire per payload byte: TCP/IP headers of a full segment
    // (1554 or 1514 bytes per 1460), and our UDP framing (1114 per 1024).
    double factor = 1.0;
    switch (link) {
    case TransferLink::wifiTcp: factor = 1.0643835616438355; break;
    case TransferLink::mobileTcp: factor = 1.036986301369863; break;
    case TransferLink::mobileUdp: factor = 1.087890625; break;
    }
    // 8192 is the bits in a KiB. 1 KiB/s over mobileUdp is 8192 * 1.087890625 = 8912 bps, shown as
    // "9 Kbps".
    const qint64 bps = qint64(std::round(kBps * 8192.0 * factor));
    if (bps >= 1'000'000) return QString::number(double(bps) / 1'000'000.0, 'f', 1) + u" Mbps"_s;
    if (bps < 1000) return QString::number(bps) + u" bps"_s;
    return QString::number(qint64(std::round(double(bps) / 1000.0))) + u" Kbps"_s;
}
