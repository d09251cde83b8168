/*
 * Pairs each file-list reply with its request through a table keyed by request id. note stamps an
 * entry with the current generation and a monotonic time; match removes it, and bumpGeneration
 * clears the whole table. No timer runs here: expired entries are swept during later note and
 * match calls, so pendingCount can still include some.
 */
#include "library/filelist_request_manager.h"

#include "core/app_clock.h"

using namespace Qt::Literals::StringLiterals;

QString filelistRequestKindName(FilelistRequestKind kind) {
    switch (kind) {
    case FilelistRequestKind::outline:
        return u"outline"_s;
    case FilelistRequestKind::hour:
        return u"hour"_s;
    case FilelistRequestKind::fullPage:
        return u"fullPage"_s;
    }
    return u"fullPage"_s;
}

// Pages -6 to -15 lie between the two ranges and count as fullPage: -5 gives outline, -6 fullPage,
// -16 hour.
FilelistRequestKind filelistRequestKindOfPage(qint64 page) {
    if (page <= -2 && page >= -5) return FilelistRequestKind::outline;
    if (page <= -16) return FilelistRequestKind::hour;
    return FilelistRequestKind::fullPage;
}

FilelistRequestContext::FilelistRequestContext(QString req, FilelistRequestKind kind, std::optional<int> attr,
                                               qint64 page, int gen, QDateTime createdAt, qint64 notedAtMonotonicMs)
    : _req(std::move(req)),
      _kind(kind),
      _attr(attr),
      _page(page),
      _gen(gen),
      _createdAt(std::move(createdAt)),
      _notedAtMonotonicMs(notedAtMonotonicMs) {}

QString FilelistRequestContext::toString() const {
    return u"req="_s + _req + u" kind="_s + filelistRequestKindName(_kind) + u" attr="_s +
           (_attr ? QString::number(*_attr) : u"null"_s) + u" page="_s + QString::number(_page) + u" gen="_s +
           QString::number(_gen);
}

void FilelistRequestManager::sweep() {
    if (_pending.isEmpty()) return;
    const qint64 now = AppClock::monotonicMs();
    _pending.removeIf([now](const QHash<QString, FilelistRequestContext>::iterator &it) {
        // Strictly greater, so a request aged exactly 30000 ms still matches and one aged 30001 ms
        // is dropped.
        return now - it.value().notedAtMonotonicMs() > kTimeToLiveMs;
    });
}

FilelistRequestContext FilelistRequestManager::note(std::optional<int> attr, FilelistRequestKind kind, qint64 page,
                                                    const QString &req) {
    sweep();
    FilelistRequestContext ctx(req, kind, attr, page, _generation, AppClock::localNow(), AppClock::monotonicMs());
    // A re-send under the same id overwrites the entry, which restarts its time to live.
    if (!req.isEmpty()) _pending.insert(req, ctx);
    return ctx;
}

std::optional<FilelistRequestContext> FilelistRequestManager::match(const QString &req) {
    if (req.isEmpty()) return std::nullopt;
    sweep();
    const auto it = _pending.constFind(req);
    if (it == _pending.cend()) return std::nullopt;
    // Copied first because the erase invalidates the iterator; once erased, a duplicate reply
    // finds nothing.
    FilelistRequestContext ctx = it.value();
    _pending.erase(it);
    // Entries of an earlier opening are dropped by bumpGeneration, so this
    // holds today; the check keeps a stale reply from ever reaching a newer
    // screen should that change.
    if (ctx.gen() != _generation) return std::nullopt;
    return ctx;
}

int FilelistRequestManager::bumpGeneration() {
    ++_generation;
    _pending.clear();
    return _generation;
}
