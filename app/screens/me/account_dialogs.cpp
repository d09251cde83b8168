/*
 * Builds and runs four modal account dialogs: change the display name, the phone number or the
 * password, and delete the account. Each _show function fills an AccountDialog with fields,
 * connects confirmRequested to a detached confirm coroutine and then waits in runDialog until the
 * dialog closes. The confirm coroutine finds the fields by object name, checks them, marks the
 * dialog busy and awaits the server; success closes the dialog, while a refusal leaves it open and
 * reports why. Dialog and state can both be destroyed during that wait, so they are held in
 * QPointers and checked again afterwards.
 */
#include "screens/me/account_dialogs.h"

#include "cloud/app_auth_api.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/home_page_state.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "screens/widgets/sms_code_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// ---- AccountDialog -------------------------------------------------------------

AccountDialog::AccountDialog(const QString &objectName, QString titleSource, QString confirmSource,
                             QString busySource, bool danger, QWidget *parent)
    : QDialog(parent), _titleSource(std::move(titleSource)), _confirmSource(std::move(confirmSource)),
      _busySource(std::move(busySource)) {
    setObjectName(objectName);
    setModal(true);
    setFixedWidth(400);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceM);
    _title = new QLabel(this);
    _title->setObjectName(u"accountDialogTitle"_s);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    column->addWidget(_title);
    _body = new QVBoxLayout;
    _body->setSpacing(AppTheme::kSpaceM);
    column->addLayout(_body);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"accountCancel"_s);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field
    // would then press one of them. Both buttons here turn that off.
    _cancel->setAutoDefault(false);
    _cancel->setCursor(Qt::PointingHandCursor);
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _cancel->setStyleSheet(u"QPushButton { border: none; padding: 8px 14px; color: %1; }"_s.arg(
        AppTheme::css(AppTheme::textSecondary())));
    buttons->addWidget(_cancel);
    _confirm = new QPushButton(this);
    _confirm->setObjectName(u"accountConfirm"_s);
    _confirm->setAutoDefault(false);
    _confirm->setCursor(Qt::PointingHandCursor);
    _confirm->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    const QColor colour = danger ? AppTheme::danger() : AppTheme::accent();
    _confirm->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 18px; "
                            u"padding: 8px 20px; } QPushButton:disabled { background: %2; }"_s.arg(
                                AppTheme::css(colour), AppTheme::css(colour.lighter(140))));
    buttons->addWidget(_confirm);
    column->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, [this] {
        if (!_busy) emit confirmRequested();
    });
    // Sets the title and button texts for the first time, so it has to come after all three
    // widgets exist.
    retranslate();
}

// Takes the untranslated source string and stores it with the label, so retranslate can set the
// text again in a new language. The label must live as long as the dialog, since retranslate
// writes to it without a check.
QLabel *AccountDialog::addText(const QString &source, const QString &objectName, const QColor &colour) {
    auto *label = new QLabel(this);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(AppTheme::kTextSmall));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    label->setText(::tr(source));
    _body->addWidget(label);
    _texts.append({label, source});
    return label;
}

// Only the confirm button is disabled. Cancel stays usable, so the user can close the dialog while
// a request runs, which is one reason the confirm coroutines check their pointers again after the
// wait.
void AccountDialog::setBusy(bool busy) {
    _busy = busy;
    _confirm->setEnabled(!busy);
    retranslate();
}

// The confirm text is chosen by _busy each time, so a language change during a request keeps the
// busy wording.
void AccountDialog::retranslate() {
    _title->setText(::tr(_titleSource));
    _cancel->setText(::tr(u"取消"_s));
    _confirm->setText(::tr(_busy ? _busySource : _confirmSource));
    for (const auto &[label, source] : std::as_const(_texts)) label->setText(::tr(source));
}

void AccountDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

// ---- the four operations ---------------------------------------------------------

namespace AccountDialogs {
namespace {

// Expects text that is already translated and a state that is not null; callers check the state
// first.
void notice(HomePageState *state, const QString &text) { emit state->noticeRequested(HomeNotice{text, {}}); }

// Shows the dialog, waits for it to close, and lets it go after its last
// frame; a host that closes takes the dialog with it.
QCoro::Task<int> runDialog(QPointer<AccountDialog> dialog) {
    QPointer<QDialog> plain(dialog.data());
    const int result = co_await waitForDialog(plain);
    // The pointer is null here if the host was destroyed during the wait. Deleting later rather
    // than at once lets signal handlers of the dialog that are still running return first.
    if (dialog) dialog->deleteLater();
    co_return result;
}

// ---- display name

QCoro::Task<> confirmName(QPointer<AccountDialog> dialog, QPointer<HomePageState> state) {
    if (!dialog || !state) co_return;
    auto *field = dialog->findChild<LabeledTextField *>(u"accountNameField"_s);
    const QString name = field->text().trimmed();
    // The name is trimmed before the test, so a name of spaces alone counts as empty, and " Ann "
    // is sent and stored as "Ann".
    if (name.isEmpty()) {
        notice(state, ::tr(u"用户名不能为空"_s));
        co_return;
    }
    dialog->setBusy(true);
    const QString error = co_await AppAuthApi::changeDisplayName(name);
    // The busy state is lifted before the state check, so a dialog that outlives the state does
    // not stay locked. An empty error means success; any other text is the reason for the refusal.
    if (dialog) dialog->setBusy(false);
    if (!state) co_return;
    if (!error.isEmpty()) {
        notice(state, ::tr(error));
        co_return;
    }
    // The override is set before changed() goes out, so listeners that read the name in response
    // already get the new one.
    state->_displayNameOverride = name;
    emit state->changed();
    if (dialog) dialog->accept();
    notice(state, ::tr(u"用户名已更新"_s));
}

// ---- phone

QCoro::Task<SmsSendResult> sendPhoneCode(QString typed) {
    const QString phone = normalizeAppPhone(typed);
    if (phone.isEmpty()) co_return SmsSendResult{::tr(u"请先填写正确的 11 位新手机号"_s), 0};
    // phone and purpose are locals of this coroutine, so they live in its frame until the awaited
    // call is done. The typed text is taken by value for the same reason.
    const QString purpose = u"change_phone"_s;
    co_return co_await AppAuthApi::sendSmsCode(phone, purpose);
}

QCoro::Task<> confirmPhone(QPointer<AccountDialog> dialog, QPointer<HomePageState> state) {
    if (!dialog || !state) co_return;
    auto *phoneField = dialog->findChild<LabeledTextField *>(u"accountPhoneField"_s);
    auto *codeField = dialog->findChild<SmsCodeField *>(u"accountCodeField"_s);
    auto *passwordField = dialog->findChild<PasswordField *>(u"accountPasswordField"_s);
    const QString phone = normalizeAppPhone(phoneField->text());
    if (phone.isEmpty()) {
        notice(state, ::tr(u"请填写正确的 11 位手机号"_s));
        co_return;
    }
    const QString password = passwordField->text();
    if (password.isEmpty()) {
        notice(state, ::tr(u"请输入当前登录密码"_s));
        co_return;
    }
    const QString code = codeField->text();
    if (code.trimmed().isEmpty()) {
        codeField->setErrorText(FieldText{trMark(u"请输入验证码"_s), {}});
        co_return;
    }
    codeField->setErrorText(std::nullopt);
    dialog->setBusy(true);
    const QString error = co_await AppAuthApi::changePhone(phone, password, code);
    if (dialog) dialog->setBusy(false);
    if (!state) co_return;
    // A refusal that mentions the verification code (验证码) is shown at the code field instead of as
    // a notice. The test looks for the Chinese words, so it works on the error before translation,
    // and it must come before the general branch, which would take every error. The field is
    // looked up again because the dialog may have gone during the wait.
    if (error.contains(u"验证码"_s)) {
        if (dialog) {
            if (auto *field = dialog->findChild<SmsCodeField *>(u"accountCodeField"_s))
                field->setErrorText(FieldText{error, {}});
        }
        co_return;
    }
    if (!error.isEmpty()) {
        notice(state, ::tr(error));
        co_return;
    }
    // Stores the normalised number that was sent to the server, not the text as typed.
    state->_usernameOverride = phone;
    emit state->changed();
    if (dialog) dialog->accept();
    notice(state, ::tr(u"手机号已更新"_s));
}

// ---- password

QCoro::Task<> confirmPassword(QPointer<AccountDialog> dialog, QPointer<HomePageState> state) {
    if (!dialog || !state) co_return;
    const QString current = dialog->findChild<PasswordField *>(u"accountCurrentPassword"_s)->text();
    const QString fresh = dialog->findChild<PasswordField *>(u"accountNewPassword"_s)->text();
    const QString again = dialog->findChild<PasswordField *>(u"accountConfirmPassword"_s)->text();
    // The repeated password needs no empty check of its own: once the new one is known not to be
    // empty, an empty repeat fails the comparison below. "abc1" and "" give the mismatch message.
    if (current.isEmpty() || fresh.isEmpty()) {
        notice(state, ::tr(u"请输入当前密码和新密码"_s));
        co_return;
    }
    if (fresh != again) {
        notice(state, ::tr(u"两次输入的新密码不一致"_s));
        co_return;
    }
    dialog->setBusy(true);
    const AppAuthResult result = co_await AppAuthApi::changePassword(current, fresh);
    if (dialog) dialog->setBusy(false);
    if (!state) co_return;
    if (result.ok && dialog) dialog->accept();
    // The server's message is shown for success and refusal alike; only success closes the dialog.
    notice(state, ::tr(result.message));
}

// ---- deletion

QCoro::Task<> confirmDelete(QPointer<AccountDialog> dialog, QPointer<HomePageState> state) {
    if (!dialog || !state) co_return;
    const QString password = dialog->findChild<PasswordField *>(u"accountDeletePassword"_s)->text();
    if (password.isEmpty()) {
        notice(state, ::tr(u"请输入登录密码"_s));
        co_return;
    }
    dialog->setBusy(true);
    const AppAuthResult result = co_await AppAuthApi::deleteAccount(password);
    if (dialog) dialog->setBusy(false);
    if (!state) co_return;
    notice(state, ::tr(result.message));
    if (result.ok && dialog) {
        // Set before accept(), because accept() emits finished at once and the handler in
        // _showDeleteAccountDialog reads the property then.
        dialog->setProperty("accountDeleted", true);
        dialog->accept();
    }
}

}  // namespace

QCoro::Task<> _showChangeDisplayNameDialog(QPointer<QWidget> host, QPointer<HomePageState> state) {
    if (!host || !state) co_return;
    QPointer<AccountDialog> dialog =
        new AccountDialog(u"ChangeDisplayNameDialog"_s, trMark(u"修改用户名"_s), trMark(u"保存"_s),
                          trMark(u"保存中..."_s), false, host);
    auto *field = new LabeledTextField(FieldText{trMark(u"用户名"_s), {}}, FieldBorder::outlined, dialog);
    // confirmName finds the field by this name and uses the result without a null check, so the
    // two strings must stay equal. The same holds for the named fields of the other dialogs.
    field->setObjectName(u"accountNameField"_s);
    field->setHelpText(FieldText{trMark(u"显示在\"我的\"页面，可与他人重名"_s), {}});
    field->edit()->setMaxLength(24);
    field->edit()->setText(state->_displayName());
    dialog->body()->addWidget(field);
    // The handler itself cannot wait, so the coroutine is started detached. It gets QPointers by
    // value: they turn null if the dialog or the state is destroyed during the request, where
    // plain pointers would dangle.
    QObject::connect(dialog.data(), &AccountDialog::confirmRequested, dialog.data(), [dialog, state] {
        startDetached(confirmName(dialog, state));
    });
    QObject::connect(field->edit(), &QLineEdit::returnPressed, dialog.data(), &AccountDialog::confirmRequested);
    field->edit()->setFocus();
    co_await runDialog(dialog);
}

QCoro::Task<> _showChangePhoneDialog(QPointer<QWidget> host, QPointer<HomePageState> state) {
    if (!host || !state) co_return;
    QPointer<AccountDialog> dialog =
        new AccountDialog(u"ChangePhoneDialog"_s, trMark(u"更换手机号"_s), trMark(u"确认更换"_s),
                          trMark(u"提交中..."_s), false, host);
    dialog->addText(trMark(u"手机号是您的登录账号，更换后请用新号码登录。"_s), u"accountPhoneNote"_s,
                    AppTheme::textSecondary());
    auto *phone = new LabeledTextField(FieldText{trMark(u"新手机号"_s), {}}, FieldBorder::outlined, dialog);
    phone->setObjectName(u"accountPhoneField"_s);
    phone->setHelpText(FieldText{trMark(u"当前：{0}"_s), {verbatim(state->_username())}});
    dialog->body()->addWidget(phone);
    // The send callback reads the number when a code is requested, not when the dialog is built.
    // If the edit is gone it passes an empty string, which sendPhoneCode is expected to turn down
    // without a request.
    const QPointer<QLineEdit> phoneEdit = phone->edit();
    auto *code = new SmsCodeField(
        [phoneEdit] { return sendPhoneCode(phoneEdit ? phoneEdit->text() : QString()); }, dialog);
    code->setObjectName(u"accountCodeField"_s);
    dialog->body()->addWidget(code);
    auto *password = new PasswordField(FieldText{trMark(u"当前登录密码"_s), {}}, dialog);
    password->setObjectName(u"accountPasswordField"_s);
    password->setBorder(FieldBorder::outlined);
    dialog->body()->addWidget(password);
    QObject::connect(dialog.data(), &AccountDialog::confirmRequested, dialog.data(), [dialog, state] {
        startDetached(confirmPhone(dialog, state));
    });
    phone->edit()->setFocus();
    co_await runDialog(dialog);
}

QCoro::Task<> _showChangePasswordDialog(QPointer<QWidget> host, QPointer<HomePageState> state) {
    if (!host || !state) co_return;
    QPointer<AccountDialog> dialog =
        new AccountDialog(u"ChangePasswordDialog"_s, trMark(u"修改登录密码"_s), trMark(u"保存"_s),
                          trMark(u"提交中..."_s), false, host);
    // The order here is the order on screen. The labels stay untranslated sources, and the names
    // are the ones confirmPassword looks for.
    const std::pair<const char16_t *, QString> fields[] = {
        {u"accountCurrentPassword", trMark(u"当前密码"_s)},
        {u"accountNewPassword", trMark(u"新密码"_s)},
        {u"accountConfirmPassword", trMark(u"确认新密码"_s)},
    };
    for (const auto &[name, label] : fields) {
        auto *field = new PasswordField(FieldText{label, {}}, dialog);
        field->setObjectName(QString::fromUtf16(name));
        field->setBorder(FieldBorder::outlined);
        dialog->body()->addWidget(field);
    }
    QObject::connect(dialog.data(), &AccountDialog::confirmRequested, dialog.data(), [dialog, state] {
        startDetached(confirmPassword(dialog, state));
    });
    dialog->findChild<PasswordField *>(u"accountCurrentPassword"_s)->edit()->setFocus();
    co_await runDialog(dialog);
}

QCoro::Task<> _showDeleteAccountDialog(QPointer<QWidget> host, QPointer<HomePageState> state) {
    if (!host || !state) co_return;
    QPointer<AccountDialog> dialog =
        new AccountDialog(u"DeleteAccountDialog"_s, trMark(u"注销账号"_s), trMark(u"永久注销"_s),
                          trMark(u"提交中..."_s), true, host);
    dialog->addText(trMark(u"注销后账号将被永久删除且无法恢复：\n· 与所有设备的绑定关系会解除\n· 已上传到云端的文件会在保留期满后自动删除\n· 设备本身和其他人的绑定不受影响\n\n如需继续，请输入登录密码确认。"_s),
                    u"accountDeleteText"_s, AppTheme::textBody());
    auto *password = new PasswordField(FieldText{trMark(u"登录密码"_s), {}}, dialog);
    password->setObjectName(u"accountDeletePassword"_s);
    password->setBorder(FieldBorder::outlined);
    dialog->body()->addWidget(password);
    QObject::connect(dialog.data(), &AccountDialog::confirmRequested, dialog.data(), [dialog, state] {
        startDetached(confirmDelete(dialog, state));
    });
    password->edit()->setFocus();
    // Read before the dialog goes.
    bool deleted = false;
    // Connected before runDialog, so it runs ahead of any finished handler added during the wait.
    // The reference to deleted stays valid meanwhile, since the local lives in the coroutine
    // frame, which is kept while runDialog waits.
    QObject::connect(dialog.data(), &QDialog::finished, dialog.data(), [dialog, &deleted] {
        if (dialog) deleted = dialog->property("accountDeleted").toBool();
    });
    co_await runDialog(dialog);
    // Cancelling, also after a refused password, leaves deleted false, and the user stays signed
    // in. The logout starts only once the dialog has closed.
    if (deleted && state) {
        QCoro::Task<> logout = state->_logoutFromSubpage();
        co_await logout;
    }
}

}  // namespace AccountDialogs
