/*
 * Runs account registration as a two-step dialog over the sign-in page. Step 0 obtains a
 * registration ticket, either from a device number with its password or from a phone number that a
 * device was shared to; step 1 sends that ticket with the phone, SMS code and passwords. The
 * submit methods validate on the spot, set the busy flag and start a detached coroutine, which
 * holds guarded pointers to dialog and page because either may be gone when the reply comes. What
 * is visible is derived from a few state fields by rebuild(), so a state change has to be followed
 * by that call. A finished registration is handed to the page as a session.
 */
#include "screens/signin/register_dialog.h"

#include "cloud/app_auth_api.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/home_page_state.h"
#include "models/device_password_rule.h"
#include "screens/signin/login_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sms_code_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// Help text, not a check made here: submitRegister asks just for a non-empty password with an
// identical repeat, and a refusal by the cloud is shown from the reply's message.
const QString kPasswordHelp = trMark(u"至少 6 位，含字母/数字/符号中的两类"_s);

// The cloud's refusals of a new device password start with one of these.
const QString kDevicePasswordPrefixes[] = {u"设备密码至少"_s, u"设备密码最多"_s, u"新设备密码"_s, u"请设置新的设备密码"_s};

QColor successGreen() { return QColor(0x1E, 0x9E, 0x5A); }
QColor noticeOrange() { return QColor(0xD9, 0x6A, 0x0B); }

// Builds the outlined button that leads to share mode. The hover colour is the accent with alpha
// 18 of 255, about 7 percent, so the accent-coloured label stays readable on it. The focus rule
// comes last in the sheet so that its 2px border also wins while the pointer is over the button.
QPushButton *familyButton(QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(42);
    b->setAutoDefault(false);
    b->setIconSize(QSize(20, 20));
    b->setIcon(signInIcon(SignInIcon::family, AppTheme::accent()));
    QColor hover = AppTheme::accent();
    hover.setAlpha(18);
    b->setStyleSheet(u"QPushButton { background: white; color: %1; border: 1px solid %1; border-radius: 10px;"
                     " padding: 6px 14px; }"
                     "QPushButton:hover, QPushButton:pressed { background: %2; }"
                     "QPushButton:focus { border: 2px solid %3; }"_s.arg(
                         AppTheme::css(AppTheme::accent()), AppTheme::css(hover),
                         AppTheme::css(AppTheme::accentPressed())));
    return b;
}

// Puts two fields side by side at equal width through the equal stretch. Top alignment keeps both
// inputs on one line when one field grows by a help or error text. The row has no parent until the
// caller adds it to a layout, which then owns it.
QHBoxLayout *pair(QWidget *left, QWidget *right) {
    auto *row = new QHBoxLayout;
    row->setSpacing(AppTheme::kSpaceL);
    row->addWidget(left, 1, Qt::AlignTop);
    row->addWidget(right, 1, Qt::AlignTop);
    return row;
}

// Returns a step panel and hands its layout back through the reference. The constructor passes the
// same variable for each main panel, so a widget added to it lands in the panel made last; keep
// each panel's widgets directly after its own call.
QWidget *panel(QWidget *parent, QVBoxLayout *&layout) {
    auto *w = new QWidget(parent);
    layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(AppTheme::kSpaceM);
    return w;
}

}  // namespace


// An empty opener is allowed: the scan button then answers with a message instead of opening a
// scanner.
void RegisterDialog::setQrScanner(QrScannerOpener opener) { qrScannerOpener() = std::move(opener); }
void RegisterDialog::resetForTests() { qrScannerOpener() = nullptr; }

// Builds the widgets of both steps once; later changes just show, hide or relabel them. A
// non-empty share ticket means the share has already been verified, so the dialog starts in step 1
// with the phone number locked. Without one it starts in step 0, device mode.
RegisterDialog::RegisterDialog(LoginPage *page, QString prefillPhone, QString shareTicket)
    : SignInOverlayDialog(page), _page(page) {
    setObjectName(u"RegisterDialog"_s);
    const bool withTicket = !shareTicket.isEmpty();
    _step = withTicket ? 1 : 0;
    _shareMode = withTicket;
    _viaShare = withTicket;
    _registerTicket = shareTicket;
    setDismissOnScrim(true);
    // The button is created further down; that is fine because the lambda reads the member when it
    // runs, not here.
    setDefaultAction([this] {
        if (!_busy) _main->click();
    });

    QWidget *host = body()->parentWidget();
    _title = new QLabel(host);
    _title->setObjectName(u"dialogTitle"_s);
    styleDialogTitle(_title);
    body()->addWidget(_title);

    // Step 0, device mode.
    QVBoxLayout *l = nullptr;
    _devicePanel = panel(host, l);
    _deviceIntro = new QLabel(_devicePanel);
    l->addWidget(_deviceIntro);
    _deviceNumber = new LabeledTextField(FieldText{trMark(u"设备号"_s)}, FieldBorder::underline, _devicePanel);
    _deviceNumber->setObjectName(u"deviceNumberField"_s);
    // The hints merely steer an on-screen keyboard. Typed text is normalised and checked in
    // submitVerify.
    _deviceNumber->edit()->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
    {
        _scan = qrScanButton();
        _deviceNumber->setTrailingButton(_scan);
        connect(_scan, &QToolButton::clicked, this,
                [this] { startDetached(_scanTask(QPointer<RegisterDialog>(this))); });
    }
    l->addWidget(_deviceNumber);
    _devicePassword = new PasswordField(FieldText{trMark(u"设备密码"_s)}, _devicePanel);
    _devicePassword->setObjectName(u"devicePasswordField"_s);
    _devicePassword->setHelpText(FieldText{trMark(u"第一次绑定用设备号后 6 位"_s)});
    l->addWidget(_devicePassword);
    _toShare = familyButton(_devicePanel);
    _toShare->setObjectName(u"shareModeButton"_s);
    connect(_toShare, &QPushButton::clicked, this, [this] {
        // The panel has to be shown by rebuild() before the focus moves into its field; the button
        // for the way back does the same.
        _shareMode = true;
        rebuild();
        _sharePhone->edit()->setFocus();
    });
    l->addSpacing(AppTheme::kSpaceXs);
    l->addWidget(_toShare);
    body()->addWidget(_devicePanel);

    // Step 0, share mode.
    _sharePanel = panel(host, l);
    _shareIntro = new QLabel(_sharePanel);
    l->addWidget(_shareIntro);
    _sharePhone = new LabeledTextField(FieldText{trMark(u"手机号"_s)}, FieldBorder::underline, _sharePanel);
    _sharePhone->setObjectName(u"sharePhoneField"_s);
    _sharePhone->edit()->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    // The prefilled number goes into the phone fields of both steps, so it need not be typed again
    // whichever way the user verifies.
    _sharePhone->edit()->setText(prefillPhone);
    l->addWidget(_sharePhone);
    _toDevice = new QPushButton(_sharePanel);
    _toDevice->setObjectName(u"deviceModeButton"_s);
    AppTheme::styleTextButton(_toDevice);
    _toDevice->setAutoDefault(false);
    // Setting a style sheet replaces the old one, so the colour rule is appended to the text
    // button's own sheet. Coming later, it wins over an equally specific rule there.
    _toDevice->setStyleSheet(_toDevice->styleSheet() +
                             u"QPushButton { color: %1; }"_s.arg(AppTheme::css(AppTheme::accent())));
    connect(_toDevice, &QPushButton::clicked, this, [this] {
        _shareMode = false;
        rebuild();
        _deviceNumber->edit()->setFocus();
    });
    l->addWidget(_toDevice, 0, Qt::AlignLeft);
    body()->addWidget(_sharePanel);

    // Step 1.
    _accountPanel = panel(host, l);
    _verified = new QLabel(_accountPanel);
    _verified->setObjectName(u"verifiedLabel"_s);
    l->addWidget(_verified);
    _phone = new LabeledTextField(FieldText{trMark(u"手机号"_s)}, FieldBorder::underline, _accountPanel);
    _phone->setObjectName(u"accountPhoneField"_s);
    _phone->setHelpText(FieldText{trMark(u"手机号即为登录账号"_s)});
    _phone->edit()->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    _phone->edit()->setText(prefillPhone);
    _phone->setReadOnly(_viaShare);
    l->addWidget(_phone);
    // Phone and ticket are read at the moment a code is requested, so the request uses the number
    // as edited and the ticket step 0 stored. The lambda is no coroutine itself: it passes the
    // strings by value into the task, which therefore does not depend on the dialog staying alive.
    _code = new SmsCodeField([self = QPointer<RegisterDialog>(this)]() -> QCoro::Task<SmsSendResult> {
        const QString phone = self ? self->_phone->text() : QString();
        const QString ticket = self ? self->_registerTicket : QString();
        return LoginPage::_sendSms(phone, u"register"_s, ticket);
    }, _accountPanel);
    _code->setObjectName(u"registerCodeField"_s);
    l->addWidget(_code);
    _loginPassword = new PasswordField(FieldText{trMark(u"登录密码"_s)}, _accountPanel);
    _loginPassword->setObjectName(u"loginPasswordField"_s);
    _loginPassword->setHelpText(FieldText{kPasswordHelp});
    _confirmPassword = new PasswordField(FieldText{trMark(u"确认登录密码"_s)}, _accountPanel);
    _confirmPassword->setObjectName(u"confirmPasswordField"_s);
    // Side by side: the password and its repeat are read as one.
    l->addLayout(pair(_loginPassword, _confirmPassword));
    _userName = new LabeledTextField(FieldText{trMark(u"用户名(可选)"_s)}, FieldBorder::underline, _accountPanel);
    _userName->setObjectName(u"userNameField"_s);
    _userName->setHelpText(FieldText{trMark(u"显示在\"我的\"页面，不填则用手机号"_s)});
    l->addWidget(_userName);

    // A nested panel with its own layout, so the note and both device password fields appear and
    // vanish together.
    QVBoxLayout *fb = nullptr;
    _firstBinderPanel = panel(_accountPanel, fb);
    fb->addSpacing(AppTheme::kSpaceS);
    _firstBinder = new QLabel(_firstBinderPanel);
    _firstBinder->setObjectName(u"firstBinderNote"_s);
    fb->addWidget(_firstBinder);
    _newDevicePassword = new PasswordField(FieldText{trMark(u"新设备密码"_s)}, _firstBinderPanel);
    _newDevicePassword->setObjectName(u"newDevicePasswordField"_s);
    // The limits shown come from the shared constants, so the text follows when they change.
    _newDevicePassword->setHelpText(FieldText{trMark(u"{0}–{1} 位，不能是设备号后 6 位"_s),
                                              {kNewDevicePasswordMinLength, kNewDevicePasswordMaxLength}});
    _confirmDevicePassword = new PasswordField(FieldText{trMark(u"再输一次新设备密码"_s)}, _firstBinderPanel);
    _confirmDevicePassword->setObjectName(u"confirmDevicePasswordField"_s);
    fb->addLayout(pair(_newDevicePassword, _confirmDevicePassword));
    l->addWidget(_firstBinderPanel);
    body()->addWidget(_accountPanel);

    // Actions.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(AppTheme::kSpaceS);
    _cancel = new QPushButton(host);
    _cancel->setObjectName(u"cancelButton"_s);
    AppTheme::styleTextButton(_cancel);
    _cancel->setAutoDefault(false);
    // Also while a request runs: its reply then changes nothing here.
    connect(_cancel, &QPushButton::clicked, this, [this] { closeDialog(); });
    _main = new QPushButton(host);
    _main->setObjectName(u"mainButton"_s);
    AppTheme::stylePrimaryButton(_main, 40);
    _main->setAutoDefault(false);
    _main->setMinimumWidth(120);
    connect(_main, &QPushButton::clicked, this, [this] {
        if (_busy) return;
        if (_step == 0) submitVerify();
        else submitRegister();
    });
    buttons->addStretch(1);
    buttons->addWidget(_cancel);
    buttons->addWidget(_main);
    body()->addSpacing(AppTheme::kSpaceXs);
    body()->addLayout(buttons);

    // Has to stay last: it touches labels and buttons from every panel and ends in rebuild(),
    // which sets the first visibility and texts.
    retranslate();
}

// Messages show on the page, not in the dialog, and are dropped once the page is gone.
void RegisterDialog::toast(FieldText text) {
    if (_page) _page->toast(std::move(text));
}

void RegisterDialog::setBusy(bool busy) {
    _busy = busy;
    rebuild();
}

// The focus goes to the first field the user can fill in: the code when the phone number came from
// a share and is locked, otherwise the phone number.
void RegisterDialog::setStep(int step) {
    _step = step;
    rebuild();
    refit();
    if (isVisible()) (_viaShare ? _code->edit() : _phone->edit())->setFocus();
}

// ---- step 0 -----------------------------------------------------------------------

void RegisterDialog::submitVerify() {
    // Checks the input of the current mode and starts the matching request. Each failed check
    // returns before the busy flag is set, so the button stays usable. The page is passed beside
    // the dialog so that the reply can still reach it after the dialog has closed.
    if (_busy) return;
    if (_shareMode) {
        // An empty result stands for a text that is no valid phone number.
        const QString number = normalizeAppPhone(_sharePhone->text());
        if (number.isEmpty()) {
            toast(FieldText{trMark(u"请填写正确的 11 位手机号"_s)});
            return;
        }
        setBusy(true);
        startDetached(_verifyShareTask(QPointer<RegisterDialog>(this), _page, number));
        return;
    }
    const QString uid = HomePageState::_normalizeDeviceNumber(_deviceNumber->text());
    const QString password = _devicePassword->text().trimmed();
    if (uid.isEmpty() || password.isEmpty()) {
        toast(FieldText{trMark(u"设备号和设备密码不能为空"_s)});
        return;
    }
    // The count in the message is taken after normalising: if 30 characters remain, it says 30.
    if (!HomePageState::_isValidDeviceNumber(uid)) {
        toast(FieldText{trMark(u"设备号应为 32 位十六进制，收到 {0} 位"_s), {int(uid.size())}});
        return;
    }
    setBusy(true);
    startDetached(_verifyDeviceTask(QPointer<RegisterDialog>(this), _page, uid, password));
}

// The parameters are taken by value so that they live in the coroutine across the wait. Busy is
// cleared first, whatever the result. A refusal is shown on the page even if the dialog was closed
// meanwhile, while a granted ticket is then dropped.
QCoro::Task<> RegisterDialog::_verifyShareTask(QPointer<RegisterDialog> self, QPointer<LoginPage> page,
                                               QString number) {
    const ShareTicketResult result = co_await AppAuthApi::verifyShareForRegister(number);
    if (isOpen(self)) self->setBusy(false);
    if (!page) co_return;
    if (!result.ticket) {
        page->toast(FieldText{result.message});
        co_return;
    }
    if (!isOpen(self)) co_return;
    self->_registerTicket = *result.ticket;
    self->_viaShare = true;
    // The share way verifies no device, so there is no new device password to ask for and no seat
    // count to show.
    self->_needNewDevicePassword = false;
    self->_seatsTotal = 0;
    self->_phone->edit()->setText(number);
    // The ticket was granted for this number, so the user may no longer change it.
    self->_phone->setReadOnly(true);
    self->setStep(1);
}

// Same order after the wait as in the share task. Here the phone number stays editable, because
// the device was verified and not a number.
QCoro::Task<> RegisterDialog::_verifyDeviceTask(QPointer<RegisterDialog> self, QPointer<LoginPage> page, QString uid,
                                                QString password) {
    const AppRegisterTicket result = co_await AppAuthApi::verifyDeviceForRegister(password, uid);
    if (isOpen(self)) self->setBusy(false);
    if (!page) co_return;
    if (!result.ok) {
        page->toast(FieldText{result.message});
        co_return;
    }
    if (!isOpen(self)) co_return;
    self->_registerTicket = result.registerTicket;
    self->_seatsUsed = result.seatsUsed;
    self->_seatsTotal = result.seatsTotal;
    self->_needNewDevicePassword = result.needNewDevicePassword;
    // Kept for submitRegister, where the new device password is checked against this device
    // number.
    self->_verifiedUid = uid;
    self->setStep(1);
}

// Fills the device number from a scan. The opener, the normaliser and the scan task are locals of
// the coroutine, so they stay alive until the scan has ended.
QCoro::Task<> RegisterDialog::_scanTask(QPointer<RegisterDialog> self) {
    const QrScannerOpener opener = qrScannerOpener();
    if (!self) co_return;
    if (!opener) {
        // The scanner comes with the device list's screens.
        self->toast(FieldText{trMark(u"扫码功能即将上线，请先手动输入设备号"_s)});
        co_return;
    }
    const std::function<QString(const QString &)> normaliser = &HomePageState::_normalizeDeviceNumber;
    auto scanned = opener(self.data(), normaliser);
    const std::optional<QString> number = co_await scanned;
    // A closed dialog, a scan without a result or an empty number leaves the typed text as it was.
    if (!isOpen(self) || !number || number->isEmpty()) co_return;
    self->_deviceNumber->edit()->setText(*number);
}

// ---- step 1 -----------------------------------------------------------------------

void RegisterDialog::submitRegister() {
    // Checks run from top to bottom of the form and stop at the first failure. Phone and login
    // password problems go to the snack bar, device password and code problems under their fields.
    if (_busy) return;
    const QString number = normalizeAppPhone(_phone->text());
    if (number.isEmpty()) {
        toast(FieldText{trMark(u"请填写正确的 11 位手机号"_s)});
        return;
    }
    const QString password = _loginPassword->text();
    if (password.isEmpty()) {
        toast(FieldText{trMark(u"密码不能为空"_s)});
        return;
    }
    // The login password is compared and sent exactly as typed, so a trailing space in one of the
    // two fields counts as a difference.
    if (password != _confirmPassword->text()) {
        toast(FieldText{trMark(u"两次输入的密码不一致"_s)});
        return;
    }
    if (_needNewDevicePassword) {
        const QString fresh = _newDevicePassword->text().trimmed();
        const std::optional<NewDevicePasswordIssue> issue = checkNewDevicePassword(_verifiedUid, fresh);
        std::optional<FieldText> confirmError;
        // The repeat is judged only once the password itself passes.
        if (!issue && _confirmDevicePassword->text().trimmed() != fresh)
            confirmError = FieldText{trMark(u"两次输入的设备密码不一致"_s)};
        // Setting both errors on each pass also clears those of an earlier try. The dialog is
        // refitted before the return because error lines change its height.
        _newDevicePassword->setErrorText(issue ? std::optional<FieldText>(FieldText{issue->source, issue->args})
                                               : std::nullopt);
        _confirmDevicePassword->setErrorText(confirmError);
        refit();
        if (issue || confirmError) return;
    }
    const QString code = _code->text().trimmed();
    if (code.isEmpty()) {
        _code->setErrorText(FieldText{trMark(u"请输入验证码"_s)});
        refit();
        return;
    }
    // Clears the error of an earlier try; setBusy then refits the visible dialog.
    _code->setErrorText(std::nullopt);
    setBusy(true);
    startDetached(_registerTask(QPointer<RegisterDialog>(this), _page, _userName->text().trimmed(),
                                _needNewDevicePassword ? _newDevicePassword->text() : QString(), password, number,
                                code, _registerTicket, _needNewDevicePassword));
}

// Sorts the reply by its message text. One containing 验证码 goes under the code field. One starting
// with 设备密码至少 goes under the new device password if that was asked for, otherwise to the snack
// bar, as does everything else. Field errors are dropped when the dialog is closed, since there is
// no field left to show them.
QCoro::Task<> RegisterDialog::_registerTask(QPointer<RegisterDialog> self, QPointer<LoginPage> page,
                                            QString displayName, QString newDevicePassword, QString password,
                                            QString phone, QString code, QString ticket, bool needNewDevicePassword) {
    const AppAuthResult result =
        co_await AppAuthApi::registerAccount(displayName, newDevicePassword, password, phone, code, ticket);
    if (isOpen(self)) self->setBusy(false);
    // The sign-in screen gone, nobody is left to sign in.
    if (!page) co_return;
    // Both are required: a success without a session cannot sign in and is handled by its message
    // like a refusal.
    if (result.ok && result.session) {
        // The account exists and is saved: it signs in even when the dialog
        // was closed meanwhile.
        if (isOpen(self)) self->closeDialog();
        // The page may be deleted inside this call, so nothing may use it or the dialog
        // afterwards.
        page->_deliver(*result.session);
        co_return;
    }
    const QString message = result.message;
    if (message.contains(u"验证码"_s)) {
        if (isOpen(self)) {
            self->_code->setErrorText(FieldText{message});
            self->refit();
        }
        co_return;
    }
    // Without this condition the error could land in a field whose panel is hidden.
    if (needNewDevicePassword) {
        for (const QString &prefix : kDevicePasswordPrefixes) {
            if (!message.startsWith(prefix)) continue;
            if (isOpen(self)) {
                self->_newDevicePassword->setErrorText(FieldText{message});
                self->refit();
            }
            co_return;
        }
    }
    page->toast(FieldText{message});
}

// ---- what shows -------------------------------------------------------------------

void RegisterDialog::rebuild() {
    // Derives titles, visible panels and button texts from the state alone, so it can be called
    // repeatedly and in any state. At most one of the three main panels shows at a time.
    if (_step == 0) _title->setText(_shareMode ? ::tr(u"注册账号 · 被分享的设备"_s) : ::tr(u"注册账号 · 验证设备"_s));
    else _title->setText(::tr(u"注册账号 · 设置账号"_s));
    _devicePanel->setVisible(_step == 0 && !_shareMode);
    _sharePanel->setVisible(_step == 0 && _shareMode);
    _accountPanel->setVisible(_step == 1);
    _firstBinderPanel->setVisible(_step == 1 && _needNewDevicePassword);
    // Not the same as the share mode flag: that one picks the step 0 panel, this one records that
    // the ticket came from a share.
    if (_viaShare) {
        _verified->setText(::tr(u"已找到主账号分享给这个手机号的设备，设置登录密码即可完成注册"_s));
    } else {
        // With 2 of 5 seats used the line reads 设备验证通过（该设备已用 2/5 个账号名额）. A total below 1 means no
        // count is known, and the bracket is left out.
        const QString note = _seatsTotal < 1 ? QString()
                                             : trf(u"（该设备已用 {0}/{1} 个账号名额）"_s, {_seatsUsed, _seatsTotal});
        _verified->setText(trf(u"设备验证通过{0}"_s, {note}));
    }
    if (_step == 0) _main->setText(_busy ? ::tr(u"验证中..."_s) : ::tr(u"下一步"_s));
    else _main->setText(_busy ? ::tr(u"注册中..."_s) : ::tr(u"完成注册"_s));
    _main->setEnabled(!_busy);
    // The constructor gets here before the dialog is shown, when there is nothing to refit yet.
    if (isVisible()) refit();
}

// Applies fonts and fixed texts again. The title, the verified line and the main button depend on
// the state, so their texts are left to rebuild() at the end. The fields' labels were given as
// marked source texts in the constructor and are not set here.
void RegisterDialog::retranslate() {
    _title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    styleNoteText(_deviceIntro, AppTheme::textSecondary(), AppTheme::kTextSmall + 1);
    _deviceIntro->setText(::tr(u"请先验证您的设备。只有持有设备的用户才能注册账号。"_s));
    styleNoteText(_shareIntro, AppTheme::textSecondary(), AppTheme::kTextSmall + 1);
    _shareIntro->setText(::tr(u"输入家人分享给你时填的手机号（就是你自己的手机号），不需要设备号和设备密码。"_s));
    styleNoteText(_verified, successGreen(), AppTheme::kTextSmall + 1);
    styleNoteText(_firstBinder, noticeOrange(), AppTheme::kTextSmall);
    _firstBinder->setText(
        ::tr(u"您是这台设备第一个绑定的人。初始设备密码(设备号后 6 位)谁都算得出来，请设一个新的设备密码，以后家人绑定用新密码。"_s));
    if (_scan) _scan->setToolTip(::tr(u"扫描设备二维码"_s));
    _toShare->setFont(AppTheme::font(14, QFont::Medium));
    _toShare->setText(::tr(u"家人分享给我的（不需要设备号）"_s));
    _toDevice->setFont(AppTheme::font(14, QFont::Medium));
    _toDevice->setText(::tr(u"我有设备，用设备号注册"_s));
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _cancel->setText(::tr(u"取消"_s));
    _main->setFont(AppTheme::font(16, QFont::DemiBold));
    rebuild();
}

// The new texts are in place before the base class handles the event.
void RegisterDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    SignInOverlayDialog::changeEvent(event);
}
