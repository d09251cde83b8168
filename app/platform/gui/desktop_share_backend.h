#pragma once

// The desktop's side of sharing files: on Windows the Win32 clipboard
// (a file-drop list), the file explorer and the chat applications found
// there; elsewhere the clipboard as a list of file URLs, the file manager
// and no chat applications. Built into the application library only, where
// the GUI library is linked; start-up installs it as DesktopShare's backend.
void installDesktopShare();
