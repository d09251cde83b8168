#pragma once

// The device's file-list replies, built from a list of files: the same
// objects whichever transport carries them (MQTT up/filelist, the hotspot's
// /api/filelist).

#include "device_sim.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace devicesim {

// The replies for `request` over `files` (one source), `pageSize` files per
// plain page: page -2 the outline of everything, -3/-4/-5 the outlines of
// kinds 1/2/4, below -15 the files of outline row -16 - page (rows counted
// over the outline of everything), any other a page (negative ones read as
// page 0, the page echoed). "uid", "req_id" and "source" come from the
// arguments.
QList<QJsonObject> buildFilelistReplies(const QString &uid, const QList<SimFile> &files, int pageSize,
                                        const FilelistRequest &request);

}  // namespace devicesim
