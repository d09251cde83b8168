/*
 * Keeps one process-wide opener, empty until installed, and forwards each address to it.
 */
#include "platform/url_opener.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

namespace {
// Built on first use, so an install made while other globals are still being constructed also
// works.
UrlOpener::Opener &current() {
    static UrlOpener::Opener opener;
    return opener;
}
}  // namespace

UrlOpenResult UrlOpener::open(const QUrl &url) {
    const Opener &opener = current();
    if (!opener) return {false, trf(u"无法打开: {0}"_s, {verbatim(url.toDisplayString())})};
    return opener(url);
}

void UrlOpener::install(Opener opener) { current() = std::move(opener); }

bool UrlOpener::installed() { return bool(current()); }

void UrlOpener::resetForTests() { current() = nullptr; }
