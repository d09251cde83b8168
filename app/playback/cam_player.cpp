// The interface's meta-object lives here: its header has no other source.
#include "playback/cam_player.h"
