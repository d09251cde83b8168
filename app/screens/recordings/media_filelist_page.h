#pragma once

// The recordings of one device on one medium, of one clip kind or of all: a
// view over the listing controller (MediaFilelistPageState), a child of this
// screen. It makes the controller, starts it, rebuilds on its changes, shows
// its notices in the home screen's snack bar and disposes of it when it
// goes. It has no title bar: it is the body of a Video tab.

#include "models/device_storage_source.h"
#include "models/tesla_clip_group.h"
#include "recordings/media_filelist_page_state.h"
#include "recordings/media_filelist_view_values.h"
#include "recordings/recordings_collaborators.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class DeleteCloudFileDialog;
class FileActionSheet;
class HomeSnackBar;
class MediaGroupPlaybackPage;
class PullRefreshArea;
class QLabel;
class QPushButton;
class QVBoxLayout;

class MediaFilelistPage : public QWidget {
    Q_OBJECT
public:
    // The last flag is one every caller passes as true.
    MediaFilelistPage(QString uid, DeviceStorageSource source, std::optional<int> category, bool extraFlag,
                      QWidget *parent = nullptr);
    // With the controller's collaborators given (tests).
    MediaFilelistPage(QString uid, DeviceStorageSource source, std::optional<int> category, bool extraFlag,
                      RecordingsCollaborators collaborators, QWidget *parent = nullptr);
    ~MediaFilelistPage() override;

    // The host drops this page (another tab, another device): it goes once
    // the event being handled is over. What its going cancels is told in the
    // host's notices; a page that goes with its host tells nobody.
    void leave();

    const QString &uid() const { return _uid; }
    DeviceStorageSource source() const { return _source; }
    std::optional<int> category() const { return _category; }

    MediaFilelistPageState &state() { return *_state; }
    // What the body shows since the last rebuild.
    FilelistBody body() const { return _body; }
    // Builds the view from the controller's fields now.
    void rebuild();
    // The system back action: true when it closed the open hour instead of
    // leaving the screen.
    bool handleBack();

    // Parts, for tests.
    PullRefreshArea *pullArea() const { return _pull; }
    QWidget *banner() const { return _banner; }
    QLabel *bannerText() const { return _bannerText; }
    QPushButton *pairButton() const { return _pairButton; }
    HomeSnackBar *ownSnackBar() const;

    // ---- clip actions --------------------------------------------------------
    QCoro::Task<> _showActions(MediaFilelistItem item);
    QCoro::Task<> _deleteLocalFile(QString file, QString key);
    QCoro::Task<> _deleteCloudCopy(QString key, DeviceMediaAsset asset);
    QCoro::Task<> _playGroup(MediaClipGroup group);
    QCoro::Task<> _shareGroup(MediaClipGroup group);
    QCoro::Task<> _openPlayback(MediaClipGroup group, TeslaClipGroup local);
    QCoro::Task<> _openLocalFile(QString file, std::optional<QString> fileName = std::nullopt);
    // The stop press of a group's download button.
    void _cancelGroupDownload();
    // Tapping a group card's header.
    void _toggleGroup(const MediaClipGroup &group);
    // Tapping an hour row.
    void _openHourRow(const QString &hour);

signals:
    // A dialog of the screen is up (tests answer it).
    void sheetOpened(FileActionSheet *sheet);
    void questionOpened(DeleteCloudFileDialog *dialog);
    void playbackOpened(MediaGroupPlaybackPage *page);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _scheduleRebuild();
    // Records the new-marked clips of the rows built as seen, but only while
    // the page is on screen: built hidden they are not seen yet, and the show
    // does it then.
    void _noteNewShown();
    void _notice(const QString &text, std::optional<qint64> durationMs = std::nullopt);
    void _refreshBanner();
    QWidget *_buildList(FilelistBody body);
    QWidget *_centred(QWidget *child);
    QWidget *_headerLine();
    QWidget *_fileReadProgress(qint64 read, qint64 total);
    QWidget *_floatingReadProgress(qint64 read, qint64 total);
    QWidget *_outlineFailedPanel();
    void _buildDrillDown(QVBoxLayout *column, const QList<MediaClipGroup> &timed, const QList<MediaClipGroup> &loose);
    QWidget *_hourRow(const HourRowValues &row);
    QWidget *_buildGroupCard(const MediaClipGroup &group);
    QWidget *_groupActionButton(const MediaClipGroup &group);
    QWidget *_groupLeading(const MediaClipGroup &group);
    QWidget *_buildItemTile(const MediaFilelistItem &item, std::optional<QString> cameraLabel, bool localActions);
    QWidget *_loadingRow();
    QWidget *_backToAllButton();
    QWidget *_crumb(const QString &text);
    void _placeFloating();
    void _restoreScroll();

    static QCoro::Task<> _playLocal(QPointer<MediaFilelistPage> self, MediaFilelistItem item, bool share);
    // The × of a row and the sheet's cancel caching: the cancel of the job
    // the row showed, for that row's file.
    static QCoro::Task<> _cancelCaching(QPointer<MediaFilelistPage> self, QString key, QString jobId);
    static QCoro::Task<> _pair(QPointer<MediaFilelistPage> self);

    QString _uid;
    DeviceStorageSource _source;
    std::optional<int> _category;
    MediaFilelistPageState *_state = nullptr;
    FilelistBody _body = FilelistBody::connecting;
    bool _rebuildQueued = false;
    QWidget *_banner = nullptr;
    QLabel *_bannerText = nullptr;
    QPushButton *_pairButton = nullptr;
    PullRefreshArea *_pull = nullptr;
    QPointer<QWidget> _floating;
    QPointer<HomeSnackBar> _snack;
    bool _leaving = false;  // leave() was called
    bool _closing = false;  // in the destructor
    // Scroll position of each list, by its scroll key.
    QHash<QString, int> _scrollPositions;
    QString _scrollKeyShown;
    bool _restoringScroll = false;
    // The keys of the new-marked clips on the rows now built.
    QStringList _newOnRows;
};
