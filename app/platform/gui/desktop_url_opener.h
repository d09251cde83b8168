#pragma once

// The desktop's URL opener (QDesktopServices: the default browser for web
// addresses, the default application for files). Built into the application
// library only, where the GUI library is linked; start-up installs it as the
// UrlOpener.
void installDesktopUrlOpener();
