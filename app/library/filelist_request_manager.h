#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <optional>

// What a file-list request asks the device for.
enum class FilelistRequestKind {
    outline,   // the hour outline, pages -2 to -5
    hour,      // one page of an hour, pages -16 and below
    fullPage,  // any other page of the flat listing
};

// "outline", "hour" or "fullPage".
QString filelistRequestKindName(FilelistRequestKind kind);
// The kind of request a page number stands for.
FilelistRequestKind filelistRequestKindOfPage(qint64 page);

// One outstanding file-list request of this app. Immutable once noted.
class FilelistRequestContext {
public:
    FilelistRequestContext(QString req, FilelistRequestKind kind, std::optional<int> attr, qint64 page, int gen,
                           QDateTime createdAt, qint64 notedAtMonotonicMs);

    const QString &req() const { return _req; }
    FilelistRequestKind kind() const { return _kind; }
    // The clip category of a single-category outline (1, 2 or 4); none for the
    // all-categories outline and for hour and full pages.
    const std::optional<int> &attr() const { return _attr; }
    qint64 page() const { return _page; }
    int gen() const { return _gen; }
    // Local time of noting, for the logs.
    const QDateTime &createdAt() const { return _createdAt; }
    // The monotonic reading of noting: the age is measured on it, so a change
    // of the system time neither expires a request early nor keeps it alive.
    qint64 notedAtMonotonicMs() const { return _notedAtMonotonicMs; }

    // "req=<id> kind=<kind> attr=<attr or null> page=<page> gen=<gen>"
    QString toString() const;

    friend bool operator==(const FilelistRequestContext &, const FilelistRequestContext &) = default;

private:
    QString _req;
    FilelistRequestKind _kind;
    std::optional<int> _attr;
    qint64 _page;
    int _gen;
    QDateTime _createdAt;
    qint64 _notedAtMonotonicMs;
};

// The file-list requests of one device that this app still waits for, and
// the screen opening (generation) each belongs to. A reply can arrive late,
// twice, or after the recordings screen was reopened; the manager hands a
// reply's request back at most once, and only to the opening that asked.
// Used on the main loop only.
class FilelistRequestManager {
public:
    // How long an unanswered request stays pending.
    static constexpr qint64 kTimeToLiveMs = 30'000;

    // Registers a request being sent (also a re-send under the same id, which
    // replaces the earlier entry). An empty id is never stored: no reply can
    // be matched to it.
    FilelistRequestContext note(std::optional<int> attr, FilelistRequestKind kind, qint64 page, const QString &req);
    // Takes a reply's request out of the table. The context comes back only
    // when it belongs to the current generation; an empty id matches nothing
    // and changes nothing.
    std::optional<FilelistRequestContext> match(const QString &req);
    // Starts a new screen opening: every pending request is dropped.
    int bumpGeneration();

    int generation() const { return _generation; }
    int pendingCount() const { return int(_pending.size()); }

private:
    // Drops the requests noted more than the time to live ago.
    void sweep();

    QHash<QString, FilelistRequestContext> _pending;
    int _generation = 0;
};
