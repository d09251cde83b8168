#include "screens/devices/new_device_password_dialog.h"

#include "core/l10n.h"
#include "models/device_password_rule.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kHintTemplate = trMark(u"{0}–{1} 位，不能是设备号后 6 位"_s);

FieldText fieldTextOf(const NewDevicePasswordIssue &issue) { return FieldText{issue.source, issue.args}; }

}  // namespace

// Everything the dialog shows sits in one child, which re-translates the
// dialog when the language changes: a dialog is told through its caller's
// screen, and a dialog shown on its own through this child.
class NewDevicePasswordDialog::Content : public QWidget {
public:
    Content(NewDevicePasswordDialog *dialog) : QWidget(dialog), _dialog(dialog) {}

protected:
    bool event(QEvent *event) override {
        // The fields re-translate themselves as the event passes on to them;
        // the dialog's height is measured once they have.
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LanguageChange) _dialog->retranslate();
        return handled;
    }

private:
    NewDevicePasswordDialog *_dialog;
};

NewDevicePasswordDialog::NewDevicePasswordDialog(QString deviceNumber, QWidget *parent)
    : QDialog(parent), _deviceNumber(std::move(deviceNumber)) {
    setObjectName(u"NewDevicePasswordDialog"_s);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *content = new Content(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(content);

    _title = new QLabel(content);
    _title->setWordWrap(true);
    _intro = new QLabel(content);
    _intro->setWordWrap(true);
    QPalette introPalette = _intro->palette();
    introPalette.setColor(QPalette::WindowText, AppTheme::textSecondary());
    _intro->setPalette(introPalette);
    AppTheme::setTextColour(_title, AppTheme::textPrimary());

    _password = new PasswordField(FieldText{trMark(u"新设备密码"_s)}, content);
    _password->setObjectName(u"newDevicePassword"_s);
    _password->setHelpText(FieldText{kHintTemplate, {kNewDevicePasswordMinLength, kNewDevicePasswordMaxLength}});
    _password->setHelpMaxLines(2);
    _password->setErrorMaxLines(2);
    _repeat = new PasswordField(FieldText{trMark(u"再输一次"_s)}, content);
    _repeat->setObjectName(u"repeatDevicePassword"_s);
    _repeat->setErrorMaxLines(2);
    // One flag for both: the eye of either shows or hides both.
    connect(_password, &PasswordField::shownChanged, this, &NewDevicePasswordDialog::setShown);
    connect(_repeat, &PasswordField::shownChanged, this, &NewDevicePasswordDialog::setShown);

    _cancel = new QPushButton(content);
    _cancel->setObjectName(u"cancel"_s);
    AppTheme::styleTextButton(_cancel);
    _cancel->setAutoDefault(false);
    _confirm = new QPushButton(content);
    _confirm->setObjectName(u"confirm"_s);
    AppTheme::stylePrimaryButton(_confirm, 40);
    _confirm->setMinimumWidth(104);
    // Enter in either field confirms; Esc cancels (QDialog's own).
    _confirm->setDefault(true);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &NewDevicePasswordDialog::submit);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(AppTheme::kSpaceS);
    buttons->addStretch();
    buttons->addWidget(_cancel);
    buttons->addWidget(_confirm);

    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL + 4);
    layout->setSpacing(AppTheme::kSpaceM);
    layout->addWidget(_title);
    layout->addWidget(_intro);
    layout->addSpacing(AppTheme::kSpaceXs);
    layout->addWidget(_password);
    layout->addWidget(_repeat);
    layout->addSpacing(AppTheme::kSpaceS);
    layout->addLayout(buttons);

    setTabOrder(_password->edit(), _repeat->edit());
    setTabOrder(_repeat->edit(), _cancel);
    setTabOrder(_cancel, _confirm);
    _password->edit()->setFocus();

    retranslate();
}

void NewDevicePasswordDialog::setShown(bool shown) {
    _shown = shown;
    _password->setShown(shown);
    _repeat->setShown(shown);
}

void NewDevicePasswordDialog::submit() {
    const QString password = _password->text().trimmed();
    const std::optional<NewDevicePasswordIssue> first = checkNewDevicePassword(_deviceNumber, password);
    // The repeat is compared only once the first entry passes the rule.
    std::optional<FieldText> second;
    if (!first && _repeat->text().trimmed() != password) second = FieldText{trMark(u"两次输入的密码不一致"_s)};
    if (!first && !second) {
        _result = password;
        accept();
        return;
    }
    _password->setErrorText(first ? std::optional<FieldText>(fieldTextOf(*first)) : std::nullopt);
    _repeat->setErrorText(second);
    (first ? _password : _repeat)->edit()->setFocus();
    fitHeight();
}

void NewDevicePasswordDialog::retranslate() {
    const QString title = ::tr(u"设置设备密码"_s);
    setWindowTitle(title);
    _title->setText(title);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    _intro->setText(
        ::tr(u"这台设备还没有主账号，您是第一个绑定的人。初始密码(设备号后 6 位)谁都算得出来，请设一个新的设备密码，以后家人绑定这台设备用新密码。"_s));
    _intro->setFont(AppTheme::font(AppTheme::kTextSmall));
    _cancel->setText(::tr(u"取消"_s));
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _confirm->setText(::tr(u"确定"_s));
    _confirm->setFont(AppTheme::font(16, QFont::DemiBold));
    fitHeight();
}

void NewDevicePasswordDialog::fitHeight() {
    // Wrapped texts decide the height at the dialog's fixed width.
    AppTheme::fitDialogHeight(this, kWidth);
}

// ---- Showing it -----------------------------------------------------------------

void DialogOutcome::finish(std::optional<QString> value) {
    if (_done) return;
    _done = true;
    _value = std::move(value);
    emit finished();
}

QCoro::Task<int> waitForDialog(QPointer<QDialog> dialog) {
    auto *outcome = new DialogOutcome;
    auto code = std::make_shared<int>(QDialog::Rejected);
    QObject::connect(dialog, &QDialog::finished, outcome, [outcome, code](int result) {
        *code = result;
        outcome->finish(std::nullopt);
    });
    QObject::connect(dialog, &QObject::destroyed, outcome, [outcome] { outcome->finish(std::nullopt); });
    dialog->open();
    if (!outcome->isDone()) co_await qCoro(outcome, &DialogOutcome::finished);
    outcome->deleteLater();
    co_return *code;
}

QCoro::Task<std::optional<QString>> showNewDevicePasswordDialog(QWidget *caller, QString deviceNumber) {
    // Owned by the caller: a caller that closes takes the dialog with it, and
    // the wait ends with none.
    QPointer<NewDevicePasswordDialog> dialog = new NewDevicePasswordDialog(std::move(deviceNumber), caller);
    // Outlives the dialog, and the wait: it goes once the event loop is free.
    auto *outcome = new DialogOutcome;
    QObject::connect(dialog, &QDialog::finished, outcome, [outcome, d = dialog.data()] { outcome->finish(d->password()); });
    QObject::connect(dialog, &QObject::destroyed, outcome, [outcome] { outcome->finish(std::nullopt); });
    dialog->open();
    if (!outcome->isDone()) co_await qCoro(outcome, &DialogOutcome::finished);
    const std::optional<QString> result = outcome->value();
    outcome->deleteLater();
    // Its fields go after the dialog's last frame.
    if (dialog) dialog->deleteLater();
    co_return result;
}
