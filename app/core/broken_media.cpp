#include "core/broken_media.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

QString brokenMediaMessage() {
    return tr(u"这段录像没有完整录完（可能是录制时车辆熄火、断电，或仍在录制中），暂时无法播放。其他录像不受影响，您可以看看相邻时间的录像。"_s);
}

QString brokenMediaShortMessage() { return tr(u"录像没有完整录完，暂时无法播放"_s); }

bool isIncompleteClipMessage(const QString &text) {
    // The second phrase is part of both texts above, so a message that
    // already went through them in Chinese is recognised again.
    return text.contains(u"incomplete mp4"_s) || text.contains(u"没有完整录完"_s);
}

IncompleteClipException::IncompleteClipException() : AppException(brokenMediaMessage()) {}
