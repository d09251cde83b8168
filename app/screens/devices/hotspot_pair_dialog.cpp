/*
 * Asks for the device password and pairs with one given device over its hotspot. submit() checks
 * the field and starts run(), a coroutine that asks which device answers on the hotspot, pairs
 * with it and then remembers it. _busy, _error and _showPwd hold the visible state and refresh()
 * copies them to the widgets, so a change to them shows only after refresh().
 * showHotspotPairDialog() wraps the exchange: it waits for the dialog to close, reads the result
 * and then frees the dialog.
 */
#include "screens/devices/hotspot_pair_dialog.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_storage_api.h"
#include "screens/devices/device_password_dialogs.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// Trims and upper-cases first, so " 00ab12cd34ef " gives "VYR_12CD34EF". With fewer than 8
// characters left there is no usable tail and the masked form is returned.
QString HotspotPairDialog::hotspotLabel(const QString &uid) {
    const QString id = uid.trimmed().toUpper();
    return id.size() < 8 ? u"VYR_********"_s : u"VYR_"_s + id.right(8);
}

// The number is normalised once here; run() later compares it with the device's answer character
// by character.
HotspotPairDialog::HotspotPairDialog(QString uid, QWidget *parent)
    : QDialog(parent), _uid(uid.trimmed().toUpper()) {
    setObjectName(u"hotspotPairDialog"_s);
    setModal(true);
    // With CustomizeWindowHint only the named decorations are asked for, so the title bar gets no
    // close button.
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
    _intro = new QLabel(this);
    _intro->setObjectName(u"dialogText"_s);
    _intro->setTextFormat(Qt::PlainText);
    _intro->setWordWrap(true);
    styleNoteText(_intro, AppTheme::textSecondary(), AppTheme::kTextSmall);
    column->addWidget(_intro);
    _password = new LabeledTextField(FieldText{u"设备密码"_s}, FieldBorder::underline, this);
    _password->setObjectName(u"passwordField"_s);
    _password->setPlaceholder(FieldText{u"初始密码为设备号后 6 位"_s});
    _password->edit()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    _eye = new PasswordEyeButton(_password);
    _eye->setObjectName(u"passwordEye"_s);
    _password->setTrailingButton(_eye);
    column->addWidget(_password);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    AppTheme::styleTextButton(_cancel);
    // Keeps Enter in the password field on the default button, which is the pairing one.
    _cancel->setAutoDefault(false);
    _pair = new QPushButton(this);
    AppTheme::stylePrimaryButton(_pair, 38);
    _pair->setDefault(true);
    buttons->addWidget(_cancel);
    buttons->addWidget(_pair);
    column->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_pair, &QPushButton::clicked, this, &HotspotPairDialog::submit);
    // The eye stays usable while a pairing runs.
    connect(_eye, &QToolButton::clicked, this, [this] {
        _showPwd = !_showPwd;
        refresh();
    });
    new LanguageHook(this, [this] {
        retranslate();
        refresh();
    });
    retranslate();
    refresh();
    _password->edit()->setFocus();
}

// A press while busy is dropped without a signal; a blank password is answered at once with an
// error and submitFinished(). Trimming serves only this test: the password itself goes on as
// typed, outer spaces included.
void HotspotPairDialog::submit() {
    if (_busy) return;
    const QString password = _password->edit()->text();
    if (password.trimmed().isEmpty()) {
        _error = FieldText{u"请输入设备密码"_s};
        refresh();
        emit submitFinished();
        return;
    }
    // Set before the coroutine starts, so a second press already meets the early return above.
    _busy = true;
    _error.reset();
    refresh();
    startDetached(run(QPointer<HotspotPairDialog>(this), password));
}

// Static, with the dialog held by a QPointer, because the dialog can be destroyed during any of
// the waits. Each co_await is therefore followed by a test of self before the dialog is touched,
// and uid and label are local copies.
QCoro::Task<> HotspotPairDialog::run(QPointer<HotspotPairDialog> self, QString password) {
    const QString uid = self->_uid;
    const QString label = hotspotLabel(uid);
    const std::optional<LocalDeviceInfo> info = co_await LocalDeviceLink::fetchInfo();
    if (!self) co_return;
    // Shared ending for the failures: it frees the controls for another try, shows the error and
    // answers the press. It uses self unchecked, so call it only after the test that follows a
    // wait.
    const auto fail = [&self](FieldText error) {
        self->_busy = false;
        self->_error = std::move(error);
        self->refresh();
        emit self->submitFinished();
    };
    if (!info) {
        LocalDeviceLink::logPairFailure(uid, u"info"_s, u"本机不在设备热点上"_s);
        fail(FieldText{u"手机没连在设备热点上(请先在系统 WiFi 里连接 {0})"_s, {verbatim(label)}});
        co_return;
    }
    // Stops before pair(), so the password typed for this device is not used with another one that
    // happens to be on the hotspot.
    if (info->uid != uid) {
        LocalDeviceLink::logPairFailure(uid, u"info"_s, u"热点上是另一台设备 "_s + info->uid);
        fail(FieldText{u"热点上的设备是 {0},不是这台"_s, {verbatim(info->uid)}});
        co_return;
    }
    const QString account = LocalDeviceLink::_accountForPairing();
    const qint64 sid = DeviceStorageApi::_appSessionId();
    const LocalPairResult result = co_await LocalDeviceLink::pair(uid, password, sid, account);
    if (!self) co_return;
    if (!result.ok) {
        fail(FieldText{result.message});
        co_return;
    }
    // Remembering comes before _paired is set, so paired() turns true only once this step has
    // finished.
    co_await LocalDeviceLink::rememberLocalDevice(uid, info->vehicle);
    if (!self) co_return;
    // Busy until the dialog has gone.
    self->_paired = true;
    // Both results are stored before accept(), since closing the dialog ends the wait in
    // showHotspotPairDialog(), which reads them.
    self->_pwdef = result.pwdef;
    self->accept();
    emit self->submitFinished();
}

void HotspotPairDialog::refresh() {
    _password->setInputEnabled(!_busy);
    _password->setErrorText(_error);
    _password->edit()->setEchoMode(_showPwd ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setOpen(_showPwd);
    _eye->setToolTip(::tr(_showPwd ? u"隐藏密码"_s : u"显示密码"_s));
    _cancel->setEnabled(!_busy);
    _pair->setEnabled(!_busy);
    // The layout must take in the new error text before it is measured; otherwise the fixed height
    // would still fit the old content.
    layout()->activate();
    setFixedHeight(layout()->totalHeightForWidth(kWidth));
}

void HotspotPairDialog::retranslate() {
    setWindowTitle(::tr(u"热点配对"_s));
    _title->setText(::tr(u"热点配对"_s));
    _intro->setText(trf(u"手机连着 {0} 时,输入设备密码即可在本机登记(不经服务器,设备不插卡也行)。"_s,
                        {verbatim(hotspotLabel(_uid))}));
    _cancel->setText(::tr(u"取消"_s));
    _pair->setText(::tr(u"配对"_s));
}

void HotspotPairDialog::changeEvent(QEvent *event) {
    QDialog::changeEvent(event);
    // The _title test skips language events that arrive before the labels exist. refresh() comes
    // second because the new texts may wrap to another height.
    if (event->type() == QEvent::LanguageChange && _title) {
        retranslate();
        refresh();
    }
}

// Gives false on cancel and also when the dialog was destroyed while waiting, for example along
// with its parent.
QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid) {
    QPointer<QWidget> screen(from);
    QPointer<HotspotPairDialog> dialog = new HotspotPairDialog(uid, from);
    // Copied now, in its normalised form, because the password offer below runs after the dialog
    // has been released.
    const QString id = dialog->uid();
    co_await waitForDialog(QPointer<QDialog>(dialog.data()));
    // Read before the dialog is let go.
    const bool paired = dialog && dialog->paired();
    const bool pwdef = dialog && dialog->initialPassword();
    if (dialog) dialog->deleteLater();
    // A vanished screen only skips the messages; the result still reports the pairing.
    if (paired && screen) {
        showScreenSnack(screen.data(), FieldText{u"配对成功"_s});
        if (pwdef) co_await offerNewDevicePassword(screen.data(), id);
    }
    co_return paired;
}
