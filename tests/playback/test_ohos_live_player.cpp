/*
 * Checks that three successive creations of the player each yield null.
 */
#include "playback/ohos_live_player.h"

#include "support/task_runner.h"

#include <gtest/gtest.h>

TEST(OhosLivePlayer, CreateYieldsNoneEveryTime) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runTask(OhosLivePlayer::create()), nullptr);
}
