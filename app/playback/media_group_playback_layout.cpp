/*
 * Works out the grouped playback screen's layout from plain values and keeps no state. The
 * geometry turns a window size and the user's choice into a final side or stacked answer, and the
 * layout button's cycling takes a sideAllowed flag like the one the geometry computes.
 */
#include "playback/media_group_playback_layout.h"

#include "core/l10n.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

QString playbackLayoutLabel(PlaybackLayout layout) {
    switch (layout) {
    case PlaybackLayout::automatic: return ::tr(u"自动"_s);
    case PlaybackLayout::side: return ::tr(u"左右"_s);
    case PlaybackLayout::stacked: return ::tr(u"上下"_s);
    }
    return {};
}

PlaybackLayout playbackLayoutNextFor(PlaybackLayout current, bool sideAllowed) {
    // A side choice that does not fit counts as stacked, so the next step is automatic rather than
    // stacked again.
    if (current == PlaybackLayout::side && !sideAllowed) current = PlaybackLayout::stacked;
    PlaybackLayout next = PlaybackLayout::automatic;
    switch (current) {
    case PlaybackLayout::automatic: next = PlaybackLayout::side; break;
    case PlaybackLayout::side: next = PlaybackLayout::stacked; break;
    case PlaybackLayout::stacked: next = PlaybackLayout::automatic; break;
    }
    if (next == PlaybackLayout::side && !sideAllowed) return PlaybackLayout::stacked;
    return next;
}

PlaybackScreenGeometry PlaybackScreenGeometry::of(QSizeF window, PlaybackLayout layout) {
    PlaybackScreenGeometry g;
    const double w = window.width();
    const double h = window.height();
    g.autoSide = w > h && w >= 700;
    g.panelWidth = std::min(0.34 * w, 220.0);
    // At 545 wide the panel takes 185.3 and leaves 359.7, too little; at 546 it leaves 360.36 and
    // side is allowed.
    g.sideAllowed = w - g.panelWidth >= 360;
    if (!g.sideAllowed || layout == PlaybackLayout::stacked)
        g.side = false;
    else if (layout == PlaybackLayout::side)
        g.side = true;
    else
        g.side = g.autoSide;
    return g;
}

bool isSingleCameraLayout(const TeslaClipLayout &layout) { return !layout.cameraList && layout.oneOnScreen(); }
