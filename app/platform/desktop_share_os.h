#pragma once

// Standard C++ only: the Windows side of handing files to other desktop
// applications (win32/desktop_share_win32.cpp). Every call is synchronous;
// the ones that start a process and wait for it are meant for a worker
// thread, the window and clipboard calls for the UI thread.

#include "platform/windows_share_rules.h"

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
namespace Win32Share {

// The clipboard holds these files alone, as a file-drop list.
bool copyFilesToClipboard(const std::vector<std::u16string> &paths);
// Shows the file selected in the file explorer: true when explorer.exe ran.
bool revealInExplorer(const std::u16string &path);
// The explorer that revealInExplorer runs: explorer.exe of the Windows
// folder, by its full path; empty when that folder cannot be read.
std::u16string explorerExePath();
// revealInExplorer with the program named: the Windows tests run a stand-in
// that records its command line, since the system's explorer.exe is the
// desktop's own shell and cannot be replaced there.
bool revealInExplorerWith(const std::u16string &explorerExe, const std::u16string &path);
// Every top-level window, in the order the system reports them.
std::vector<WindowsTopWindow> enumerateTopLevelWindows();
// The window is in front afterwards.
bool activateWindow(std::int64_t handle);
bool focusRunningAppWindow(const std::vector<std::u16string> &exeNames, const std::vector<std::u16string> &titleKeywords);
// A running window of the application brought to the front, else the
// program started on its own.
WindowsAppOpenResult openWindowsApp(const std::u16string &exePath, const std::vector<std::u16string> &exeNames,
                                    const std::vector<std::u16string> &titleKeywords);
// The folders named by the string values of a registry key, read through
// the system's reg.exe; empty on any failure.
std::vector<std::u16string> readRegistryInstallDirs(const std::u16string &key);
// The chat applications installed here.
std::vector<WindowsShareApp> detectWindowsShareApps();

}  // namespace Win32Share
#endif
