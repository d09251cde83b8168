#pragma once

// The Video section's cloud tab: for every device of the page its cloud
// files, grouped by recording, under the quota header. A view over
// CloudStoragePageState: it makes the state, starts it, rebuilds on its
// changes, shows its notices in the home screen's snack bar, and gives it
// the widgets it needs (the download dialog, the player, grouped playback,
// the question before a delete).

#include "models/device_item.h"
#include "recordings/cloud_storage_page_state.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class HomeSnackBar;
class PullRefreshArea;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// The modal progress dialog of one cloud download. A tap beside it does not
// close it; Escape (the back action) does, and cancels the transfer.
class CloudDownloadDialog : public QDialog {
    Q_OBJECT
public:
    CloudDownloadDialog(std::shared_ptr<CloudDownloadRun> run, QWidget *parent);
    QProgressBar *bar() const { return _bar; }
    QLabel *statusLabel() const { return _status; }
    QPushButton *cancelButton() const { return _cancel; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _show();
    std::shared_ptr<CloudDownloadRun> _run;
    QLabel *_title = nullptr;
    QProgressBar *_bar = nullptr;
    QLabel *_status = nullptr;
    QPushButton *_cancel = nullptr;
};

// The actions of one cloud file, from top to bottom; every button closes the
// sheet before its action runs.
class CloudActionSheet : public QDialog {
    Q_OBJECT
public:
    enum class Action { playOnline, playLocal, openLocal, download, share, deleteLocal, deleteCloud };
    CloudActionSheet(const DeviceMediaAsset &asset, QString status, bool downloaded, QWidget *parent);
    std::optional<Action> chosen() const { return _chosen; }
    QPushButton *button(Action action) const { return _buttons.value(int(action)); }

private:
    std::optional<Action> _chosen;
    QHash<int, QPushButton *> _buttons;
};

class CloudStoragePage : public QWidget {
    Q_OBJECT
public:
    explicit CloudStoragePage(QList<DeviceItem> cards, QWidget *parent = nullptr);
    // With the state's seam entries given (tests); empty entries use the
    // screen's own widgets.
    CloudStoragePage(QList<DeviceItem> cards, CloudStorageSeam seam, QWidget *parent = nullptr);
    ~CloudStoragePage() override;

    const QList<DeviceItem> &cards() const { return _cards; }
    CloudStoragePageState &state() { return *_state; }
    // Builds the view from the state's fields now.
    void rebuild();
    PullRefreshArea *pullArea() const;
    QPushButton *refreshButton() const;
    // The group cards' open flags, by card identity.
    const QHash<QString, bool> &expanded() const { return _expanded; }

    QCoro::Task<> _showActions(QString uid, DeviceMediaAsset asset);
    void _toggleCard(const QString &identity);

signals:
    void sheetOpened(CloudActionSheet *sheet);
    void dialogOpened(QDialog *dialog);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _scheduleRebuild();
    // Records the new-marked clips of the cards built as seen, but only while
    // the page is on screen: built behind another section they are not seen
    // yet, and the show does it then.
    void _noteNewShown();
    void _notice(const QString &text);
    CloudStorageSeam _ownSeam(CloudStorageSeam given);
    QWidget *_centred(QWidget *child);
    QWidget *_quotaHeader(const DeviceItem &device);
    QWidget *_section(const DeviceItem &device, int number);
    QWidget *_groupCard(const QString &uid, const CloudClipGroup &group);
    QWidget *_tile(const QString &uid, const DeviceMediaAsset &asset, std::optional<QString> cameraLabel, bool indent);
    void _openFile(const QString &uid, const DeviceMediaAsset &asset);
    void _playGroup(const QString &uid, const CloudClipGroup &group);
    void _download(const QString &uid, QList<DeviceMediaAsset> files);

    QList<DeviceItem> _cards;
    CloudStoragePageState *_state = nullptr;
    QVBoxLayout *_root = nullptr;
    QPointer<QWidget> _body;
    QPointer<PullRefreshArea> _pull;
    QPointer<QPushButton> _refresh;
    QPointer<HomeSnackBar> _snack;
    QHash<QString, bool> _expanded;
    // The keys of the new-marked clips on the cards now built, by device.
    QHash<QString, QStringList> _newOnCards;
    bool _rebuildQueued = false;
};
