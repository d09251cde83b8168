#pragma once

// The full screen that plays one recording moment of a multi-camera
// recorder: the multi-camera view, a title with the arrangement, sharing,
// and, when the caller gives them, the other recordings of the hour beside
// or below the picture. The chosen arrangement and screen layout stay while
// the user moves from one recording to the next.

#include "playback/media_group_playback_layout.h"
#include "playback/tesla_multi_cam_view_state.h"
#include "screens/player/tesla_multi_cam_view_widget.h"
#include "recordings/playback_sibling.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ElidedLabel;
class HomeSnackBar;
class QFrame;
class QLabel;
class QListWidget;
class QToolButton;

class MediaGroupPlaybackPage : public QWidget {
    Q_OBJECT
public:
    struct Config {
        TeslaClipGroup group;
        QString title;
        QList<PlaybackSibling> siblings;
        QString currentKey;
        std::function<void(const QString &key)> onPlay;
        std::function<void(const QString &key)> onDownloadThenPlay;
        std::function<void()> onFinished;
    };
    explicit MediaGroupPlaybackPage(QWidget *parent = nullptr);
    ~MediaGroupPlaybackPage() override;
    // The first configuration, or the caller's rebuild with another recording.
    void setConfig(Config config);
    const Config &config() const { return _config; }
    // Tests: the players of views made from now on.
    void setPlayerFactory(TeslaMultiCamViewState::PlayerFactory factory) { _makePlayer = std::move(factory); }

    // What the screen shows (tests read them).
    const TeslaClipLayout &layout() const { return *_layout; }
    const TeslaClipLayout &groupLayout() const { return *_groupLayout; }
    PlaybackLayout screenLayout() const { return _screenLayout; }
    bool listHidden() const { return _listHidden; }
    int playerKey() const { return _playerKey; }
    TeslaMultiCamViewWidget *view() const { return _view; }
    // What the title shows: titleText(), or its start and "…" where the bar
    // is too narrow for it.
    QLabel *titleLabel() const;
    QToolButton *layoutButton() const { return _layoutButton; }
    QToolButton *listButton() const { return _listButton; }
    QToolButton *shareButton() const { return _share; }
    QListWidget *siblingList() const { return _list; }
    HomeSnackBar *messageArea() const { return _snack; }
    // Whether the list is shown beside the picture.
    bool sideBySide() const { return _side; }
    QString _camLabel(TeslaCamera camera) const;
    QString titleText() const;
    QCoro::Task<> _shareGroup();
    // The Li switch's choice.
    void _onLiChanged(bool allViews);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _ensureLayouts();
    void _rebuild();
    void _rebuildList();
    void _place();
    TeslaMultiCamView _viewConfig();
    // Closes the current view and deletes it once its players have stopped.
    void _retireView();
    void _showMessage(const QString &text, qint64 ms);

    Config _config;
    TeslaMultiCamViewState::PlayerFactory _makePlayer;
    std::optional<TeslaClipLayout> _layout;
    std::optional<TeslaClipLayout> _groupLayout;
    std::optional<QString> _playerKeyClip;
    int _playerKey = 0;
    bool _listHidden = false;
    PlaybackLayout _screenLayout = PlaybackLayout::automatic;
    bool _side = false;

    QWidget *_bar = nullptr;
    QToolButton *_back = nullptr;
    ElidedLabel *_title = nullptr;
    QToolButton *_share = nullptr;
    QToolButton *_layoutButton = nullptr;
    QToolButton *_listButton = nullptr;
    QPointer<TeslaMultiCamViewWidget> _view;
    QListWidget *_list = nullptr;
    QFrame *_divider = nullptr;
    HomeSnackBar *_snack = nullptr;
};

// The cloud storage screen's grouped playback: one recording alone, no list;
// completes when the screen has closed.
QCoro::Task<> openGroupPlayback(QWidget *from, TeslaClipGroup group, QString title);
