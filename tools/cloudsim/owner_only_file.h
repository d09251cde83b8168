#pragma once

#include <QByteArray>
#include <QString>

namespace cloudsim {

// Writes `data` to `path` so that no other user can ever read it: created
// owner-only under "<path>.part" and renamed into place, which also replaces
// a link planted at `path` instead of writing through it, and leaves whoever
// reads the file a whole one. False with `error` (the system's reason) when
// it cannot.
bool writeOwnerOnly(const QString &path, const QByteArray &data, QString *error);

}  // namespace cloudsim
