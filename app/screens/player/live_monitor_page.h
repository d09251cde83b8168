#pragma once

// The latest-video screen: for the selected device either a start card or
// the running live video in an embedded player with its overlays, and the
// car stage on which the camera is chosen. What it shows comes from
// LiveMonitorPageState; the home screen hands it new arguments on every
// rebuild.

#include "models/app_settings_store.h"
#include "models/device_item.h"
#include "models/device_member.h"
#include "playback/device_video_player_page_state.h"
#include "playback/live_monitor_page_state.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/widgets/cell_signal_badge.h"
#include "screens/widgets/p2p_badge.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class HomeSnackBar;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedLayout;
class QToolButton;
class SideScrollStrip;
class TeslaCarStage;

// The card in the video area while nothing plays: a tap starts the live
// view, or, greyed, tells why it cannot.
class LiveStartCard : public QWidget {
    Q_OBJECT
public:
    struct Values {
        bool enabled = false;
        bool active = false;
        QString note;
        QString subtitle;
        QString title;
        std::function<void()> onTap;
        std::optional<QString> hint;
    };
    explicit LiveStartCard(QWidget *parent = nullptr);
    void setValues(Values values);
    const Values &values() const { return _values; }
    QLabel *titleLabel() const { return _title; }
    QLabel *noteLabel() const { return _note; }
    QLabel *hintLabel() const { return _hint; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    Values _values;
    QWidget *_icon = nullptr;
    QLabel *_title = nullptr;
    QLabel *_subtitle = nullptr;
    QLabel *_hint = nullptr;
    QLabel *_note = nullptr;
};

class LiveMonitorPage : public QWidget {
    Q_OBJECT
public:
    // The ninth flag is one every caller passes as false.
    LiveMonitorPage(AppLanguage language, QList<DeviceItem> devices, std::optional<QString> selectedCardId,
                    std::function<void(const QString &cardId)> onSelectDevice, VehicleModel vehicle,
                    bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                    QString idleText = {}, QWidget *parent = nullptr);
    ~LiveMonitorPage() override;
    // The home screen hands new arguments on every rebuild. `idleText` is
    // what the video area says without a selected device; the home screen
    // gives the text its recordings tabs show then.
    void configure(AppLanguage language, QList<DeviceItem> devices, std::optional<QString> selectedCardId,
                   std::function<void(const QString &cardId)> onSelectDevice, VehicleModel vehicle,
                   bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag, QString idleText);

    LiveMonitorPageState &state() { return *_state; }
    bool yieldToStorage() const { return _config.yieldToStorage; }
    bool onLiveTab() const { return _config.onLive; }
    bool hasDevices() const { return _config.hasDevices; }
    VehicleModel vehicle() const { return _config.vehicle; }
    const std::optional<QString> &selectedCardId() const { return _config.selectedId; }
    // The selected device's name (empty without a device).
    QString deviceName() const;
    // What the video area leads with: the start card's note when it has
    // one, else its title.
    QString titleText() const;
    // The device chooser's buttons, in order (none with fewer than two
    // devices).
    QList<QPushButton *> deviceChips() const;
    bool landscape() const;

    // Parts by name, for tests.
    QWidget *banner() const { return _banner; }
    QLabel *bannerText() const { return _bannerText; }
    QWidget *titleRow() const { return _titleRow; }
    QPushButton *titleStopButton() const { return _titleStop; }
    LiveStartCard *startCard() const { return _startCard; }
    QWidget *playerCard() const { return _playerCard; }
    DeviceVideoPlayerPageView *player() const { return _player; }
    TeslaCarStage *stage() const { return _stage; }
    QWidget *stagePanel() const { return _stagePanel; }
    QWidget *cameraPill() const { return _camPill; }
    QLabel *clipClock() const { return _clipClock; }
    QLabel *waitBanner() const { return _waitBanner; }
    QWidget *rebootHint() const { return _rebootHint; }
    QPushButton *rebootButton() const { return _rebootButton; }
    QToolButton *rebootClose() const { return _rebootClose; }
    QPushButton *stopPill() const { return _stopPill; }
    P2pBadge *p2pBadge() const { return _p2p; }
    CellSignalBadge *signalBadge() const { return _signal; }
    HomeSnackBar *snackBar() const { return _snack; }

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void refreshChips();
    void refreshPlayer();
    void refreshOverlays();
    void layoutMain();
    void layoutPlayerCard();
    void showNotice(const QString &text);
    DeviceVideoPlayerPage playerConfig();
    static QCoro::Task<> restartDevice(QPointer<LiveMonitorPage> self);

    LiveMonitorConfig _config;
    QString _idleText;
    LiveMonitorPageState *_state = nullptr;
    // What the chips were made from: they are made anew only when it changes.
    QString _chipSignature;
    // The session the embedded player was made for: a new session, a new
    // player.
    int _playerSession = 0;
    int _sessionCount = 0;
    bool _hadSession = false;
    bool _rebootHintDismissed = false;

    QWidget *_banner = nullptr;
    QWidget *_bannerIcon = nullptr;
    QLabel *_bannerText = nullptr;
    QWidget *_titleRow = nullptr;
    QLabel *_title = nullptr;
    QPushButton *_titleStop = nullptr;
    SideScrollStrip *_chipScroll = nullptr;
    QWidget *_chips = nullptr;
    QHBoxLayout *_chipRow = nullptr;
    QWidget *_main = nullptr;
    QWidget *_videoArea = nullptr;
    QStackedLayout *_videoStack = nullptr;
    LiveStartCard *_startCard = nullptr;
    QWidget *_playerCard = nullptr;
    QPointer<DeviceVideoPlayerPageView> _player;
    QWidget *_stagePanel = nullptr;
    QWidget *_stageHint = nullptr;
    QLabel *_stageHintText = nullptr;
    TeslaCarStage *_stage = nullptr;
    QWidget *_camPill = nullptr;
    QLabel *_camPillText = nullptr;
    QLabel *_clipClock = nullptr;
    QLabel *_waitBanner = nullptr;
    QWidget *_rebootHint = nullptr;
    QLabel *_rebootText = nullptr;
    QPushButton *_rebootButton = nullptr;
    QToolButton *_rebootClose = nullptr;
    QWidget *_topRight = nullptr;
    QHBoxLayout *_topRightRow = nullptr;
    QPushButton *_stopPill = nullptr;
    QPointer<P2pBadge> _p2p;
    QPointer<CellSignalBadge> _signal;
    QString _badgeSignature;
    QPointer<HomeSnackBar> _snack;
};
