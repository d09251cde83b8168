/*
 * Gives the same answers for every input: no level, label, value text or buffering hint, and white
 * as the colour.
 */
#include "core/cell_signal_rules.h"

std::optional<int> cellSignalLevel(std::optional<int>) { return std::nullopt; }
QString cellSignalLevelColour(int) { return QStringLiteral("#FFFFFF"); }
std::optional<QString> cellSignalShortLabel(std::optional<int>) { return std::nullopt; }
std::optional<QString> cellSignalValueText(std::optional<int>) { return std::nullopt; }
std::optional<QString> cellSignalBufferingHint(std::optional<int>, bool) { return std::nullopt; }
