/*
 * Declares a device settings screen that keeps its form values, command progress and widgets in
 * one object. One pending value covers both kinds of command, so a read and a save cannot be
 * recorded as in flight together. The coroutines that send are static and get a guarded pointer to
 * the page, because the page may be destroyed while they are suspended. Optional members tell
 * "nothing so far" apart from an empty value.
 */
#pragma once

#include "messaging/device_status.h"
#include "models/device_item.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class ClockTimer;
class HomePageState;
class LabeledTextField;
class PasswordEyeButton;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class SettingsSwitch;
class SignInSnackBar;

// The command of the hotspot screen in flight.
enum class WifiOp { none, get, set };

// What a save sent.
struct WifiDraft {
    bool en = false;
    QString ssid;
    QString psk;
};

// Reads and changes one device's hotspot over its MQTT session: get_wifi
// fills the form, set_wifi sends it; one command at a time, each given up
// after 5 s without its report. The status card follows the heartbeat's
// Wi-Fi part every second.
class WifiHotspotPage : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kReplyMs = 5'000;
    static constexpr qint64 kRefreshMs = 1'000;

    // `state` holds the card list read on every redraw; `uid` the device.
    WifiHotspotPage(HomePageState &state, QString uid);

    WifiOp pending() const { return _pending; }
    WifiOp lastOp() const { return _lastOp; }
    bool loaded() const { return _loaded; }
    bool dirty() const { return _dirty; }
    bool editable() const;
    // Refers to the page's own member, so a caller that needs the text across a later change or
    // the page's end must copy it.
    const std::optional<QString> &error() const { return _error; }
    bool errorRetryable() const { return _errorRetryable; }
    const std::optional<AppWifiCfg> &lastCfg() const { return _lastCfg; }

    SettingsSwitch *enabledSwitch() const { return _switch; }
    LabeledTextField *ssidField() const { return _ssid; }
    LabeledTextField *pskField() const { return _psk; }
    QPushButton *saveButton() const { return _saveButton; }
    QToolButton *refreshButton() const { return _refresh; }
    QPushButton *retryButton() const { return _retry; }
    QLabel *statusTitle() const { return _statusTitleLabel; }
    QLabel *statusDetail() const { return _statusDetailLabel; }
    QLabel *errorLabel() const { return _errorText; }
    QLabel *noteLabel() const { return _note; }
    SignInSnackBar *notice() const { return _notice; }

    void _load();
    void _save();

protected:
    void changeEvent(QEvent *event) override;

private:
    std::optional<DeviceItem> device() const;
    void _begin(WifiOp op);
    void _sendFailed(WifiOp op, const QString &message);
    void _noSession(WifiOp op);
    void _onCfg(const AppWifiCfg &report);
    void _fill(const AppWifiCfg &report);
    void replyTimedOut(WifiOp op);
    // Static, with the arguments held by value: after each suspension `self` has to be tested
    // before use, while `uid` stays valid without the page.
    static QCoro::Task<> sendGet(QPointer<WifiHotspotPage> self, QString uid);
    static QCoro::Task<> sendSet(QPointer<WifiHotspotPage> self, QString uid, WifiDraft draft);
    void redraw();

    // Reads as null once the state object is gone, although the constructor takes a reference, so
    // it needs a test before use.
    QPointer<HomePageState> _state;
    QString _uid;
    bool _enabled = false;
    bool _showPsk = false;
    std::optional<QString> _ssidError;
    std::optional<QString> _pskError;
    bool _loaded = false;
    bool _dirty = false;
    bool _filling = false;
    std::optional<AppWifiCfg> _lastCfg;
    WifiOp _pending = WifiOp::none;
    // Starts as get, not none, so before the first command it does not mean that something was
    // sent; `_pending` tells that.
    WifiOp _lastOp = WifiOp::get;
    ClockTimer *_replyTimer = nullptr;
    std::optional<WifiDraft> _draft;
    std::optional<QString> _error;
    bool _errorRetryable = false;
    // Unlike `_replyTimer`, this pointer and the widget pointers below have no default value: the
    // constructor must set them before anything reads them.
    ClockTimer *_refreshTimer;

    QToolButton *_refresh;
    QLabel *_bannerAp;
    QLabel *_bannerShare;
    QLabel *_bannerPolicy;
    QLabel *_statusCaption;
    QLabel *_statusIcon;
    QLabel *_statusTitleLabel;
    QLabel *_statusDetailLabel;
    QWidget *_errorBanner;
    QLabel *_errorText;
    QPushButton *_retry;
    QLabel *_formCaption;
    QProgressBar *_progress;
    QLabel *_note;
    QLabel *_switchLabel;
    SettingsSwitch *_switch;
    LabeledTextField *_ssid;
    QLabel *_ssidCounter;
    LabeledTextField *_psk;
    PasswordEyeButton *_eye;
    QPushButton *_saveButton;
    QLabel *_footer;
    SignInSnackBar *_notice;
};
