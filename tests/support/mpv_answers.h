#pragma once

// Waiting in a test for what a player answers: its engine is made on the
// players' worker thread, and its requests are answered through the event
// loop, which runs meanwhile.

#include "playback/device_video_player_page_state.h"
#include "playback/mpv_player.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>

// Runs the event loop until `future` is finished or `ms` have passed; true
// when it finished.
template <typename T>
bool awaitFinished(const QFuture<T> &future, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!future.isFinished()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The answer of `future`, or `fallback` when none came in time.
template <typename T>
T awaitAnswer(const QFuture<T> &future, T fallback = T(), int ms = 15000) {
    return awaitFinished(future, ms) ? future.result() : fallback;
}

// Makes the player's engine and waits for it: true when it is there.
inline bool startNow(MpvPlayer &player, int ms = 15000) { return awaitAnswer(player.start(), false, ms); }

// Waits until the engine has carried out every request made so far, so that
// a synchronous read sees them.
inline bool settleNow(MpvPlayer &player, int ms = 15000) { return awaitFinished(player.settled(), ms); }

// Waits until no engine is left of earlier tests but the shared live player,
// which is never ended: engines end on a worker thread after their players
// have gone. True when that came in time.
inline bool awaitQuietEngines(int ms = 15000) {
    QDeadlineTimer deadline(ms);
    const auto lasting = [] { return DeviceVideoPlayerPageState::sharedPlayerIfMade() ? 1 : 0; };
    while (MpvPlayer::enginesAlive() > lasting()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
