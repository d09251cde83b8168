#pragma once

#include <QString>

#include <optional>

// The mobile-signal rules of the device's modem reading (the CSQ value of
// AT+CSQ: 0..31, 99 when the modem cannot tell).

// 0 (no signal) .. 5 (excellent); none when the value tells nothing.
std::optional<int> cellSignalLevel(std::optional<int> csq);
// "#RRGGBB" of the lit bars of a level 0..5.
QString cellSignalLevelColour(int level);
// The short label of levels 0..3, translated; none otherwise.
std::optional<QString> cellSignalShortLabel(std::optional<int> csq);
// "-51dBm" for 0..31; none otherwise.
std::optional<QString> cellSignalValueText(std::optional<int> csq);
// The line under a stalled video, translated; none when the signal does not
// explain the stall.
std::optional<QString> cellSignalBufferingHint(std::optional<int> csq, bool linkPoor);
