/*
 * Writes a recording time as text; a missing or invalid one gets a placeholder.
 */
#include "recordings/clip_group_time_text.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

QString clipGroupTimeText(const std::optional<QDateTime> &time) {
    if (!time || !time->isValid()) return tr(u"未知时间"_s);
    return time->toString(u"yyyy-MM-dd  HH:mm:ss"_s);
}
