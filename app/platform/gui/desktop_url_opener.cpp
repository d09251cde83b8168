#include "platform/gui/desktop_url_opener.h"

#include "core/l10n.h"
#include "platform/url_opener.h"

#include <QDesktopServices>

using namespace Qt::Literals::StringLiterals;

namespace {
UrlOpenResult openOnDesktop(const QUrl &url) {
    // QDesktopServices says only whether it worked; the platform keeps why.
    if (url.isValid() && QDesktopServices::openUrl(url)) return {true, {}};
    return {false, trf(u"无法打开: {0}"_s, {verbatim(url.toDisplayString())})};
}
}  // namespace

void installDesktopUrlOpener() { UrlOpener::install(openOnDesktop); }
