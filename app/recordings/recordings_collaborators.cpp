/*
 * Builds two ready-made sets of callable entries for the recordings screen. standard() fills in
 * the opening of a local file and the gallery export and leaves the other entries empty.
 * recording() fills in entries that write a line to a shared journal and do no work; those that
 * must return a task hand back one that completes without waiting.
 */
#include "recordings/recordings_collaborators.h"

#include "core/app_log.h"
#include "recordings/download_task.h"
#include "recordings/gallery_export.h"
#include "recordings/media_filelist_page_state.h"

using namespace Qt::Literals::StringLiterals;

namespace {

QCoro::Task<> finished() { co_return; }

// The path is taken by value, so it lives in the coroutine's frame while the export is awaited.
QCoro::Task<std::optional<QString>> exportOne(QString file) {
    QStringList files;
    files.append(file);
    co_return co_await GalleryExport::exportToGallery(files);
}

// Joined with a bare comma: "a.mp4,b.mp4". An empty list gives an empty text.
QString pathsOf(const QList<MediaFilelistItem> &items) {
    QStringList paths;
    for (const MediaFilelistItem &item : items) paths << item.path;
    return paths.join(u',');
}

}  // namespace

RecordingsCollaborators RecordingsCollaborators::standard() {
    // The player hand-off comes with its own part; until then it says so and
    // does nothing.
    RecordingsCollaborators c;
    c.openLocalFile = [](MediaFilelistPageState *, QString file) {
        appPrint(u"[DOWNLOAD] open local file not available: "_s + file);
        return finished();
    };
    c.exportToGallery = &exportOne;
    return c;
}

// Each lambda holds a share of the journal, so it lives as long as any copy of the set.
RecordingsCollaborators RecordingsCollaborators::recording(std::shared_ptr<QStringList> journal) {
    RecordingsCollaborators c;
    c.syncCloudJobs = [journal](MediaFilelistPageState &screen) { journal->append(u"syncCloudJobs "_s + screen.uid()); };
    c.watchCloudJob = [journal](MediaFilelistPageState &, const QString &key, const DeviceMediaAsset &job,
                                bool announce) {
        journal->append(u"watchCloudJob "_s + key + u' ' + job.jobId + (announce ? u" announce"_s : QString()));
    };
    c.downloadGroup = [journal](MediaFilelistPageState *, MediaClipGroup group) {
        journal->append(u"downloadGroup "_s + group.key);
        return finished();
    };
    // A label follows the paths after one space; an empty one leaves no trailing space.
    c.runTask = [journal](MediaFilelistPageState *, std::shared_ptr<DownloadTask> task, QString label) {
        journal->append(u"runTask "_s + pathsOf(task->items) + (label.isEmpty() ? QString() : u" "_s + label));
        return finished();
    };
    c.openLocalFile = [journal](MediaFilelistPageState *, QString file) {
        journal->append(u"openLocalFile "_s + file);
        return finished();
    };
    return c;
}
