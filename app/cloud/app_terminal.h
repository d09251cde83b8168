#pragma once

// This installation's terminal id: it tells the devices and the cloud which
// app sent a command, so it travels in MQTT commands and presence frames as
// well as in the hub's own requests. The hub spells these names as
// DeviceStorageApi::_appSessionId and so on.
namespace AppTerminal {

inline constexpr const char *kTerminalIdKey = "app.flag.terminal_id";

// This installation's terminal id, 1..65535, drawn from a secure random
// source on first use.
int _appSessionId();
// When a freshly drawn id is written to the preferences: at once, or when
// storePending() is called (a first start defers it until its first screen
// is drawn; the preferences write and its lock file cost a disk sync).
enum class Store { now, later };

// Replaces the drawn id by the stored one, or stores the drawn one. The id
// is in force from here on either way.
void loadAppFlag(Store store = Store::now);
// Writes an id that loadAppFlag left to store; nothing when none is left.
void storePending();

// Forgets the drawn id, as in a fresh process.
void resetForTests();

}  // namespace AppTerminal
