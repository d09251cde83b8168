#pragma once

// The rules of handing files to desktop chat applications, in standard C++
// only, so that the Windows layer (win32/) and the portable code use one copy:
// which applications to look for and where, the clipboard's file-drop record,
// how a running window of an application is recognised and chosen, and the
// command lines of the system tools. Texts are UTF-16, as Windows has them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// How to find one chat application.
struct WindowsShareCandidate {
    std::u16string key;
    std::u16string label;
    std::vector<std::u16string> exeNames;
    std::vector<std::u16string> installDirs;   // may hold %VAR% references
    std::vector<std::u16string> registryKeys;  // for "reg query"
};

// The applications looked for, in the order they are offered: WeChat, QQ.
const std::vector<WindowsShareCandidate> &windowsShareCandidates();

// A chat application found on this computer.
struct WindowsShareApp {
    std::u16string key;
    std::u16string label;
    std::u16string exePath;
    std::vector<std::u16string> exeNames;  // lower case
    // The keywords of its window titles: the label, then every executable
    // name without ".exe".
    std::vector<std::u16string> windowTitleKeywords;
    bool operator==(const WindowsShareApp &) const = default;
};

// How an application was reached.
enum class WindowsAppOpenResult { focused, launched, failed };
// "focused", "launched", "failed".
std::u16string windowsAppOpenResultName(WindowsAppOpenResult result);

// One top-level window as enumeration saw it.
struct WindowsTopWindow {
    std::int64_t handle = 0;
    std::u16string title;
    bool isVisible = false;
    bool isIconic = false;
    std::u16string exeName;  // lower case, without folder; empty when unknown
};

// ASCII letters lower-cased: the executable names and keywords of the table
// are ASCII or Han, which has no case.
std::u16string asciiLower(std::u16string text);
std::u16string asciiUpper(std::u16string text);
// White space at both ends removed.
std::u16string trimmed(const std::u16string &text);

// Trimmed, every "/" turned into "\".
std::u16string normalizeWindowsPath(const std::u16string &path);

// The value of an environment variable by its name as written; none when it
// is not set. Names are compared without regard to case.
using WindowsEnvLookup = std::function<std::optional<std::u16string>(const std::u16string &name)>;
// Every "%NAME%" replaced by the variable's value; an unset one stays as it
// is, percent signs included.
std::u16string expandWindowsEnv(const std::u16string &text, const WindowsEnvLookup &env);

std::vector<std::u16string> shareWindowTitleKeywords(const WindowsShareCandidate &candidate);

// Folder by folder (the extra ones first, then the candidate's), each executable
// name in the candidate's order.
std::vector<std::u16string> candidateExePaths(const WindowsShareCandidate &candidate,
                                                  const std::vector<std::u16string> &extraDirs,
                                                  const WindowsEnvLookup &env);

// The folders that the output of "reg query <key>" names in its string
// values.
std::vector<std::u16string> parseRegQueryOutput(const std::u16string &output);

// The applications whose executable `exists`, in table order. `registryDirs`
// reads the folders of one registry key; it is asked only for applications
// that none of their default folders holds.
std::vector<WindowsShareApp> matchWindowsShareApps(
    const std::function<bool(const std::u16string &path)> &exists,
    const std::function<std::vector<std::u16string>(const std::u16string &key)> &registryDirs, const WindowsEnvLookup &env);

bool windowTitleMatches(const std::u16string &title, const std::vector<std::u16string> &keywords);
bool exeNameMatches(const std::u16string &exeName, const std::vector<std::u16string> &exeNames);
// 25 for executable and title, 20 for the executable, 10 for the title; 2 more
// when visible, 1 when not minimised; 0 when neither matches.
int windowScore(const WindowsTopWindow &window, const std::vector<std::u16string> &exeNames,
                const std::vector<std::u16string> &titleKeywords);
// The best scoring window (the first of equals), 0 when none qualifies.
std::int64_t pickWindowToActivate(const std::vector<WindowsTopWindow> &windows,
                                  const std::vector<std::u16string> &exeNames,
                                  const std::vector<std::u16string> &titleKeywords);

// The clipboard's file-drop record (DROPFILES with wide paths and the list
// after it) for these paths, normalised, empty ones left out; empty when no
// path is left.
std::vector<std::uint8_t> dropFilesRecord(const std::vector<std::u16string> &paths);

// One argument of a Windows command line, quoted as the C runtime splits it.
std::u16string quoteWindowsArgument(const std::u16string &argument);
// reg.exe's command line: the program by its full path, "query" and the key.
std::u16string regQueryCommandLine(const std::u16string &regExePath, const std::u16string &key);
// explorer.exe's command line that selects `path`. Explorer splits its own
// command line: its one argument is /select, followed by the path in quotes,
// never the argument quoted as a whole. Empty when the path is empty or
// holds a character no path may hold (a quote, a control character).
std::u16string explorerSelectCommandLine(const std::u16string &explorerExePath, const std::u16string &path);

