/*
 * Collects a phone number, an SMS code and a new password, and exchanges them for a signed-in
 * session. The constructor builds the fields and leaves the title and button texts to
 * retranslate(). submit() checks the input, marks the dialog busy and starts _submitTask(), which
 * waits for the reply and then either stores the session and closes, or puts the message under a
 * field. While _busy is set, Cancel, Escape and a second submit have no effect.
 */
#include "screens/signin/reset_password_dialog.h"

#include "cloud/app_auth_api.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/signin/login_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sms_code_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

ResetPasswordDialog::ResetPasswordDialog(LoginPage *page, QString phone) : SignInOverlayDialog(page) {
    setObjectName(u"ResetPasswordDialog"_s);
    setDismissOnScrim(false);
    setCanEscape([this] { return !_busy; });
    setDefaultAction([this] {
        if (!_busy) submit();
    });
    QWidget *host = body()->parentWidget();

    _title = new QLabel(host);
    _title->setObjectName(u"dialogTitle"_s);
    styleDialogTitle(_title);
    body()->addWidget(_title);

    _phone = new LabeledTextField(FieldText{trMark(u"注册时的手机号"_s)}, FieldBorder::underline, host);
    _phone->setObjectName(u"resetPhoneField"_s);
    _phone->edit()->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    _phone->edit()->setText(phone);
    body()->addWidget(_phone);

    // The callback holds a QPointer because it may run when the dialog is gone; the number is then
    // empty. It reads the field at the time of sending, so a corrected number is used.
    _code = new SmsCodeField([self = QPointer<ResetPasswordDialog>(this)]() -> QCoro::Task<SmsSendResult> {
        return LoginPage::_sendSms(self ? self->_phone->text() : QString(), u"reset"_s);
    }, host);
    _code->setObjectName(u"resetCodeField"_s);
    body()->addWidget(_code);

    _newPassword = new PasswordField(FieldText{trMark(u"新密码"_s)}, host);
    _newPassword->setObjectName(u"newPasswordField"_s);
    _newPassword->setHelpText(FieldText{trMark(u"至少 6 位，含字母/数字/符号中的两类"_s)});
    body()->addWidget(_newPassword);
    _confirm = new PasswordField(FieldText{trMark(u"再输一次新密码"_s)}, host);
    _confirm->setObjectName(u"confirmNewPasswordField"_s);
    body()->addWidget(_confirm);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(AppTheme::kSpaceS);
    _cancel = new QPushButton(host);
    _cancel->setObjectName(u"cancelButton"_s);
    AppTheme::styleTextButton(_cancel);
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (!_busy) closeDialog();
    });
    _main = new QPushButton(host);
    _main->setObjectName(u"mainButton"_s);
    AppTheme::stylePrimaryButton(_main, 40);
    _main->setAutoDefault(false);
    _main->setMinimumWidth(120);
    connect(_main, &QPushButton::clicked, this, [this] { submit(); });
    buttons->addStretch(1);
    buttons->addWidget(_cancel);
    buttons->addWidget(_main);
    body()->addSpacing(AppTheme::kSpaceXs);
    body()->addLayout(buttons);

    // Has to come last: it writes to the title and, through setBusy(), to both buttons.
    retranslate();
}

void ResetPasswordDialog::submit() {
    if (_busy) return;
    const QString number = normalizeAppPhone(_phone->text());
    const QString code = _code->text().trimmed();
    const QString fresh = _newPassword->text();
    // Every missing input at once, one line per field.
    auto line = [](bool wrong, const QString &source) {
        return wrong ? std::optional<FieldText>(FieldText{source}) : std::nullopt;
    };
    // An empty result from normalizeAppPhone() counts as a wrong number, so blank input and
    // unusable input get the same line.
    const auto phoneError = line(number.isEmpty(), trMark(u"请填写正确的 11 位手机号"_s));
    const auto codeError = line(code.isEmpty(), trMark(u"请输入验证码"_s));
    const auto newError = line(fresh.isEmpty(), trMark(u"请输入新密码"_s));
    // Compared only when a new password was typed. With both fields empty just the first one
    // complains; with "abc123" and "abc124" this one does.
    const auto confirmError =
        line(!fresh.isEmpty() && _confirm->text() != fresh, trMark(u"两次输入不一致，请重新输入"_s));
    // All four are set on each attempt, so a field that is right now loses the error of an earlier
    // try.
    _phone->setErrorText(phoneError);
    _code->setErrorText(codeError);
    _newPassword->setErrorText(newError);
    _confirm->setErrorText(confirmError);
    refit();
    if (phoneError || codeError || newError || confirmError) return;
    // Must precede the task: a QCoro task starts running at once, and if it finished without
    // waiting, its setBusy(false) would come first and leave the dialog locked.
    setBusy(true);
    startDetached(_submitTask(QPointer<ResetPasswordDialog>(this), number, code, fresh));
}

QCoro::Task<> ResetPasswordDialog::_submitTask(QPointer<ResetPasswordDialog> self, QString number, QString code,
                                               QString newPassword) {
    // The arguments are held by value in the coroutine, so the wait does not depend on the dialog
    // or its fields.
    const AppAuthResult result = co_await AppAuthApi::resetPasswordWithSms(code, newPassword, number);
    // Closed meanwhile (or gone with the sign-in screen): nothing changes.
    if (!self || self->isClosed()) co_return;
    if (result.ok && result.session) {
        // Stored before closing, so that session() already has its value when the close is
        // noticed. The dialog stays busy on this path.
        self->_session = *result.session;
        self->closeDialog();
        co_return;
    }
    self->setBusy(false);
    const FieldText message{result.message};
    // The field is chosen by words in the message, so this depends on its Chinese wording. The
    // code is tested first: a message naming both code and phone number goes under the code, and
    // one naming neither goes under the new password.
    if (result.message.contains(u"验证码"_s)) self->_code->setErrorText(message);
    else if (result.message.contains(u"手机号"_s)) self->_phone->setErrorText(message);
    else self->_newPassword->setErrorText(message);
    self->refit();
}

void ResetPasswordDialog::setBusy(bool busy) {
    _busy = busy;
    _main->setText(_busy ? ::tr(u"提交中..."_s) : ::tr(u"重设并登录"_s));
    _main->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
}

void ResetPasswordDialog::retranslate() {
    _title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    _title->setText(::tr(u"忘记密码"_s));
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _cancel->setText(::tr(u"取消"_s));
    _main->setFont(AppTheme::font(16, QFont::DemiBold));
    // Sets the main button's text for the current state without changing that state.
    setBusy(_busy);
}

void ResetPasswordDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    SignInOverlayDialog::changeEvent(event);
}
