#pragma once

#include "core/app_setting_values.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/device_status.h"
#include "models/device_item.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class SettingsSwitch;
class SignInSnackBar;

// The top of the settings screen's storage card: which medium the device
// prefers to present to the car, and the automatic backup to the other one
// with its last reported state. The commands go out through the home
// screen's callbacks; the settings screen hands in the live card every
// second.
class DeviceStorageChoices : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kPendingBackupMs = 10'000;

    using BridgeModeCallback = std::function<QCoro::Task<AppMqttCommandResult>(QString cardId, AppBridgeMode mode)>;
    using BackupCallback = std::function<QCoro::Task<AppMqttCommandResult>(QString cardId, bool enable)>;

    DeviceStorageChoices(DeviceItem device, BridgeModeCallback onBridgeMode, BackupCallback onBackup,
                         SignInSnackBar *notice, QWidget *parent = nullptr);

    // The live card; redraws the block.
    void setDevice(const DeviceItem &device);
    void rebuild();

    QComboBox *mediumChoice() const { return _medium; }
    QLabel *mediumHelper() const { return _helper; }
    QWidget *backupBlock() const { return _backupBlock; }
    SettingsSwitch *backupSwitch() const { return _backupSwitch; }
    QLabel *backupSubtitle() const { return _backupSubtitle; }
    std::optional<AppBridgeMediumPreference> preferred() const { return _preferred; }
    bool switching() const { return _switching; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void onMediumChosen(int index);
    static QCoro::Task<> mediumTask(QPointer<DeviceStorageChoices> self, AppBridgeMediumPreference choice);
    static QCoro::Task<> backupTask(QPointer<DeviceStorageChoices> self, bool value);
    void toast(const QString &text);

    DeviceItem _device;
    BridgeModeCallback _onBridgeMode;
    BackupCallback _onBackup;
    QPointer<SignInSnackBar> _notice;
    std::optional<AppBridgeMediumPreference> _preferred;
    bool _switching = false;
    std::optional<bool> _pendingBackup;
    std::optional<qint64> _pendingBackupAt;  // application clock, monotonic
    bool _filling = false;

    QLabel *_mediumLabel;
    QComboBox *_medium;
    QLabel *_helper;
    QWidget *_backupBlock;
    QLabel *_backupTitle;
    QLabel *_backupSubtitle;
    SettingsSwitch *_backupSwitch;
};
