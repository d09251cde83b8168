/*
 * Copies finished recordings into the Pictures tree and reports the folder they went to.
 * exportToGallery drops missing files, sends the rest through _wrapRawH264 and hands the resulting
 * list to _copyToWindowsPictures, which runs copyAll on a pool thread; after that it deletes the
 * MP4s made on the way. Inside the worker a failure is an exception, but it travels back as text
 * in CopyOutcome, so the coroutine logs it and answers with no folder. The wrapped list must keep
 * the length and order of its input, because the clean-up pairs the two by index.
 */
#include "recordings/gallery_export.h"

#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/l10n.h"
#include "library/local_downloads_index.h"
#include "models/tesla_clip_name.h"
#include "stream/mp4_mux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace GalleryExport {
namespace {

// Brings the worker's result back to the coroutine. Once error is set, the folder and count
// gathered before it are ignored.
struct CopyOutcome {
    // Target folder of the last file handled; stays empty for an empty list.
    std::optional<QString> folder;
    QString error;  // empty when every file was copied or kept
    // Files dealt with, including those kept because a copy was already there.
    int count = 0;
};

// The last segment of a path, whichever separator it was written with.
QString lastSegment(const QString &path) {
    // Without a separator both searches give -1, so mid(0) returns the whole string. A path that
    // ends in a separator gives an empty name, which copyAll refuses.
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

// The device subfolder a file lies in, when it lies in one: its folder is a
// direct child of the downloads folder named as a normalised device number.
QString deviceSubfolderOf(const QString &file, const QString &downloads) {
    static const QRegularExpression uidName(u"^[0-9A-Z]+$"_s);
    if (downloads.isEmpty()) return {};
    // With downloads at D:/dl, the file D:/dl/AB12/x.mp4 has the parent D:/dl/AB12, which itself
    // lies in D:/dl, so the answer is AB12. D:/dl/x.mp4 has the parent D:/dl, which lies in D:/,
    // so the answer is empty.
    const QFileInfo parent(QFileInfo(file).absolutePath());
    if (QDir::cleanPath(parent.absolutePath()) != QDir::cleanPath(downloads)) return {};
    const QString name = parent.fileName();
    return uidName.match(name).hasMatch() ? name : QString();
}

QString folderFor(const QString &file, const QString &pictures, const QString &downloads) {
    const QString base = pictures + u'/' + kFolderName;
    const QString uid = deviceSubfolderOf(file, downloads);
    return uid.isEmpty() ? base : base + u'/' + uid;
}

// Streams one file into place through a temporary name beside the target.
void copyReplacing(const QString &from, const QString &to) {
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + from + ": " + in.errorString()).toStdString());
    // QSaveFile replaces the target only in commit(). A throw before that discards the temporary
    // file and leaves an earlier copy as it was.
    QSaveFile out(to);
    if (!out.open(QIODevice::WriteOnly))
        throw std::runtime_error(("cannot write " + to + ": " + out.errorString()).toStdString());
    QByteArray chunk;
    for (;;) {
        // One MiB at a time, so memory use does not grow with the length of the recording.
        chunk = in.read(1 << 20);
        if (chunk.isEmpty()) break;
        if (out.write(chunk) != chunk.size())
            throw std::runtime_error(("cannot write " + to + ": " + out.errorString()).toStdString());
    }
    // An empty read means either the end of the file or a read error. Without this check a
    // recording cut short by an error would be committed as complete.
    if (in.error() != QFileDevice::NoError)
        throw std::runtime_error(("cannot read " + from + ": " + in.errorString()).toStdString());
    if (!out.commit()) throw std::runtime_error(("cannot write " + to + ": " + out.errorString()).toStdString());
}

// Runs on a pool thread and works from its arguments alone. The first failing file ends the loop:
// copies made before it stay on disk, yet the export as a whole is reported as failed.
CopyOutcome copyAll(const QStringList &files, const QString &pictures, const QString &downloads) {
    CopyOutcome outcome;
    try {
        for (const QString &file : files) {
            const QString folder = folderFor(file, pictures, downloads);
            if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
            const QString name = lastSegment(file);
            // Names come from the device: one that is no plain name would
            // land outside the folder.
            if (name.isEmpty() || name == u"."_s || name == u".."_s)
                throw std::runtime_error(("not a file name: " + file).toStdString());
            const QString target = folder + u'/' + name;
            const QFileInfo existing(target);
            // Name and size decide, the content is not compared. A copy that was cut short differs
            // in size and is replaced.
            if (!(existing.isFile() && existing.size() == QFileInfo(file).size())) copyReplacing(file, target);
            ++outcome.count;
            outcome.folder = folder;
        }
    } catch (const std::exception &e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    return outcome;
}

}  // namespace

bool _fileExists(const QString &path) {
    if (path.isEmpty()) return false;
    return QFileInfo(path).isFile();
}

QString galleryExportNote(const QString &folder) {
    return trf(u"已复制到 {0}"_s, {verbatim(QDir::toNativeSeparators(folder))});
}

std::optional<QString> _galleryFolderFor(const QString &file) {
    const QString pictures = AppPaths::picturesDir();
    if (pictures.isEmpty() || !QFileInfo(pictures).isDir()) return std::nullopt;
    return folderFor(file, pictures, LocalDownloadsIndex::downloadDirectory().value_or(QString()));
}

QCoro::Task<std::optional<QString>> _copyToWindowsPictures(QStringList files) {
    const QString pictures = AppPaths::picturesDir();
    if (pictures.isEmpty() || !QFileInfo(pictures).isDir()) {
        appPrint(u"[SHARE] 复制到图片库失败: 找不到 "_s + pictures);
        co_return std::nullopt;
    }
    // Both folders are looked up before the worker starts, so the worker itself asks for no
    // application state.
    const QString downloads = LocalDownloadsIndex::downloadDirectory().value_or(QString());
    QFuture<CopyOutcome> worker = QtConcurrent::run(copyAll, files, pictures, downloads);
    const CopyOutcome outcome = co_await worker;
    if (!outcome.error.isEmpty()) {
        appPrint(u"[SHARE] 复制到图片库失败: "_s + outcome.error);
        co_return std::nullopt;
    }
    // No error and no folder means that the list was empty.
    if (!outcome.folder) co_return std::nullopt;
    appPrint(u"[SHARE] 复制到图片库 文件="_s + QString::number(outcome.count) + u" 目录="_s + *outcome.folder);
    co_return outcome.folder;
}

// Appends exactly one path per input, so result i belongs to input i; exportToGallery depends on
// that.
QCoro::Task<QStringList> _wrapRawH264(QStringList files, std::optional<GalleryMessenger> messenger) {
    if (std::none_of(files.cbegin(), files.cend(), [](const QString &f) { return isRawH264Path(f); }))
        co_return files;
    if (messenger && messenger->show) messenger->show(tr(u"零跑录像正在封装为 MP4…"_s), kWrapNoticeMs);
    QStringList out;
    out.reserve(files.size());
    for (const QString &file : files) {
        if (!isRawH264Path(file)) {
            out.append(file);
            continue;
        }
        std::optional<std::chrono::microseconds> duration;
        // Without a length in the file name the duration stays empty and the remuxer has to do
        // without it.
        if (const auto seconds = durationFromFileName(file)) duration = *seconds;
        const std::optional<QString> mp4 = co_await remuxH264ToMp4(file, duration);
        if (!mp4) {
            appPrint(u"[SHARE] 裸码流封装 MP4 失败,按原文件处理: "_s + file);
            out.append(file);
        } else {
            out.append(*mp4);
        }
    }
    if (messenger && messenger->hide) messenger->hide();
    co_return out;
}

QCoro::Task<std::optional<QString>> exportToGallery(QStringList files) {
    QStringList present;
    for (const QString &file : files)
        if (_fileExists(file)) present.append(file);
    if (present.isEmpty()) co_return std::nullopt;
    const QStringList wrapped = co_await _wrapRawH264(present);
    const std::optional<QString> folder = co_await _copyToWindowsPictures(wrapped);
    // The MP4s were made for this copy only; the downloads themselves stay.
    for (qsizetype i = 0; i < wrapped.size(); ++i) {
        // An equal path is the user's own download, either not raw or not wrapped, and must not be
        // deleted.
        if (wrapped[i] == present[i]) continue;
        QFile::remove(wrapped[i]);
        // Removing a file that does not exist merely returns false, so this needs no check. The
        // loop also runs after a failed copy, which leaves no MP4s behind either.
        QFile::remove(wrapped[i] + u".src"_s);
    }
    co_return folder;
}

}  // namespace GalleryExport
