#pragma once

// The grouped playback screen's rules without widgets: its screen layouts
// and the geometry that decides between the list beside the picture and the
// list below it.

#include "models/tesla_clip_group.h"

#include <QSizeF>
#include <QString>

// The user's choice of screen layout, in cycling order.
enum class PlaybackLayout { automatic, side, stacked };

// "自动", "左右", "上下", translated.
QString playbackLayoutLabel(PlaybackLayout layout);
// The next choice of the layout button; `side` is skipped when it does not fit.
PlaybackLayout playbackLayoutNextFor(PlaybackLayout current, bool sideAllowed);

struct PlaybackScreenGeometry {
    bool autoSide = false;
    double panelWidth = 0;
    bool sideAllowed = false;
    bool side = false;
    // From the window size and the user's choice.
    static PlaybackScreenGeometry of(QSizeF window, PlaybackLayout layout);
};

// A one-camera arrangement without a camera list ("单路").
bool isSingleCameraLayout(const TeslaClipLayout &layout);
