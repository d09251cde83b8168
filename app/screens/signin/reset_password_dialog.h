#pragma once

#include "cloud/app_user_session.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class LabeledTextField;
class LoginPage;
class PasswordField;
class QLabel;
class QPushButton;
class SmsCodeField;

// Sets a new login password with an SMS code and signs in with it, over the
// sign-in screen. It closes only through its buttons (or Escape while idle),
// never by a click beside it. A reset that succeeds closes it with the new
// session, which the sign-in screen then hands on.
class ResetPasswordDialog : public SignInOverlayDialog {
    Q_OBJECT
public:
    // `phone`: the sign-in screen's number, already normalised (empty when
    // it held none).
    ResetPasswordDialog(LoginPage *page, QString phone);

    bool busy() const { return _busy; }
    // The session the reset signed in with; none until it succeeded.
    std::optional<AppUserSession> session() const { return _session; }

    LabeledTextField *phoneField() const { return _phone; }
    SmsCodeField *codeField() const { return _code; }
    PasswordField *newPasswordField() const { return _newPassword; }
    PasswordField *confirmField() const { return _confirm; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *mainButton() const { return _main; }

    void submit();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> _submitTask(QPointer<ResetPasswordDialog> self, QString number, QString code,
                                     QString newPassword);
    void setBusy(bool busy);
    void retranslate();

    bool _busy = false;
    std::optional<AppUserSession> _session;

    QLabel *_title = nullptr;
    LabeledTextField *_phone = nullptr;
    SmsCodeField *_code = nullptr;
    PasswordField *_newPassword = nullptr;
    PasswordField *_confirm = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_main = nullptr;
};
