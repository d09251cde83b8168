/*
 * Turns a CSQ reading into a level, and from it a colour, a short label and a hint for stalled
 * video. The label and the hint go through cellSignalLevel(), so its thresholds decide for both;
 * the dBm text uses the raw reading.
 */
#include "models/cell_signal_rules.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

std::optional<int> cellSignalLevel(std::optional<int> csq) {
    // The order matters: 99 lies above 31 but means "no signal", not
    // "unknown".
    if (!csq || *csq < 0) return std::nullopt;
    const int v = *csq;
    if (v == 99) return 0;
    if (v > 31) return std::nullopt;
    // Each bound is the first value of the next level: 13 gives 1, 14 gives 2, 22 gives 4 and 23
    // gives 5.
    if (v < 14) return 1;
    if (v < 17) return 2;
    if (v < 20) return 3;
    if (v < 23) return 4;
    return 5;
}

QString cellSignalLevelColour(int level) {
    if (level <= 1) return u"#FF5A4F"_s;
    if (level == 2) return u"#FFA940"_s;
    if (level == 3) return u"#FFD666"_s;
    return u"#FFFFFF"_s;
}

std::optional<QString> cellSignalShortLabel(std::optional<int> csq) {
    const std::optional<int> level = cellSignalLevel(csq);
    if (!level) return std::nullopt;
    switch (*level) {
    case 0: return tr(u"无信号"_s);
    case 1: return tr(u"信号差"_s);
    case 2: return tr(u"信号弱"_s);
    case 3: return tr(u"信号一般"_s);
    default: return std::nullopt;
    }
}

std::optional<QString> cellSignalValueText(std::optional<int> csq) {
    if (!csq || *csq < 0 || *csq > 31) return std::nullopt;
    // Steps of 2 dBm: 0 gives -113dBm and 31 gives -51dBm.
    return QString::number(2 * *csq - 113) + u"dBm"_s;
}

std::optional<QString> cellSignalBufferingHint(std::optional<int> csq, bool linkPoor) {
    const std::optional<int> level = cellSignalLevel(csq);
    // The device's signal is named before linkPoor, which counts only at level 4 or 5 or with an
    // unknown level.
    if (level && *level <= 2) return tr(u"设备所在位置 4G 信号弱,画面可能卡顿"_s);
    if (level && *level == 3) return tr(u"设备所在位置 4G 信号一般,画面可能卡顿"_s);
    if (linkPoor) return tr(u"网络传输不畅,画面可能卡顿或打不开"_s);
    return std::nullopt;
}
