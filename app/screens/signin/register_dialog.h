#pragma once

#include "cloud/app_user_session.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LabeledTextField;
class LoginPage;
class PasswordField;
class QLabel;
class QPushButton;
class QToolButton;
class SmsCodeField;

// Registration, over the sign-in screen. Only someone who holds a device, or
// to whom a device was shared, may register: step 0 proves that (the device
// number with its device password, or a phone number an owner shared a
// device to), step 1 sets up the account and signs in at once. The first
// account of a device also sets a new device password here.
class RegisterDialog : public SignInOverlayDialog {
    Q_OBJECT
public:
    // A share ticket starts the dialog at the account step with the phone
    // fixed.
    RegisterDialog(LoginPage *page, QString prefillPhone = {}, QString shareTicket = {});

    // Until set, the scan button beside the device number is not shown.
    static void setQrScanner(QrScannerOpener opener);
    static void resetForTests();

    int step() const { return _step; }
    bool shareMode() const { return _shareMode; }
    bool viaShare() const { return _viaShare; }
    bool busy() const { return _busy; }
    bool needNewDevicePassword() const { return _needNewDevicePassword; }
    QString registerTicket() const { return _registerTicket; }
    QString verifiedDeviceNumber() const { return _verifiedUid; }

    QLabel *titleLabel() const { return _title; }
    LabeledTextField *deviceNumberField() const { return _deviceNumber; }
    PasswordField *devicePasswordField() const { return _devicePassword; }
    QToolButton *scanButton() const { return _scan; }
    QPushButton *shareModeButton() const { return _toShare; }
    QPushButton *deviceModeButton() const { return _toDevice; }
    LabeledTextField *sharePhoneField() const { return _sharePhone; }
    QLabel *verifiedLabel() const { return _verified; }
    LabeledTextField *phoneField() const { return _phone; }
    SmsCodeField *codeField() const { return _code; }
    PasswordField *loginPasswordField() const { return _loginPassword; }
    PasswordField *confirmPasswordField() const { return _confirmPassword; }
    LabeledTextField *userNameField() const { return _userName; }
    QLabel *firstBinderNote() const { return _firstBinder; }
    PasswordField *newDevicePasswordField() const { return _newDevicePassword; }
    PasswordField *confirmDevicePasswordField() const { return _confirmDevicePassword; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *mainButton() const { return _main; }

    void submitVerify();
    void submitRegister();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> _verifyShareTask(QPointer<RegisterDialog> self, QPointer<LoginPage> page, QString number);
    static QCoro::Task<> _verifyDeviceTask(QPointer<RegisterDialog> self, QPointer<LoginPage> page, QString uid,
                                           QString password);
    static QCoro::Task<> _registerTask(QPointer<RegisterDialog> self, QPointer<LoginPage> page, QString displayName,
                                       QString newDevicePassword, QString password, QString phone, QString code,
                                       QString ticket, bool needNewDevicePassword);
    static QCoro::Task<> _scanTask(QPointer<RegisterDialog> self);

    // The dialog is still there to show a reply.
    static bool isOpen(const QPointer<RegisterDialog> &self) { return self && !self->isClosed(); }

    void toast(FieldText text);
    void setBusy(bool busy);
    void setStep(int step);
    void rebuild();
    void retranslate();

    QPointer<LoginPage> _page;
    int _step = 0;
    bool _shareMode = false;
    bool _viaShare = false;
    QString _registerTicket;
    qint64 _seatsUsed = 0;
    qint64 _seatsTotal = 0;
    bool _needNewDevicePassword = false;
    QString _verifiedUid;
    bool _busy = false;

    QLabel *_title = nullptr;
    // Step 0, device mode.
    QWidget *_devicePanel = nullptr;
    QLabel *_deviceIntro = nullptr;
    LabeledTextField *_deviceNumber = nullptr;
    QToolButton *_scan = nullptr;
    PasswordField *_devicePassword = nullptr;
    QPushButton *_toShare = nullptr;
    // Step 0, share mode.
    QWidget *_sharePanel = nullptr;
    QLabel *_shareIntro = nullptr;
    LabeledTextField *_sharePhone = nullptr;
    QPushButton *_toDevice = nullptr;
    // Step 1.
    QWidget *_accountPanel = nullptr;
    QLabel *_verified = nullptr;
    LabeledTextField *_phone = nullptr;
    SmsCodeField *_code = nullptr;
    PasswordField *_loginPassword = nullptr;
    PasswordField *_confirmPassword = nullptr;
    LabeledTextField *_userName = nullptr;
    QWidget *_firstBinderPanel = nullptr;
    QLabel *_firstBinder = nullptr;
    PasswordField *_newDevicePassword = nullptr;
    PasswordField *_confirmDevicePassword = nullptr;

    QPushButton *_cancel = nullptr;
    QPushButton *_main = nullptr;
};

