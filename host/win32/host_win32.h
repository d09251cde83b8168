#pragma once

// The Windows start-up around the program's window: console, COM, arguments,
// the first rectangle of the main window and its title bar's theme. Plain
// Win32: the window itself is made by the UI toolkit, these work on its
// handle.

#include <string>
#include <vector>

#include <windows.h>

namespace winhost {

// Attaches to the console of the parent process; without one, and under a
// debugger, opens a console of its own. Then COM for the main thread as a
// single-threaded apartment (never uninitialised: the process ends itself).
void PrepareProcess();

// A console for a program started from a debugger: standard output and error
// go to it (each falls back to standard output's descriptor).
void OpenDebugConsole();

// The arguments after the program's own name, as UTF-8 (an argument that is
// not valid UTF-16 becomes an empty text).
std::vector<std::string> EntryArgumentsUtf8();

// A wide text (or none) as UTF-8; empty when it is not valid UTF-16.
std::string WideToUtf8(const wchar_t *text);

// The monitor's DPI nearest to a point given in device pixels (96 when the
// system does not tell).
unsigned MonitorDpiAt(POINT point);

// Places the window at its first rectangle (outer rectangle, device pixels,
// from the DPI of the monitor nearest the origin), without showing it.
void PlaceMainWindow(HWND window);

// Dark or light title bar from the user's "AppsUseLightTheme"; a value that
// cannot be read leaves the frame as the system draws it.
void ApplyTitleBarTheme(HWND window);

// For the toolkit's native event filter: reapplies the theme on
// WM_DWMCOLORIZATIONCOLORCHANGED. Returns whether the message was that one.
bool HandleThemeMessage(HWND window, UINT message);

}  // namespace winhost
