#pragma once

// What the multi-camera view draws and how the user drives it: the tiles of
// the arrangement with their labels, the car cell that switches between the
// front and the rear cameras, the fit toggle of a one-camera picture, the
// clock badge, the notice, the progress cover and the controls. Its state
// and players are those of TeslaMultiCamViewState.

#include "playback/tesla_multi_cam_view_state.h"

#include <QHash>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <optional>

class QLabel;
class QSlider;
class QToolButton;
class QVariantAnimation;

// One cell of the grid: a camera's tile, the car cell, or plain black.
struct MultiCamCell {
    enum class Kind { tile, car, black };
    Kind kind = Kind::black;
    std::optional<TeslaCamera> camera;
    QRectF rect;
};
// Where the cells of `layout` go in a grid of `size` (2 px gaps; a trio's
// main tile over two thirds of the height, its side tiles 25 to the car
// cell's 5; a camera list in two rows of two).
QList<MultiCamCell> multiCamGridCells(const TeslaClipLayout &layout, QSizeF size);

// The Li groups' two-segment switch: "主视角" then "全视角".
class LiViewSwitchWidget : public QWidget {
    Q_OBJECT
public:
    explicit LiViewSwitchWidget(LiViewSwitch config, QWidget *parent = nullptr);
    QToolButton *segment(bool allViews) const { return allViews ? _all : _main; }

private:
    QToolButton *_main;
    QToolButton *_all;
};

class TeslaMultiCamViewWidget : public QWidget {
    Q_OBJECT
public:
    // `makePlayer` as for the state (empty: libmpv).
    explicit TeslaMultiCamViewWidget(TeslaMultiCamView config,
                                     TeslaMultiCamViewState::PlayerFactory makePlayer = {},
                                     QWidget *parent = nullptr);
    ~TeslaMultiCamViewWidget() override;

    TeslaMultiCamViewState &state() { return *_state; }
    // The same identity with a new configuration.
    void setConfig(TeslaMultiCamView config);

    // Parts the tests press and read.
    QWidget *tileFor(TeslaCamera camera) const;
    QWidget *carCell() const { return _carCell; }
    QToolButton *playButton() const { return _play; }
    QSlider *slider() const { return _slider; }
    QLabel *clockLabel() const { return _clock; }
    QLabel *durationLabel() const { return _durationText; }
    QLabel *noticeLabel() const { return _noticeText; }
    QLabel *errorLabel() const { return _errorText; }
    QLabel *clockBadge() const { return _clockBadge; }
    QToolButton *fitToggle() const { return _fit; }
    QWidget *cover() const { return _cover; }
    QWidget *controls() const { return _controls; }
    QWidget *gridHost() const { return _grid; }
    LiViewSwitchWidget *liSwitch() const { return _li; }
    // The tap on a tile or on the car cell, as a press would do it.
    void tapTile(TeslaCamera camera);
    void tapCarCell();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _refresh();
    void _rebuildGrid();
    void _placeGrid();
    void _place();
    void _placeTileLabels();
    void _placeNotice();
    QWidget *_tile(TeslaCamera camera);
    QString _gridSignature() const;
    // Deletes the tiles kept for players that have stopped since.
    void _dropStoppedTiles();

    TeslaMultiCamViewState *_state;
    bool _started = false;
    QWidget *_stack = nullptr;
    QWidget *_grid = nullptr;
    QString _gridBuiltFor;
    QList<std::pair<MultiCamCell, QWidget *>> _cells;
    // The player of each tile with a picture.
    QHash<QWidget *, QPointer<CamPlayer>> _tilePlayers;
    // Tiles taken off the grid whose players are still stopping: hidden,
    // and deleted once their players have stopped.
    QList<QWidget *> _parked;
    QWidget *_carCell = nullptr;
    QToolButton *_fit = nullptr;
    QLabel *_errorText = nullptr;
    QLabel *_clockBadge = nullptr;
    QLabel *_noticeText = nullptr;
    LiViewSwitchWidget *_li = nullptr;
    QWidget *_cover = nullptr;
    QVariantAnimation *_spin = nullptr;
    QWidget *_controls = nullptr;
    QToolButton *_play = nullptr;
    QIcon _playIcon;
    QIcon _pauseIcon;
    QLabel *_clock = nullptr;
    QSlider *_slider = nullptr;
    QLabel *_durationText = nullptr;
    QLabel *_hint = nullptr;
    std::optional<QPointF> _pressAt;
};
