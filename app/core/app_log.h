#pragma once

#include <QString>

// The print hook: every diagnostic line of the application goes through here,
// in this order, to the console, the in-memory log and the log file. Secrets
// are masked first. Safe to call from any thread.
void appPrint(const QString &text);

// A flag as log lines write it: "true" or "false".
inline QString logFlag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Text from outside (a decoded code, say) made fit to be quoted in a log line:
// a line break in it would start a line of its own, which could pass for one
// of the application's. Control characters are written as escapes: \n, \r
// and \t, any other (C0, DEL, C1) as \xNN, the Unicode line and paragraph
// separators as \uNNNN. Printable text stays as it is.
QString logEscaped(const QString &text);

// Routes Qt's own debug, warning and error lines through the print hook.
void installQtMessageRouting();

class LogMask final {
public:
    LogMask() = delete;
    // Removes secrets from a text: values of the query parameters `user_token`
    // and `t`, bearer tokens, the values of the members "psk" (hotspot
    // password), "local_code" (pair code), "k" (peer-to-peer key), "password",
    // "token" and "user_token" in JSON (also JSON quoted inside a JSON text)
    // and in key=value form, and every value registered below.
    static QString apply(const QString &text);
    // A secret that must never reach a log (a user token, a pair code). Values
    // shorter than 4 characters are not registered: masking them would mangle
    // ordinary text.
    static void registerSecret(const QString &value);
    static void forgetSecret(const QString &value);
    static void resetForTests();
};
