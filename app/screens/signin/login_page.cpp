/*
 * Runs the signed-out screen as two steps held in one card: a phone step that finds out whether a
 * number is registered, and a sign-in step that takes a password or an SMS code. Handlers change a
 * few flags and then call _rebuild, which derives visibility, button texts and enabled states from
 * them. Network work runs in detached coroutines that hold the page through a QPointer, with _busy
 * set for the length of each request. A session won by password, SMS or password reset leaves
 * through _deliver, which must come last because the page may be gone after it.
 */
#include "screens/signin/login_page.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/register_dialog.h"
#include "screens/signin/reset_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/card_shadow.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/sign_in_widgets.h"
#include "screens/widgets/sms_code_field.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// A function-local static, so the factory exists on first use whatever the order of static
// initialisation. While it is empty, _openHotspot builds the standard HotspotPairPage.
LoginPage::PageFactory &hotspotFactory() {
    static LoginPage::PageFactory factory;
    return factory;
}

// Digits, blanks, plus, minus and parentheses only: meant as a phone number.
bool looksLikePhone(const QString &text) {
    // Static, so the pattern is compiled once. "(010) 123-45" matches, while "anna01" does not
    // because of its letters; an empty text fails too, since + needs at least one character.
    static const QRegularExpression re(u"^[\\d\\s+\\-()]+$"_s);
    return re.match(text).hasMatch();
}

// The screen's texts follow a change of language also when the screen itself
// is the root the change is announced to: this child of it hears it either way.
class LanguageRelay : public QWidget {
public:
    // The callback captures the page, so this widget must not outlive it. Being a descendant of
    // the page through the scroll area gives it that lifetime.
    explicit LanguageRelay(std::function<void()> retranslate) : _retranslate(std::move(retranslate)) {}

protected:
    void changeEvent(QEvent *event) override {
        // Qt hands a LanguageChange on from a widget to its children, which is how the event gets
        // here from the page or from anything above it.
        if (event->type() == QEvent::LanguageChange && _retranslate) _retranslate();
        QWidget::changeEvent(event);
    }

private:
    std::function<void()> _retranslate;
};

// Wraps a result that is already known in a task, so that a plain function can return the same
// type whether it refuses at once or starts a real request.
QCoro::Task<SmsSendResult> readyResult(SmsSendResult result) { co_return result; }

QFrame *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(u"QFrame { background: %1; border: none; }"_s.arg(AppTheme::css(AppTheme::divider())));
    return line;
}

// The links of the sign-in step: orange text, no frame.
void styleLinkButton(QPushButton *button) {
    // The border is transparent but already 1px wide, so taking focus only changes its colour and
    // the text does not shift. The pressed background is the accent colour at alpha 30 of 255,
    // about 12 percent.
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(34);
    button->setAutoDefault(false);
    QColor pressed = AppTheme::accent();
    pressed.setAlpha(30);
    button->setStyleSheet(u"QPushButton { background: transparent; color: %1; border: 1px solid transparent;"
                          " border-radius: 8px; padding: 4px 8px; }"
                          "QPushButton:hover { color: %2; }"
                          "QPushButton:pressed { background: %3; }"
                          "QPushButton:focus { border-color: %1; }"
                          "QPushButton:disabled { color: %4; }"_s.arg(AppTheme::css(AppTheme::accent()),
                                                                         AppTheme::css(AppTheme::accentPressed()),
                                                                         AppTheme::css(pressed),
                                                                         AppTheme::css(AppTheme::textMuted())));
}

void styleOutlinedButton(QPushButton *button) {
    button->setCursor(Qt::PointingHandCursor);
    // The 21px radius in the style sheet is half of this height, which gives fully rounded ends;
    // change the two together.
    button->setFixedHeight(42);
    button->setAutoDefault(false);
    button->setIconSize(QSize(20, 20));
    QColor hover = AppTheme::accent();
    hover.setAlpha(18);
    button->setStyleSheet(u"QPushButton { background: white; color: %1; border: 1px solid %1; border-radius: 21px;"
                          " padding: 0 18px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:pressed { background: %2; border-color: %3; }"
                          "QPushButton:focus { border: 2px solid %3; }"
                          "QPushButton:disabled { color: %4; border-color: %5; }"_s.arg(
                              AppTheme::css(AppTheme::accent()), AppTheme::css(hover),
                              AppTheme::css(AppTheme::accentPressed()), AppTheme::css(AppTheme::textMuted()),
                              AppTheme::css(AppTheme::divider())));
}

}  // namespace

// The factory is shared by the whole process: it applies to every LoginPage, including those
// already built, from the next time the hotspot link is clicked.
void LoginPage::setHotspotPageFactory(PageFactory factory) { hotspotFactory() = std::move(factory); }

void LoginPage::resetForTests() { hotspotFactory() = nullptr; }

// Builds the widgets of both steps once, and later changes only show or hide them. The SMS code
// field is the exception: _makeCodeField creates it on demand, so _code may be null at any time.
LoginPage::LoginPage(LoggedInCallback onLoggedIn, QWidget *parent)
    : QWidget(parent), _onLoggedIn(std::move(onLoggedIn)) {
    setObjectName(u"LoginPage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    // Lets the canvas grow to the size of the viewport, without which the stretches above and
    // below the card would have no spare room to centre it. In a window too low for the card, the
    // area scrolls vertically instead.
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(_scroll->viewport(), AppTheme::background());
    outer->addWidget(_scroll);

    auto *canvas = new LanguageRelay([this] { _retranslate(); });
    AppTheme::fillBackground(canvas, AppTheme::background());
    auto *middle = new QVBoxLayout(canvas);
    // Room under the card for a one-line snack, so that in a window the
    // card fits in, a message does not cover the card's last row.
    middle->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl,
                               AppTheme::kSpaceXl + SignInSnackBar::oneLineHeight() + AppTheme::kSpaceS);
    auto *centre = new QHBoxLayout;
    middle->addStretch(1);
    middle->addLayout(centre);
    middle->addStretch(1);
    _scroll->setWidget(canvas);

    auto *card = new QFrame(canvas);
    card->setObjectName(u"loginCard"_s);
    // The card takes the full width between the margins up to 420px and stays centred in anything
    // wider.
    card->setMaximumWidth(420);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->setStyleSheet(u"QFrame#loginCard { background: white; border-radius: %1px; }"_s.arg(AppTheme::kCardRadius));
    CardShadow::attach(card, {AppTheme::kCardRadius, 28, 6, QColor(0x1F, 0x23, 0x29, 36)});
    centre->addStretch(0);
    centre->addWidget(card);
    centre->addStretch(0);

    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 20);
    column->setSpacing(0);

    _title = new QLabel(card);
    _title->setObjectName(u"loginTitle"_s);
    _title->setWordWrap(true);
    column->addWidget(_title);
    column->addSpacing(AppTheme::kSpaceS);

    _subtitle = new QLabel(card);
    _subtitle->setObjectName(u"loginSubtitle"_s);
    column->addWidget(_subtitle);
    column->addSpacing(AppTheme::kSpaceL + 4);

    _phone = new LabeledTextField(FieldText{trMark(u"手机号"_s)}, FieldBorder::outlined, card);
    _phone->setObjectName(u"phoneField"_s);
    _phone->setPlaceholder(FieldText{trMark(u"注册时的手机号"_s)});
    _phone->edit()->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    connect(_phone->edit(), &QLineEdit::textChanged, this, [this] { _onPhoneEdited(); });
    // Enter in the phone field acts only in the phone step. The fields stay editable during a
    // request, so each Enter handler checks _busy itself; the disabled main button does not cover
    // this path.
    connect(_phone->edit(), &QLineEdit::returnPressed, this, [this] {
        if (!_loginStep && !_busy) _submitNext();
    });
    column->addWidget(_phone);
    column->addSpacing(AppTheme::kSpaceM);

    _password = new PasswordField(FieldText{trMark(u"登录密码"_s)}, card);
    _password->setObjectName(u"passwordField"_s);
    _password->setBorder(FieldBorder::outlined);
    _password->setOnSubmitted([this](const QString &) {
        if (!_busy) _submitLogin();
    });
    column->addWidget(_password);

    // Holds the code field's place in the column between the password and the agreement row. The
    // field is created and destroyed as modes change, and this way it comes back in the same
    // position.
    _codeSlot = new QWidget(card);
    auto *codeLayout = new QVBoxLayout(_codeSlot);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_codeSlot);
    column->addSpacing(AppTheme::kSpaceS);

    // The callback records the value and also sets it on the row, so _agreed and the visible tick
    // move together. It uses _agreement, which is assigned only once the row's constructor has
    // returned.
    _agreement = new AgreementCheckRow(false, [this](bool value) {
        _agreed = value;
        _agreement->setChecked(value);
    }, card);
    _agreement->setObjectName(u"agreementRow"_s);
    column->addWidget(_agreement);
    column->addSpacing(AppTheme::kSpaceM);

    _mainButton = new QPushButton(card);
    _mainButton->setObjectName(u"mainButton"_s);
    AppTheme::stylePrimaryButton(_mainButton, AppTheme::kButtonHeight);
    _mainButton->setAutoDefault(false);
    // One button serves both steps; _loginStep decides at the time of the click what it submits.
    connect(_mainButton, &QPushButton::clicked, this, [this] {
        if (_busy) return;
        if (_loginStep) _submitLogin();
        else _submitNext();
    });
    column->addWidget(_mainButton);

    _linkRow = new QWidget(card);
    auto *links = new QHBoxLayout(_linkRow);
    links->setContentsMargins(0, AppTheme::kSpaceXs, 0, 0);
    _switchMode = new QPushButton(_linkRow);
    _switchMode->setObjectName(u"switchModeButton"_s);
    styleLinkButton(_switchMode);
    connect(_switchMode, &QPushButton::clicked, this, [this] {
        _useSmsCode = !_useSmsCode;
        // An error about a code does not survive a change of mode in either direction.
        _setCodeError(std::nullopt);
        if (!_useSmsCode && _code) {
            // The countdown belongs to the field on screen: back in code
            // mode, a fresh field asks for a code again.
            _codeText = _code->text();
            _code->hide();
            // Deletion waits for the event loop, so the field is hidden now and the pointer
            // cleared now; other code tests _code and must not find a field that is on its way
            // out.
            _code->deleteLater();
            _code = nullptr;
        }
        if (_useSmsCode && !_code) _makeCodeField();
        _rebuild();
    });
    _forgot = new QPushButton(_linkRow);
    _forgot->setObjectName(u"forgotButton"_s);
    styleLinkButton(_forgot);
    connect(_forgot, &QPushButton::clicked, this, [this] { _showResetPasswordDialog(); });
    links->addWidget(_switchMode);
    links->addStretch(1);
    links->addWidget(_forgot);
    column->addWidget(_linkRow);
    column->addSpacing(AppTheme::kSpaceL);

    column->addWidget(divider(card));
    column->addSpacing(AppTheme::kSpaceL);
    _noAccount = new QLabel(card);
    _noAccount->setAlignment(Qt::AlignCenter);
    column->addWidget(_noAccount);
    column->addSpacing(AppTheme::kSpaceS);
    _registerButton = new QPushButton(card);
    _registerButton->setObjectName(u"registerButton"_s);
    styleOutlinedButton(_registerButton);
    _registerButton->setIcon(signInIcon(SignInIcon::personAdd, AppTheme::accent()));
    connect(_registerButton, &QPushButton::clicked, this, [this] { _showRegisterDialog(); });
    column->addWidget(_registerButton);
    column->addSpacing(AppTheme::kSpaceS);
    _registerNote = new QLabel(card);
    _registerNote->setAlignment(Qt::AlignCenter);
    column->addWidget(_registerNote);
    column->addSpacing(AppTheme::kSpaceL);

    column->addWidget(divider(card));
    column->addSpacing(AppTheme::kSpaceS);
    _hotspot = new QPushButton(card);
    _hotspot->setObjectName(u"hotspotButton"_s);
    AppTheme::styleTextButton(_hotspot);
    _hotspot->setAutoDefault(false);
    _hotspot->setIconSize(QSize(20, 20));
    _hotspot->setIcon(signInIcon(SignInIcon::hotspot, AppTheme::textSecondary()));
    connect(_hotspot, &QPushButton::clicked, this, [this] { _openHotspot(); });
    column->addWidget(_hotspot);

    _snack = new SignInSnackBar(this);
    _snack->keepClearOf(card);

    setTabOrder(_phone->edit(), _password->edit());
    // Giving focus to the page puts the cursor into the phone field.
    setFocusProxy(_phone->edit());
    // Comes last because _retranslate and the _rebuild it ends with use the labels and buttons
    // above without null checks.
    _retranslate();
}

LoginPage::~LoginPage() = default;

// A dialog that has closed but is not yet deleted counts as none; once it is deleted the QPointer
// is null by itself.
RegisterDialog *LoginPage::registerDialog() const {
    return _registerDialog && !_registerDialog->isClosed() ? _registerDialog.data() : nullptr;
}
ResetPasswordDialog *LoginPage::resetDialog() const {
    return _resetDialog && !_resetDialog->isClosed() ? _resetDialog.data() : nullptr;
}

QString LoginPage::snackText() const { return _snack->message() ? _snack->message()->text() : QString(); }

void LoginPage::toast(FieldText text) { _snack->showMessage(std::move(text)); }

// Gate for the steps that need consent: returns false after telling the user what to tick, and the
// caller then simply stops. The agreement is asked for again at each of these steps, because the
// tick can be removed in between.
bool LoginPage::_ensureAgreed() {
    if (_agreed) return true;
    toast(FieldText{trMark(u"请先阅读并勾选同意《用户协议》和《隐私政策》"_s)});
    return false;
}

// ---- the phone step ---------------------------------------------------------------

void LoginPage::_submitNext() {
    // Sorts the input into three cases. A text that normalises to a number is checked with the
    // server; one made only of phone characters that does not normalise, such as "12-34", gets the
    // 11-digit message; anything else is taken as an account name and goes straight to the
    // password without a request.
    if (!_ensureAgreed()) return;
    const QString typed = _phone->text().trimmed();
    if (typed.isEmpty()) {
        toast(FieldText{trMark(u"请输入手机号"_s)});
        return;
    }
    const QString number = normalizeAppPhone(typed);
    if (number.isEmpty()) {
        if (looksLikePhone(typed)) {
            toast(FieldText{trMark(u"请填写正确的 11 位手机号"_s)});
            return;
        }
        // An account name: it can only sign in with its password.
        _enterLoginStep(typed, false);
        return;
    }
    // Must precede the start of the task: a QCoro task runs at once up to its first suspension, so
    // if it finished without suspending, its own _setBusy(false) would come first and a later true
    // would never be cleared.
    _setBusy(true);
    startDetached(_submitNextTask(QPointer<LoginPage>(this), typed, number));
}

// The parameters are taken by value because the coroutine outlives the call that started it. The
// page can be destroyed during any wait, so self is tested after each co_await before it is used.
QCoro::Task<> LoginPage::_submitNextTask(QPointer<LoginPage> self, QString typed, QString number) {
    const PhoneCheckResult check = co_await AppAuthApi::checkPhoneRegistered(number);
    if (!self) co_return;
    self->_setBusy(false);
    // An empty optional means the check gave no answer, which is different from an answer of
    // false. The error is shown and the page stays in the phone step.
    if (!check.registered) {
        self->toast(FieldText{check.error});
        co_return;
    }
    if (*check.registered) {
        // Empties whatever the password field kept from an earlier pass through the sign-in step.
        self->_password->edit()->clear();
        self->_enterLoginStep(typed, true);
        co_return;
    }
    if (check.shareInvited) {
        // Busy was cleared after the first request, so it is set again for this second one;
        // otherwise the button would accept another submit while the share is being verified.
        self->_setBusy(true);
        const ShareTicketResult share = co_await AppAuthApi::verifyShareForRegister(number);
        if (!self) co_return;
        self->_setBusy(false);
        if (share.ticket) {
            self->toast(FieldText{trMark(u"已有设备分享给这个手机号，设置登录密码即可完成注册"_s)});
            self->_showRegisterDialog(number, *share.ticket);
            co_return;
        }
        // A failed share check says nothing of its own: the ordinary way
        // to register follows.
    }
    self->toast(FieldText{trMark(u"{0} 还没有注册，请先验证设备完成注册"_s), {number}});
    // Called without a ticket, for the ordinary registration. _showRegisterDialog checks the
    // agreement again, so if the tick was removed during the request the dialog does not open.
    self->_showRegisterDialog(number);
}

// Remembers the account as typed and trimmed, which is what _onPhoneEdited compares with. An
// account name is forced to password mode, because the row with the mode link is hidden for it and
// the user could not switch back.
void LoginPage::_enterLoginStep(const QString &account, bool phoneAccount) {
    _loginStep = true;
    _stepAccount = account;
    _isPhoneAccount = phoneAccount;
    if (!phoneAccount) _useSmsCode = false;
    _rebuild();
    // Focus moves only while the page is on screen, and only after _rebuild has made the target
    // field visible.
    if (isVisible()) {
        if (_useSmsCode && _code) _code->edit()->setFocus();
        else _password->edit()->setFocus();
    }
}

// Goes back to the phone step in password mode, so the next account does not inherit the choice of
// SMS sign-in.
void LoginPage::_leaveLoginStep() {
    _loginStep = false;
    _useSmsCode = false;
    _codeError.reset();
    // A code asked for another number means nothing for the new one.
    if (_code) {
        _codeText = _code->text();
        _code->hide();
        _code->deleteLater();
        _code = nullptr;
    }
    _rebuild();
}

void LoginPage::_onPhoneEdited() {
    // Compares text, not numbers. With "anna" as the step's account, "anna " still matches after
    // trimming, while "ann" returns to the phone step. Respacing the same phone number counts as a
    // change too.
    if (_loginStep && _phone->text().trimmed() != _stepAccount) _leaveLoginStep();
}

// ---- the sign-in step -------------------------------------------------------------

void LoginPage::_submitLogin() {
    // Both modes validate locally first and set busy only when a request will really go out, so an
    // early return never leaves the page locked. Problems in SMS mode are shown at the code field,
    // those in password mode as a snack.
    if (!_ensureAgreed()) return;
    if (_useSmsCode) {
        // SMS sign-in.
        const QString number = normalizeAppPhone(_phone->text());
        // A missing code field reads as an empty code and ends in the message below.
        const QString code = _code ? _code->text().trimmed() : QString();
        if (number.isEmpty()) {
            _setCodeError(FieldText{trMark(u"请填写正确的 11 位手机号"_s)});
            return;
        }
        if (code.isEmpty()) {
            _setCodeError(FieldText{trMark(u"请输入验证码"_s)});
            return;
        }
        _setBusy(true);
        _setCodeError(std::nullopt);
        startDetached(_submitSmsLoginTask(QPointer<LoginPage>(this), number, code));
        return;
    }
    // The account goes out as typed: a number written with "+86" or blanks
    // is the account the user knows.
    const QString account = _phone->text().trimmed();
    const QString password = _password->text();
    if (account.isEmpty() || password.isEmpty()) {
        toast(FieldText{trMark(u"请输入账号和密码"_s)});
        return;
    }
    _setBusy(true);
    startDetached(_submitPasswordTask(QPointer<LoginPage>(this), account, password));
}

// Success needs both ok and a session; anything else shows the server call's message. Busy is
// cleared before _deliver, since self may no longer exist after it.
QCoro::Task<> LoginPage::_submitPasswordTask(QPointer<LoginPage> self, QString account, QString password) {
    const AppAuthResult result = co_await AppAuthApi::login(account, password);
    if (!self) co_return;
    self->_setBusy(false);
    if (result.ok && result.session) {
        self->_deliver(*result.session);
        co_return;
    }
    self->toast(FieldText{result.message});
}

QCoro::Task<> LoginPage::_submitSmsLoginTask(QPointer<LoginPage> self, QString number, QString code) {
    // The code comes first and the number second, the reverse of this function's own parameters.
    // Both are strings, so the compiler would not notice a swap.
    const AppAuthResult result = co_await AppAuthApi::loginWithSms(code, number);
    if (!self) co_return;
    self->_setBusy(false);
    if (result.ok && result.session) {
        self->_deliver(*result.session);
        co_return;
    }
    self->_setCodeError(FieldText{result.message});
}

QCoro::Task<SmsSendResult> LoginPage::_sendSms(QString phoneText, QString purpose, QString ticket) {
    const QString number = normalizeAppPhone(phoneText);
    // Answers at once, without a request, when the text does not normalise to a number.
    if (number.isEmpty()) co_return SmsSendResult{trMark(u"请先填写正确的 11 位手机号"_s), 0};
    co_return co_await AppAuthApi::sendSmsCode(number, purpose, ticket);
}

void LoginPage::_deliver(AppUserSession session) {
    // The gate replaces this screen inside the call: nothing of it is
    // touched afterwards, the callback included.
    const LoggedInCallback callback = _onLoggedIn;
    // Nothing may follow this call. The local copy keeps the callable alive while it runs, even if
    // the page and its _onLoggedIn member are destroyed meanwhile.
    if (callback) callback(std::move(session));
}

void LoginPage::_makeCodeField() {
    // This lambda only returns tasks and is not itself a coroutine. A coroutine lambda would reach
    // its captures through the closure object after suspending, which may be gone by then;
    // _sendSms instead receives its arguments by value. The phone text and the agreement are read
    // at each send, not when the field is made.
    _code = new SmsCodeField([self = QPointer<LoginPage>(this)]() -> QCoro::Task<SmsSendResult> {
        if (!self) return readyResult(SmsSendResult{trMark(u"获取验证码失败"_s), 0});
        if (!self->_agreed)
            return readyResult(SmsSendResult{trMark(u"请先勾选同意《用户协议》和《隐私政策》"_s), 0});
        return _sendSms(self->_phone->text(), u"login"_s);
    }, _codeSlot);
    _code->setObjectName(u"codeField"_s);
    // Puts back the text kept from the previous field. It is set before textChanged is connected,
    // so restoring it does not trigger the handler.
    _code->edit()->setText(_codeText);
    connect(_code->edit(), &QLineEdit::textChanged, this, [this](const QString &text) { _codeText = text; });
    connect(_code->edit(), &QLineEdit::returnPressed, this, [this] {
        if (!_busy) _submitLogin();
    });
    _codeSlot->layout()->addWidget(_code);
    _code->setErrorText(_codeError);
}

// The error is stored as well as shown, so a field created later by _makeCodeField starts with the
// current one, and the call is valid while there is no field.
void LoginPage::_setCodeError(std::optional<FieldText> error) {
    _codeError = std::move(error);
    if (_code) _code->setErrorText(_codeError);
}

// Route each change of _busy through here: the flag guards the handlers, and the _rebuild that
// follows disables the buttons and switches the main button's text.
void LoginPage::_setBusy(bool busy) {
    _busy = busy;
    _rebuild();
}

// ---- dialogs and links ------------------------------------------------------------

void LoginPage::_showRegisterDialog(const QString &prefillPhone, const QString &shareTicket) {
    if (!_ensureAgreed()) return;
    // At most one open registration dialog at a time. A second request leaves the open one as it
    // is, with its own number and ticket.
    if (_registerDialog && !_registerDialog->isClosed()) return;
    _registerDialog = new RegisterDialog(this, prefillPhone, shareTicket);
    _registerDialog->open();
}

void LoginPage::_showResetPasswordDialog() {
    if (_resetDialog && !_resetDialog->isClosed()) return;
    // The number is handed over in normalised form; a text that does not normalise, such as an
    // account name, gives an empty prefill.
    auto *dialog = new ResetPasswordDialog(this, normalizeAppPhone(_phone->text()));
    _resetDialog = dialog;
    // Runs on every way of closing. Without a session the dialog ended with no sign-in, and the
    // page stays as it was; with one, the user is signed in directly, and _deliver again comes
    // last.
    connect(dialog, &SignInOverlayDialog::closed, this, [this, dialog] {
        const std::optional<AppUserSession> session = dialog->session();
        if (!session) return;
        toast(FieldText{trMark(u"密码已重设，下次可用新密码登录"_s)});
        _deliver(*session);
    });
    dialog->open();
}

void LoginPage::_openHotspot() {
    // A factory that returns null opens nothing. This way in needs neither a session nor the
    // agreement tick.
    QWidget *page = hotspotFactory() ? hotspotFactory()() : new HotspotPairPage;
    if (page) Navigator::pushFrom(this, page);
}

// ---- what shows -------------------------------------------------------------------

void LoginPage::_rebuild() {
    // Computes everything from _loginStep, _useSmsCode, _isPhoneAccount and _busy, so it can be
    // called at any time and repeatedly. For example, with the first two and _busy true, the
    // password is hidden, the code slot is shown and the main button is disabled with its "登录中..."
    // text.
    _subtitle->setText(_loginStep ? ::tr(u"登录后自动加载账号下已绑定的设备。"_s)
                                  : ::tr(u"请输入手机号。已注册的直接登录，没注册的带您验证设备完成注册。"_s));
    const bool codeMode = _loginStep && _useSmsCode;
    _password->setVisible(_loginStep && !_useSmsCode);
    if (_code) _code->setVisible(codeMode);
    _codeSlot->setVisible(codeMode);
    if (_loginStep) _mainButton->setText(_busy ? ::tr(u"登录中..."_s) : ::tr(u"登录"_s));
    else _mainButton->setText(_busy ? ::tr(u"查询中..."_s) : ::tr(u"下一步"_s));
    _mainButton->setEnabled(!_busy);
    // The links for switching mode and for a forgotten password are offered to phone accounts
    // only.
    _linkRow->setVisible(_loginStep && _isPhoneAccount);
    _switchMode->setText(_useSmsCode ? ::tr(u"用密码登录"_s) : ::tr(u"用验证码登录"_s));
    _switchMode->setEnabled(!_busy);
    _forgot->setEnabled(!_busy);
    _registerButton->setEnabled(!_busy);
    _hotspot->setEnabled(!_busy);
}

void LoginPage::_retranslate() {
    // Looks the texts up again on each call, so it serves both the first build and a later change
    // of language. Texts that depend on the step are left to the _rebuild at the end; a new fixed
    // text belongs here, a state-dependent one there.
    _title->setText(::tr(u"账号登录"_s));
    _title->setFont(AppTheme::font(26, QFont::Bold));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    styleNoteText(_subtitle, AppTheme::textSecondary(), 14);
    _mainButton->setFont(AppTheme::font(16, QFont::DemiBold));
    _switchMode->setFont(AppTheme::font(14, QFont::Medium));
    _forgot->setFont(AppTheme::font(14, QFont::Medium));
    _forgot->setText(::tr(u"忘记密码？"_s));
    styleNoteText(_noAccount, AppTheme::textSecondary(), 13);
    _noAccount->setText(::tr(u"还没有账号？"_s));
    _registerButton->setFont(AppTheme::font(15, QFont::Medium));
    _registerButton->setText(::tr(u"点击这里注册账号"_s));
    styleNoteText(_registerNote, AppTheme::textMuted(), 12);
    _registerNote->setText(::tr(u"需要设备号和设备密码（设备密码默认为设备号后 6 位）"_s));
    _hotspot->setFont(AppTheme::font(14));
    _hotspot->setText(::tr(u"热点直连（不登录，手机连设备热点直接看）"_s));
    _rebuild();
}
