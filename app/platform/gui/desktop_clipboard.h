#pragma once

#include <QByteArray>

#include <optional>

// The desktop's clipboard for the QR scanner: on Windows the Win32 clipboard
// (its bitmap, else a copied image file), elsewhere QClipboard (a bitmap,
// else a copied image file). Built into the application library only, where
// the GUI library is linked; start-up installs it behind ClipboardSeam.
void installDesktopClipboard();

// The QClipboard form on its own, so that it can be tried on any desktop.
// Meant for a worker thread: the clipboard is read on the UI thread, the
// bitmap encoded and the file read where it is called.
std::optional<QByteArray> readQtClipboardImageBytes();
