/*
 * Offers to replace a device's initial password, takes the new one typed twice, and sends it to
 * the device through LocalDeviceLink. offerNewDevicePassword() awaits the offer and, on yes, hands
 * over to showChangeDevicePasswordDialog(), which awaits the change dialog and reports success
 * with a snack bar. Inside that dialog a press runs submit(), which checks the input and starts
 * send(); _busy, _error and _changed carry the outcome, and refresh() brings the widgets in line
 * with the first two. Dialogs and screens are held by QPointer because either can be destroyed
 * during an await.
 */
#include "screens/devices/device_password_dialogs.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

bool LanguageHook::event(QEvent *event) {
    if (event->type() == QEvent::LanguageChange && _retranslate) _retranslate();
    return QObject::event(event);
}

OfferDevicePasswordDialog::OfferDevicePasswordDialog(QWidget *parent)
    : AnswerDialog(u"offerDevicePasswordDialog"_s, 400, parent) {
    new LanguageHook(this, [this] { retranslate(); });
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    // A base constructor cannot reach an override in a derived class, so the first texts are set
    // from here.
    retranslate();
}

void OfferDevicePasswordDialog::retranslate() {
    setTexts(::tr(u"设置设备密码"_s),
             ::tr(u"这台设备还在用初始密码(设备号后 6 位),看到标签的人都算得出来。建议现在设一个新的设备密码;改完其它手机要用新密码重新配对。"_s),
             ::tr(u"稍后再说"_s), ::tr(u"现在设置"_s));
}

ChangeDevicePasswordDialog::ChangeDevicePasswordDialog(QString uid, QWidget *parent)
    : QDialog(parent), _uid(std::move(uid)) {
    setObjectName(u"changeDevicePasswordDialog"_s);
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    AppTheme::fillBackground(this, AppTheme::surface());
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceM);
    _title = new QLabel(this);
    _title->setObjectName(u"dialogTitle"_s);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    column->addWidget(_title);
    // Both fields show what is typed: the user copies the new password from
    // the first to the second.
    _new = new LabeledTextField(FieldText{u"新设备密码"_s}, FieldBorder::underline, this);
    _new->setObjectName(u"newPasswordField"_s);
    _new->setPlaceholder(FieldText{u"6–32 个字符,不能是初始密码"_s});
    column->addWidget(_new);
    _repeat = new LabeledTextField(FieldText{u"再输一次"_s}, FieldBorder::underline, this);
    _repeat->setObjectName(u"repeatPasswordField"_s);
    column->addWidget(_repeat);
    _note = new QLabel(this);
    _note->setWordWrap(true);
    styleNoteText(_note, AppTheme::textSecondary(), AppTheme::kTextSmall);
    column->addWidget(_note);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    AppTheme::styleTextButton(_cancel);
    // Push buttons in a dialog are auto-default, so a focused Cancel would take Enter; with this
    // off, Enter goes to the confirm button.
    _cancel->setAutoDefault(false);
    _confirm = new QPushButton(this);
    AppTheme::stylePrimaryButton(_confirm, 38);
    _confirm->setDefault(true);
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);
    column->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &ChangeDevicePasswordDialog::submit);
    new LanguageHook(this, [this] {
        retranslate();
        refresh();
    });
    retranslate();
    refresh();
    _new->edit()->setFocus();
}

// Lengths are measured after trimming, in UTF-16 units: 5 is refused, 6 and 32 pass, 33 is
// refused. Length is tested before the repeat, so a short password that also differs is told about
// its length. Refused input emits submitFinished() at once; accepted input leaves that to send().
void ChangeDevicePasswordDialog::submit() {
    if (_busy) return;
    const QString password = _new->edit()->text().trimmed();
    if (password.size() < 6 || password.size() > 32) {
        _error = FieldText{u"设备密码要 6–32 个字符"_s};
    } else if (password != _repeat->edit()->text().trimmed()) {
        _error = FieldText{u"两次输入不一致"_s};
    } else {
        _busy = true;
        _error.reset();
        refresh();
        startDetached(send(QPointer<ChangeDevicePasswordDialog>(this), password));
        return;
    }
    refresh();
    emit submitFinished();
}

// Static, with a QPointer instead of this, since the dialog may be destroyed while the device
// answers; after the await nothing of it is touched until self is tested. An empty result means
// success, otherwise it holds the error to show.
QCoro::Task<> ChangeDevicePasswordDialog::send(QPointer<ChangeDevicePasswordDialog> self, QString password) {
    const QString uid = self->_uid;
    const std::optional<QString> error = co_await LocalDeviceLink::setDevicePassword(uid, password);
    if (!self) co_return;
    if (!error) {
        // Set before accept(), so that whoever waits for the close finds changed() already true.
        // _busy stays set, which keeps further presses out.
        self->_changed = true;
        self->accept();
    } else {
        self->_busy = false;
        self->_error = FieldText{*error};
        self->refresh();
    }
    emit self->submitFinished();
}

// The error shows at the repeat field, whichever check failed. It must be set before the height is
// measured, since the height is fixed and would otherwise leave no room for it.
void ChangeDevicePasswordDialog::refresh() {
    _new->setEnabled(!_busy);
    _repeat->setEnabled(!_busy);
    _repeat->setErrorText(_error);
    _cancel->setEnabled(!_busy);
    _confirm->setEnabled(!_busy);
    layout()->activate();
    setFixedHeight(layout()->totalHeightForWidth(kWidth));
}

void ChangeDevicePasswordDialog::retranslate() {
    setWindowTitle(::tr(u"修改设备密码"_s));
    _title->setText(::tr(u"修改设备密码"_s));
    _note->setText(::tr(u"改完后其它手机要用新密码重新配对;设备上网后新密码会同步到服务器。"_s));
    _cancel->setText(::tr(u"取消"_s));
    _confirm->setText(::tr(u"确定"_s));
}

void ChangeDevicePasswordDialog::changeEvent(QEvent *event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange && _title) {
        retranslate();
        refresh();
    }
}

QCoro::Task<> offerNewDevicePassword(QWidget *context, QString uid) {
    QPointer<QWidget> screen(context);
    QPointer<OfferDevicePasswordDialog> dialog = new OfferDevicePasswordDialog(context);
    const int answer = co_await waitForDialog(QPointer<QDialog>(dialog.data()));
    // Let go before the change dialog opens; the pointer is null if the screen took the dialog
    // with it.
    if (dialog) dialog->deleteLater();
    if (answer != QDialog::Accepted || !screen) co_return;
    co_await showChangeDevicePasswordDialog(screen.data(), uid);
}

QCoro::Task<bool> showChangeDevicePasswordDialog(QWidget *context, QString uid) {
    QPointer<QWidget> screen(context);
    QPointer<ChangeDevicePasswordDialog> dialog = new ChangeDevicePasswordDialog(uid, context);
    co_await waitForDialog(QPointer<QDialog>(dialog.data()));
    // Read before the dialog is let go; a dialog gone with its screen
    // changed nothing that anyone is left to hear of.
    const bool changed = dialog && dialog->changed();
    if (dialog) dialog->deleteLater();
    if (changed && screen) showScreenSnack(screen.data(), FieldText{u"设备密码已修改"_s});
    co_return changed;
}

// The bar is found again by its object name, among direct children so that a bar inside a nested
// screen is not taken for this one. A second message reuses the existing bar.
void showScreenSnack(QWidget *screen, FieldText text) {
    auto *snack = screen->findChild<SignInSnackBar *>(u"screenSnack"_s, Qt::FindDirectChildrenOnly);
    if (!snack) {
        snack = new SignInSnackBar(screen);
        snack->setObjectName(u"screenSnack"_s);
    }
    snack->showMessage(std::move(text));
}

std::optional<FieldText> screenSnack(const QWidget *screen) {
    const auto *snack = screen->findChild<SignInSnackBar *>(u"screenSnack"_s, Qt::FindDirectChildrenOnly);
    return snack ? snack->message() : std::nullopt;
}
