// The native live engine's type has no implementation on the desktop; this
// file gives its signals their home.
#include "playback/ohos_live_player.h"
