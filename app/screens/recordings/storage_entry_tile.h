#pragma once

// The list tile of one device file: a preview, the name (with the "P" badge
// for a peer-to-peer transfer), a subtitle on where the file stands, and the
// trailing controls. It holds no state: the recordings screen builds it
// anew from its values on every rebuild.

#include "recordings/media_filelist_view_values.h"

#include <QFrame>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QNetworkReply;
class QToolButton;

struct StorageEntryTileActions {
    std::function<void()> onTap;
    std::function<void()> onCancel;  // only while the file's cloud job is active
    std::function<void()> onPlay;    // only where the list offers local actions
    std::function<void()> onShare;
};

// The leading preview: the job's thumbnail for a video that has one, else a
// small box with a movie or file icon.
class EntryPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{56, 44};
    EntryPreview(DeviceStorageEntry entry, std::optional<DeviceMediaAsset> asset, QWidget *parent = nullptr);
    bool showsThumbnail() const { return !_thumbnail.isNull(); }
    QSize sizeHint() const override { return kSize; }
    // Thumbnails fetched in this process, by address.
    static void resetForTests();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _fetch(const QUrl &url);
    DeviceStorageEntry _entry;
    bool _looksVideo = false;
    QPixmap _thumbnail;
};

class StorageEntryTile : public QFrame {
    Q_OBJECT
public:
    StorageEntryTile(StorageEntryValues values, StorageEntryTileActions actions, QWidget *parent = nullptr);
    const StorageEntryValues &values() const { return _values; }
    QLabel *titleLabel() const { return _title; }
    QLabel *subtitleLabel() const { return _subtitle; }
    EntryPreview *preview() const { return _preview; }
    // The trailing buttons shown (play, share, cancel), by object name.
    QToolButton *button(const QString &objectName) const;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *_buildTrailing();
    StorageEntryValues _values;
    StorageEntryTileActions _actions;
    EntryPreview *_preview = nullptr;
    QLabel *_title = nullptr;
    QLabel *_subtitle = nullptr;
};

// A small flat round button with a drawn icon and a tooltip.
QToolButton *recordingsIconButton(int icon, const QString &tooltip, QWidget *parent);
