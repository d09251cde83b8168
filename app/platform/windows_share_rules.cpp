/*
 * Works out which chat applications are installed, which of their windows suits best, and which
 * bytes or command lines hand files over. The candidate table is the starting point: its folders
 * have environment references expanded, are joined with the executable names and go to the
 * caller's `exists`, and registry folders are asked for only when these fail. Window scoring takes
 * lists of the same kind, executable names and title keywords. The functions keep no changing
 * state, and files, registry and environment are reached only through callbacks.
 */
#include "platform/windows_share_rules.h"

#include <algorithm>

namespace {

// The carriage return must count: parseRegQueryOutput() cuts lines at "\n" only and leaves it to
// trimmed() to drop the "\r" before it.
bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

bool endsWithNoCase(const std::u16string &text, const std::u16string &suffix) {
    // Has to come first: the unsigned subtraction below would wrap for a shorter text, and substr
    // would throw.
    if (text.size() < suffix.size()) return false;
    return asciiLower(text.substr(text.size() - suffix.size())) == asciiLower(suffix);
}

// Lowest byte first whatever the host's byte order: 20 becomes 14 00 00 00.
void putLe32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t((value >> (8 * i)) & 0xFF));
}

void putLe16(std::vector<std::uint8_t> &out, char16_t unit) {
    out.push_back(std::uint8_t(unit & 0xFF));
    out.push_back(std::uint8_t((unit >> 8) & 0xFF));
}

}  // namespace

// Built at the first call and kept for the whole run, so the reference stays valid. Order matters
// within a row too: earlier folders win over later ones, and inside one folder the earlier
// executable name wins.
const std::vector<WindowsShareCandidate> &windowsShareCandidates() {
    static const std::vector<WindowsShareCandidate> candidates = {
        {u"wechat",
         u"微信",
         {u"WeChat.exe", u"Weixin.exe"},
         {u"%ProgramFiles%\\Tencent\\WeChat", u"%ProgramFiles(x86)%\\Tencent\\WeChat", u"%ProgramFiles%\\Tencent\\Weixin",
          u"%ProgramFiles(x86)%\\Tencent\\Weixin", u"D:\\Program Files\\Tencent\\WeChat",
          u"D:\\Program Files (x86)\\Tencent\\WeChat"},
         {u"HKCU\\Software\\Tencent\\WeChat", u"HKLM\\SOFTWARE\\WOW6432Node\\Tencent\\WeChat",
          u"HKLM\\SOFTWARE\\Tencent\\WeChat"}},
        {u"qq",
         u"QQ",
         {u"QQ.exe"},
         {u"%ProgramFiles%\\Tencent\\QQNT", u"%ProgramFiles(x86)%\\Tencent\\QQNT", u"%ProgramFiles%\\Tencent\\QQ\\Bin",
          u"%ProgramFiles(x86)%\\Tencent\\QQ\\Bin", u"%LOCALAPPDATA%\\Programs\\Tencent\\QQNT"},
         {u"HKCU\\Software\\Tencent\\QQNT", u"HKCU\\Software\\Tencent\\QQ2009",
          u"HKLM\\SOFTWARE\\WOW6432Node\\Tencent\\QQ2009"}},
    };
    return candidates;
}

std::u16string windowsAppOpenResultName(WindowsAppOpenResult result) {
    switch (result) {
    case WindowsAppOpenResult::focused:
        return u"focused";
    case WindowsAppOpenResult::launched:
        return u"launched";
    case WindowsAppOpenResult::failed:
        // Leaves the switch so that a value outside the enumeration ends in the same text.
        break;
    }
    return u"failed";
}

std::u16string asciiLower(std::u16string text) {
    for (char16_t &c : text)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return text;
}

std::u16string asciiUpper(std::u16string text) {
    for (char16_t &c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return text;
}

std::u16string trimmed(const std::u16string &text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    // For a text of nothing but white space, begin has reached end, and this gives an empty
    // string.
    return text.substr(begin, end - begin);
}

std::u16string normalizeWindowsPath(const std::u16string &path) {
    std::u16string out = trimmed(path);
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return out;
}

// One pass from left to right; a value put in is not searched for further references. With A set
// to x, "%A%\b%" gives "x\b%", since the last percent sign has no partner and is copied as it
// stands.
std::u16string expandWindowsEnv(const std::u16string &text, const WindowsEnvLookup &env) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out += text[i++];
            continue;
        }
        const std::size_t close = text.find(u'%', i + 1);
        if (close == std::u16string::npos) {
            out += text.substr(i);
            break;
        }
        if (close == i + 1) {  // "%%" names nothing; the second may open one
            out += u'%';
            ++i;
            continue;
        }
        const std::u16string name = text.substr(i + 1, close - i - 1);
        // An empty lookup function counts as "not set"; calling it would throw.
        const std::optional<std::u16string> value = env ? env(name) : std::nullopt;
        out += value ? *value : text.substr(i, close - i + 1);
        i = close + 1;
    }
    return out;
}

std::vector<std::u16string> shareWindowTitleKeywords(const WindowsShareCandidate &candidate) {
    std::vector<std::u16string> keywords;
    // Keeps the first of equal words, compared exactly, so a label that equals its executable's
    // name without ".exe" appears once.
    const auto add = [&](const std::u16string &word) {
        if (word.empty() || std::find(keywords.begin(), keywords.end(), word) != keywords.end()) return;
        keywords.push_back(word);
    };
    add(candidate.label);
    for (const std::u16string &name : candidate.exeNames)
        add(endsWithNoCase(name, u".exe") ? name.substr(0, name.size() - 4) : name);
    return keywords;
}

// Two folders F and G with the names a and b give F\a, F\b, G\a, G\b. The caller takes the first
// that exists, so this order is the order of preference.
std::vector<std::u16string> candidateExePaths(const WindowsShareCandidate &candidate,
                                                  const std::vector<std::u16string> &extraDirs,
                                                  const WindowsEnvLookup &env) {
    std::vector<std::u16string> folders = extraDirs;
    folders.insert(folders.end(), candidate.installDirs.begin(), candidate.installDirs.end());
    std::vector<std::u16string> paths;
    for (const std::u16string &raw : folders) {
        // Expanded before it is normalised, so that slashes and outer blanks coming from a
        // variable's value are put right as well.
        const std::u16string folder = normalizeWindowsPath(expandWindowsEnv(raw, env));
        // An empty folder has no last character to look at below, and would name a file in the
        // root.
        if (folder.empty()) continue;
        for (const std::u16string &name : candidate.exeNames)
            paths.push_back(folder.back() == u'\\' ? folder + name : folder + u'\\' + name);
    }
    return paths;
}

// Takes what follows the type name on each line: "  Path  REG_SZ  C:\Apps\Chat" gives
// "C:\Apps\Chat". Lines without the type, such as the key's own heading, add nothing.
std::vector<std::u16string> parseRegQueryOutput(const std::u16string &output) {
    static const std::u16string kind = u"REG_SZ";
    std::vector<std::u16string> folders;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find(u'\n', start);
        if (end == std::u16string::npos) end = output.size();
        const std::u16string line = output.substr(start, end - start);
        const std::size_t at = line.find(kind);
        if (at != std::u16string::npos) {
            const std::u16string value = trimmed(line.substr(at + kind.size()));
            // Only a value with a path separator can be a folder; a version number or a plain word
            // is dropped.
            if (value.find(u'\\') != std::u16string::npos || value.find(u'/') != std::u16string::npos)
                folders.push_back(value);
        }
        // For the last line end is the size, so start moves past it and the loop stops; empty
        // output passes through once as one empty line.
        start = end + 1;
    }
    return folders;
}

std::vector<WindowsShareApp> matchWindowsShareApps(
    const std::function<bool(const std::u16string &path)> &exists,
    const std::function<std::vector<std::u16string>(const std::u16string &key)> &registryDirs, const WindowsEnvLookup &env) {
    std::vector<WindowsShareApp> found;
    const auto firstExisting = [&](const std::vector<std::u16string> &paths) -> std::optional<std::u16string> {
        for (const std::u16string &path : paths)
            if (exists(path)) return path;
        return std::nullopt;
    };
    for (const WindowsShareCandidate &candidate : windowsShareCandidates()) {
        std::optional<std::u16string> path = firstExisting(candidateExePaths(candidate, {}, env));
        // The registry is a second resort, and an empty callback switches it off.
        if (!path && registryDirs) {
            for (const std::u16string &key : candidate.registryKeys) {
                const std::vector<std::u16string> dirs = registryDirs(key);
                // Without folders the call below would only try the default paths again, which
                // have just failed.
                if (dirs.empty()) continue;
                path = firstExisting(candidateExePaths(candidate, dirs, env));
                if (path) break;
            }
        }
        if (!path) continue;
        WindowsShareApp app;
        app.key = candidate.key;
        app.label = candidate.label;
        app.exePath = *path;
        // Lower case because exeNameMatches() compares with names in that form.
        for (const std::u16string &name : candidate.exeNames) app.exeNames.push_back(asciiLower(name));
        app.windowTitleKeywords = shareWindowTitleKeywords(candidate);
        found.push_back(std::move(app));
    }
    return found;
}

bool windowTitleMatches(const std::u16string &title, const std::vector<std::u16string> &keywords) {
    if (title.empty()) return false;
    const std::u16string lower = asciiLower(title);
    for (const std::u16string &keyword : keywords) {
        const std::u16string word = asciiLower(trimmed(keyword));
        // An empty word is found in every text, so a blank keyword would match any window.
        if (word.empty()) continue;
        if (lower.find(word) != std::u16string::npos) return true;
    }
    return false;
}

// The whole name must be equal, not a part of it. Only the list's side is trimmed and lower-cased
// here, so `exeName` has to arrive in lower case.
bool exeNameMatches(const std::u16string &exeName, const std::vector<std::u16string> &exeNames) {
    if (exeName.empty()) return false;
    for (const std::u16string &name : exeNames)
        if (asciiLower(trimmed(name)) == exeName) return true;
    return false;
}

int windowScore(const WindowsTopWindow &window, const std::vector<std::u16string> &exeNames,
                const std::vector<std::u16string> &titleKeywords) {
    const bool exe = exeNameMatches(window.exeName, exeNames);
    const bool title = windowTitleMatches(window.title, titleKeywords);
    if (!exe && !title) return 0;
    // The extras add at most 3, so they never outweigh a better kind of match: a title alone
    // reaches 13, below 20, and an executable alone 23, below 25.
    int score = exe && title ? 25 : exe ? 20 : 10;
    if (window.isVisible) score += 2;
    if (!window.isIconic) score += 1;
    return score;
}

std::int64_t pickWindowToActivate(const std::vector<WindowsTopWindow> &windows,
                                  const std::vector<std::u16string> &exeNames,
                                  const std::vector<std::u16string> &titleKeywords) {
    int best = 0;
    std::int64_t chosen = 0;
    for (const WindowsTopWindow &window : windows) {
        const int score = windowScore(window, exeNames, titleKeywords);
        // Strictly greater: the earlier window wins a tie, and a score of 0 is never chosen.
        if (score > best) {
            best = score;
            chosen = window.handle;
        }
    }
    return chosen;
}

// A header of five 4-byte fields, then each path with its own zero unit, then one more zero unit.
// For the single path "C:\a" that is 20 + 8 + 2 + 2 = 32 bytes.
std::vector<std::uint8_t> dropFilesRecord(const std::vector<std::u16string> &paths) {
    std::vector<std::u16string> kept;
    for (const std::u16string &path : paths) {
        std::u16string normal = normalizeWindowsPath(path);
        if (!normal.empty()) kept.push_back(std::move(normal));
    }
    if (kept.empty()) return {};
    std::vector<std::uint8_t> record;
    // The offset of the path list from the start of the record, equal to the size of the five
    // fields written here; it must change if they do.
    putLe32(record, 20);  // pFiles
    putLe32(record, 0);   // pt.x
    putLe32(record, 0);   // pt.y
    putLe32(record, 0);   // fNC
    // Tells the reader that the list holds UTF-16 units and not ANSI bytes.
    putLe32(record, 1);   // fWide
    for (const std::u16string &path : kept) {
        for (char16_t unit : path) putLe16(record, unit);
        putLe16(record, 0);
    }
    // The empty string that ends the list; without it a reader would run on past the last path.
    putLe16(record, 0);
    return record;
}

// Backslashes are special only before a quote, so they are counted and written once the next
// character is known. The argument a "b becomes "a \"b", and one that ends in a backslash, a b\,
// becomes "a b\\".
std::u16string quoteWindowsArgument(const std::u16string &argument) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) return argument;
    std::u16string out = u"\"";
    std::size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Each waiting backslash is doubled, and one more makes the quote a literal one.
            out.append(backslashes * 2 + 1, u'\\');
            out += u'"';
        } else {
            out.append(backslashes, u'\\');
            out += c;
        }
        backslashes = 0;
    }
    // Doubled because the closing quote follows; otherwise the last backslash would escape it.
    out.append(backslashes * 2, u'\\');
    out += u'"';
    return out;
}

std::u16string regQueryCommandLine(const std::u16string &regExePath, const std::u16string &key) {
    return quoteWindowsArgument(regExePath) + u" query " + quoteWindowsArgument(key);
}

std::u16string explorerSelectCommandLine(const std::u16string &explorerExePath, const std::u16string &path) {
    if (path.empty()) return {};
    // A quote inside would end the quoted path early, and nothing here escapes it.
    for (char16_t c : path)
        if (c == u'"' || c < 0x20) return {};
    return quoteWindowsArgument(explorerExePath) + u" /select,\"" + path + u"\"";
}
