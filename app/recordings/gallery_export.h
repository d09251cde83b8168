#pragma once

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Where a screen shows its transient notices while files are being wrapped.
// A screen that may close first hands callbacks that check it is still there.
struct GalleryMessenger {
    std::function<void(const QString &text, qint64 durationMs)> show;
    std::function<void()> hide;
};

// Finished downloads are copied into "Veyra" in the user's Pictures folder,
// where other applications find them; raw H.264 clips, which ordinary players
// and chat applications refuse, are wrapped into MP4 first.
//
// A file that lies in a device's own subfolder of the downloads folder
// (downloads/<UID>/, where a download goes when the flat folder already holds
// another car's file of the same name) is copied into Veyra/<UID>/, so that one
// car's copy never replaces another's; every other file goes to Veyra itself.
namespace GalleryExport {

inline constexpr qint64 kWrapNoticeMs = 30'000;
inline const QString kFolderName = QStringLiteral("Veyra");

// Copies the files that exist (raw ones wrapped) and returns the folder the
// last one went to; none when nothing was copied. The given files are never
// touched, and the wrapped MP4s made for the copy are removed afterwards.
QCoro::Task<std::optional<QString>> exportToGallery(QStringList files);

// "copied to <folder>", for a caller's success message.
QString galleryExportNote(const QString &folder);

// The files in the same order, each raw H.264 file replaced by its MP4 where
// wrapping succeeded; wrapped one after another. With a messenger, a notice
// is shown meanwhile (only when some file is raw).
QCoro::Task<QStringList> _wrapRawH264(QStringList files, std::optional<GalleryMessenger> messenger = std::nullopt);

// The file exists and is a file; any error counts as no.
bool _fileExists(const QString &path);

// The copy itself, run off the caller's thread: a file of the same name and
// size already there is kept; any other is replaced whole (a copy that breaks
// off never leaves a cut file under the real name).
QCoro::Task<std::optional<QString>> _copyToWindowsPictures(QStringList files);

// The folder a file is copied into (see above); none when the Pictures
// folder is missing.
std::optional<QString> _galleryFolderFor(const QString &file);

}  // namespace GalleryExport
