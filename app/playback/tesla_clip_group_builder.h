#pragma once

#include "models/tesla_clip_group.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

// The playable group of one recording moment: every camera file whose name
// parses counts for `cameras`; the downloaded ones that exist on disk go
// into `files` (device `uid`'s copies, found by the downloads folder's
// same-name rule).
QCoro::Task<TeslaClipGroup> buildTeslaClipGroup(QString uid, QString stamp, QStringList fileNames);
