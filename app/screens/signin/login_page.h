#pragma once

#include "cloud/app_auth_api.h"
#include "cloud/app_user_session.h"
#include "screens/widgets/password_field.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AgreementCheckRow;
class LabeledTextField;
class PasswordField;
class QLabel;
class QPushButton;
class QScrollArea;
class RegisterDialog;
class ResetPasswordDialog;
class SignInSnackBar;
class SmsCodeField;
class TranslatedLabel;

// The sign-in screen the sign-in gate shows while no account is signed in.
// The phone step asks the cloud whether the typed number has an account and
// leads to the sign-in step (password, or an SMS code) or to registration;
// an account name that is no phone number goes straight to the password.
// Every completed sign-in, registration or reset hands its new session to
// `onLoggedIn`; the session is already saved by then. Nothing here is kept:
// a new screen starts in the phone step with the agreement row unticked.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    using LoggedInCallback = std::function<void(AppUserSession)>;
    // What the hotspot link pushes; a stand-in page until set.
    using PageFactory = std::function<QWidget *()>;

    explicit LoginPage(LoggedInCallback onLoggedIn, QWidget *parent = nullptr);
    ~LoginPage() override;

    static void setHotspotPageFactory(PageFactory factory);
    static void resetForTests();

    // ---- what the screen shows (tests and the gate read these) ----
    bool inLoginStep() const { return _loginStep; }
    bool busy() const { return _busy; }
    bool isPhoneAccount() const { return _isPhoneAccount; }
    bool useSmsCode() const { return _useSmsCode; }
    bool agreed() const { return _agreed; }
    QString stepAccount() const { return _stepAccount; }
    // The snack-bar line showing now, in the current language; empty when none.
    QString snackText() const;

    LabeledTextField *phoneField() const { return _phone; }
    PasswordField *passwordField() const { return _password; }
    // The SMS code field while the sign-in step is in code mode, else null.
    SmsCodeField *codeField() const { return _code; }
    AgreementCheckRow *agreementRow() const { return _agreement; }
    QPushButton *mainButton() const { return _mainButton; }
    QPushButton *switchModeButton() const { return _switchMode; }
    QPushButton *forgotButton() const { return _forgot; }
    QPushButton *registerButton() const { return _registerButton; }
    QPushButton *hotspotButton() const { return _hotspot; }
    // The open dialog, or null.
    RegisterDialog *registerDialog() const;
    ResetPasswordDialog *resetDialog() const;

    // A snack-bar line on this screen (the dialogs' messages come here too).
    void toast(FieldText text);

private:
    friend class RegisterDialog;
    friend class ResetPasswordDialog;

    void _submitNext();
    void _submitLogin();
    bool _ensureAgreed();
    void _showRegisterDialog(const QString &prefillPhone = {}, const QString &shareTicket = {});
    void _showResetPasswordDialog();
    void _openHotspot();

    static QCoro::Task<> _submitNextTask(QPointer<LoginPage> self, QString typed, QString number);
    static QCoro::Task<> _submitPasswordTask(QPointer<LoginPage> self, QString account, QString password);
    static QCoro::Task<> _submitSmsLoginTask(QPointer<LoginPage> self, QString number, QString code);

public:
    // Asks for an SMS code for the typed number; the pair the SMS code field
    // expects (error text, wait). A number that is no mobile number is refused
    // without a request.
    static QCoro::Task<SmsSendResult> _sendSms(QString phoneText, QString purpose, QString ticket = {});

private:
    // Hands the session on; the gate may delete this screen inside the call.
    void _deliver(AppUserSession session);
    void _enterLoginStep(const QString &account, bool phoneAccount);
    void _leaveLoginStep();
    void _onPhoneEdited();
    void _setBusy(bool busy);
    void _setCodeError(std::optional<FieldText> error);
    void _rebuild();
    void _retranslate();
    void _makeCodeField();

    LoggedInCallback _onLoggedIn;

    bool _busy = false;
    bool _loginStep = false;
    QString _stepAccount;
    bool _isPhoneAccount = true;
    bool _useSmsCode = false;
    std::optional<FieldText> _codeError;
    bool _agreed = false;
    // Kept across a new code field, as the code input's own text.
    QString _codeText;

    QScrollArea *_scroll = nullptr;
    QLabel *_title = nullptr;
    QLabel *_subtitle = nullptr;
    LabeledTextField *_phone = nullptr;
    PasswordField *_password = nullptr;
    QWidget *_codeSlot = nullptr;
    SmsCodeField *_code = nullptr;
    AgreementCheckRow *_agreement = nullptr;
    QPushButton *_mainButton = nullptr;
    QWidget *_linkRow = nullptr;
    QPushButton *_switchMode = nullptr;
    QPushButton *_forgot = nullptr;
    QLabel *_noAccount = nullptr;
    QPushButton *_registerButton = nullptr;
    QLabel *_registerNote = nullptr;
    QPushButton *_hotspot = nullptr;
    SignInSnackBar *_snack = nullptr;
    QPointer<RegisterDialog> _registerDialog;
    QPointer<ResetPasswordDialog> _resetDialog;
};

