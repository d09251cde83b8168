#pragma once

// Whether this session names a D-Bus session bus: DBUS_SESSION_BUS_ADDRESS,
// or the user bus at $XDG_RUNTIME_DIR/bus. Without one, GLib and libdbus
// would try to launch a bus of their own (dbus-launch under X11) when asked
// to connect, so callers ask this first. Not on Windows.
bool sessionBusConfigured();
