#pragma once

#include <QString>

#include <optional>

// What this build is. A fact of the build, not of the start-up: the hub's
// update gate, the home screen and the about screen read it below the entry
// that sets the label. The start-up itself is in entry/app_entry.h, in the
// same namespace.
namespace AppEntry {

// The local build time, yyyyMMddHHmmss: the application's only version identity.
extern const QString appBuildStamp;
// `_trimSeconds(appBuildStamp)` once start-up has set it. Defined once, in
// the first library: an inline variable here would be a copy per library,
// and the app library, loaded on its own, would read an empty one.
extern std::optional<QString> appVersionLabel;

// "yyyyMMddHHmmss" plus an optional capital letter loses its seconds;
// anything else comes back unchanged.
QString _trimSeconds(const QString &text);
void _loadAppVersionLabel();

}  // namespace AppEntry
