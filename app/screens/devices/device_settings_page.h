#pragma once

#include "models/device_item.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class ClockTimer;
class DeviceStorageChoices;
class HomePageState;
class LabeledTextField;
class PasswordEyeButton;
class QLabel;
class QPushButton;
class SettingsRow;
class SettingsSwitch;
class SignInSnackBar;

// The device settings screen of the card `cardId`, given the home screen's
// live card list and its callbacks (rename, remove, replace, the storage
// medium and backup commands). The caller pushes it.
QWidget *makeDeviceSettingsPage(HomePageState &state, const QString &cardId);

// The per-device settings screen: name, number and firmware, who owns the
// device, the device password, sharing and the hotspot (owner only), the
// Sentry alert switch, storage, reboot and removal. It reads the live card
// from the home screen's list every second.
class DeviceSettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kRefreshMs = 1'000;

    DeviceSettingsPage(HomePageState &state, DeviceItem device);

    // The first card in the home list with this device's number, else the
    // card as opened.
    DeviceItem liveDevice() const;
    // Owner-only rows follow the card until the cloud has answered.
    bool owner() const;
    const std::optional<QString> &devicePassword() const { return _devicePassword; }
    SignInSnackBar *notice() const { return _notice; }
    void rebuild();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> loadDevicePassword(QPointer<DeviceSettingsPage> self);
    static QCoro::Task<> renameTask(QPointer<DeviceSettingsPage> self);
    static QCoro::Task<> sentryTask(QPointer<DeviceSettingsPage> self, bool value);
    static QCoro::Task<> cloudPrefTask(QPointer<DeviceSettingsPage> self, bool value);
    static QCoro::Task<> deleteTask(QPointer<DeviceSettingsPage> self);
    static QCoro::Task<> rebootTask(QPointer<DeviceSettingsPage> self);
    static QCoro::Task<> changePasswordTask(QPointer<DeviceSettingsPage> self);
    void openSharing();
    void openWifi();
    void toast(const QString &text);

    QPointer<HomePageState> _state;
    DeviceItem _device;
    std::optional<QString> _devicePassword;
    bool _isOwner = false;
    QString _ownerMasked;
    bool _showPassword = false;
    bool _savingCloudPref = false;
    bool _savingSentryPref = false;
    bool _deleting = false;

    QLabel *_name;
    QLabel *_number;
    SettingsRow *_renameRow;
    SettingsRow *_firmwareRow;
    QLabel *_manageCaption;
    SettingsRow *_ownerRow;
    SettingsRow *_sharedInfoRow;
    SettingsRow *_passwordRow;
    PasswordEyeButton *_eye;
    SettingsRow *_changePasswordRow;
    SettingsRow *_shareRow;
    SettingsRow *_wifiRow;
    QWidget *_sentrySection;
    QLabel *_sentryCaption;
    SettingsRow *_sentryRow;
    SettingsSwitch *_sentrySwitch;
    QLabel *_sentryNote;
    QLabel *_storageCaption;
    DeviceStorageChoices *_storage = nullptr;
    QWidget *_storageDivider;
    SettingsRow *_cloudRow;
    SettingsSwitch *_cloudSwitch;
    QWidget *_cloudDivider;
    SettingsRow *_tfRow;
    SettingsRow *_usbRow;
    SettingsRow *_rebootRow;
    QPushButton *_remove;
    SignInSnackBar *_notice;
    ClockTimer *_tick;
};

// "修改设备密码": the current password (filled in), the new one and its
// confirmation, one eye for all three. "确定" checks the new password and
// sends the change; it stays open with the reason when that fails.
class DevicePasswordChangeDialog : public QDialog {
    Q_OBJECT
public:
    DevicePasswordChangeDialog(QString uid, QString current, QWidget *parent = nullptr);

    LabeledTextField *currentField() const { return _current; }
    LabeledTextField *newField() const { return _new; }
    LabeledTextField *confirmField() const { return _confirm; }
    QPushButton *okButton() const { return _ok; }
    QPushButton *cancelButton() const { return _cancel; }
    SignInSnackBar *notice() const { return _notice; }
    bool submitting() const { return _submitting; }
    // The new password once it was changed.
    const QString &changedTo() const { return _changedTo; }

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> submit(QPointer<DevicePasswordChangeDialog> self);
    void retranslate();
    void setShown(bool shown);

    QString _uid;
    bool _shown = false;
    bool _submitting = false;
    QString _changedTo;
    QLabel *_title;
    LabeledTextField *_current;
    LabeledTextField *_new;
    LabeledTextField *_confirm;
    QList<PasswordEyeButton *> _eyes;
    QPushButton *_cancel;
    QPushButton *_ok;
    SignInSnackBar *_notice;
};
