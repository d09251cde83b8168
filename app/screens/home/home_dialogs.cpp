/*
 * Gives the home page's state its dialogs as callables, and implements the name dialog and the
 * removal confirmation. Each callable starts a coroutine that checks its guarded pointers once,
 * opens a dialog over the host and waits for the answer. The two show functions at the end follow
 * one pattern: create the dialog, wait for it to close, take the answer, then schedule the
 * deletion if the dialog still exists. That last check matters because the dialog is a child of
 * the host and can be destroyed with it during the wait.
 */
#include "screens/home/home_dialogs.h"

#include "core/l10n.h"
#include "screens/devices/add_device_dialog.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// A red variant of the filled button, for answers that destroy something.
void styleDangerButton(QPushButton *button, int height) {
    // The shared styling goes on first so that the red sheet set below has the last word.
    AppTheme::stylePrimaryButton(button, height);
    const QColor red = AppTheme::danger();
    const QColor pressed = red.darker(115);
    QColor disabled = red;
    disabled.setAlpha(110);
    // The radius is half the height, so a 38 px button gets 19 px and fully round ends. Each arg()
    // fills the lowest marker still open, so the chain has to stay in the order %1 to %5.
    button->setStyleSheet(u"QPushButton { background: %1; color: white; border: 2px solid %1; border-radius: %2px;"
                          " padding: 0 %3px; }"
                          "QPushButton:hover, QPushButton:pressed { background: %4; border-color: %4; }"
                          "QPushButton:disabled { background: %5; border-color: %5; }"
                          "QPushButton:focus { border-color: %4; }"_s.arg(AppTheme::css(red))
                              .arg(height / 2)
                              .arg(AppTheme::kSpaceXl)
                              .arg(AppTheme::css(pressed))
                              .arg(AppTheme::css(disabled)));
}

// Both pointers are taken by value because the coroutine's frame outlives the lambda call that
// starts it. The state is checked too, since the dialog takes it by reference.
QCoro::Task<std::optional<DeviceDraft>> addDeviceOver(QPointer<QWidget> host, QPointer<HomePageState> state) {
    if (!host || !state) co_return std::nullopt;
    QWidget *const over = host;
    auto shown = showAddDeviceDialog(over, *state);
    const std::optional<DeviceDraft> draft = co_await shown;
    co_return draft;
}

QCoro::Task<std::optional<QString>> newPasswordOver(QPointer<QWidget> host, QString uid) {
    if (!host) co_return std::nullopt;
    QWidget *const over = host;
    auto shown = showNewDevicePasswordDialog(over, std::move(uid));
    const std::optional<QString> password = co_await shown;
    co_return password;
}

QCoro::Task<std::optional<QString>> nameOver(QPointer<QWidget> host, QString name, QString title) {
    if (!host) co_return std::nullopt;
    QWidget *const over = host;
    auto shown = showDeviceNameDialog(over, std::move(name), std::move(title));
    const std::optional<QString> answer = co_await shown;
    co_return answer;
}

// A host that has gone counts as a no, so no device is removed without an answer.
QCoro::Task<bool> removeOver(QPointer<QWidget> host, QString name, QString uid) {
    if (!host) co_return false;
    QWidget *const over = host;
    auto shown = confirmRemoveDevice(over, std::move(name), std::move(uid));
    const bool confirmed = co_await shown;
    co_return confirmed;
}

}  // namespace

// Fills in four callables and leaves updateContext to the caller; HomeShell sets it before handing
// the set to the state. The lambdas capture guarded pointers rather than `host` and `state`
// themselves, so they may be called after either has been destroyed.
HomeDialogs widgetHomeDialogs(QWidget *host, HomePageState &state) {
    const QPointer<QWidget> h(host);
    const QPointer<HomePageState> s(&state);
    HomeDialogs dialogs;
    dialogs.showAddDeviceDialog = [h, s] { return addDeviceOver(h, s); };
    dialogs.showNewDevicePasswordDialog = [h](QString uid) { return newPasswordOver(h, std::move(uid)); };
    dialogs.showNameDialog = [h](QString name, QString title) {
        return nameOver(h, std::move(name), std::move(title));
    };
    dialogs.confirmRemove = [h](QString name, QString uid) { return removeOver(h, std::move(name), std::move(uid)); };
    return dialogs;
}

// ---- the name dialog --------------------------------------------------------------

DeviceNameDialog::DeviceNameDialog(QString name, QString titleSource, QWidget *parent)
    : QDialog(parent), _titleSource(std::move(titleSource)) {
    setObjectName(u"DeviceNameDialog"_s);
    setModal(true);
    AppTheme::fillBackground(this, AppTheme::surface());

    _title = new QLabel(this);
    _title->setObjectName(u"dialogTitle"_s);
    _title->setWordWrap(true);
    AppTheme::setTextColour(_title, AppTheme::textPrimary());

    _field = new LabeledTextField(FieldText{}, FieldBorder::outlined, this);
    _field->setObjectName(u"deviceNameField"_s);
    _field->setPlaceholder(FieldText{trMark(u"请输入设备名称"_s)});
    // The limit holds for what is typed; a longer name stored before is
    // shown whole, so that saving it unchanged keeps it.
    _field->edit()->setText(name);
    // This is the baseline limitGrowth compares the first edit with, so it has to hold the same
    // text as the field.
    _accepted = name;
    _field->edit()->selectAll();
    _counter = new QLabel(this);
    _counter->setObjectName(u"nameCounter"_s);
    _counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _counter->setFont(AppTheme::font(12));
    QPalette counterPalette = _counter->palette();
    counterPalette.setColor(QPalette::WindowText, AppTheme::textSecondary());
    _counter->setPalette(counterPalette);
    // textEdited fires only for the user's edits, so the setText inside limitGrowth does not call
    // it again. textChanged fires for both, which keeps the counter right after a correction.
    connect(_field->edit(), &QLineEdit::textEdited, this, &DeviceNameDialog::limitGrowth);
    connect(_field->edit(), &QLineEdit::textChanged, this, &DeviceNameDialog::refreshCounter);

    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"cancel"_s);
    AppTheme::styleTextButton(_cancel);
    // Push buttons in a dialog are auto-default, and one with the focus would take Enter. With
    // this off, Enter stays with the save button.
    _cancel->setAutoDefault(false);
    _save = new QPushButton(this);
    _save->setObjectName(u"save"_s);
    AppTheme::stylePrimaryButton(_save, 40);
    _save->setMinimumWidth(104);
    _save->setDefault(true);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save, &QPushButton::clicked, this, &DeviceNameDialog::submit);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(AppTheme::kSpaceS);
    buttons->addStretch();
    buttons->addWidget(_cancel);
    buttons->addWidget(_save);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL + 4);
    layout->setSpacing(AppTheme::kSpaceM);
    layout->addWidget(_title);
    auto *fieldBlock = new QVBoxLayout;
    fieldBlock->setSpacing(2);
    fieldBlock->addWidget(_field);
    fieldBlock->addWidget(_counter);
    layout->addLayout(fieldBlock);
    layout->addSpacing(AppTheme::kSpaceXs);
    layout->addLayout(buttons);

    setTabOrder(_field->edit(), _cancel);
    setTabOrder(_cancel, _save);
    _field->edit()->setFocus();
    // The text was set before the signals were connected, so the counter needs this first call.
    refreshCounter();
    retranslate();
}

// The result is stored before accept(), because closing ends the wait in showDeviceNameDialog,
// which then reads name(). Cancelling leaves it unset, which differs from a saved empty name.
void DeviceNameDialog::submit() {
    _result = _field->text().trimmed();
    accept();
}

void DeviceNameDialog::limitGrowth(const QString &text) {
    QLineEdit *edit = _field->edit();
    // The room shrinks with an overlong name but not below the limit. A stored name of 25 may be
    // cut to 23, after which 23 is the most allowed, and so on down to 20.
    const qsizetype room = std::max<qsizetype>(kMaxLength, _accepted.size());
    if (text.size() <= room) {
        _accepted = text;
        return;
    }
    // Too long: an insertion at the cursor keeps what fits of it; any other
    // growth is undone.
    const qsizetype grown = text.size() - _accepted.size();
    // Treats the edit as an insertion that ends at the cursor. With 18 characters accepted and 4
    // pasted at position 5, the text has 22, `end` is 9 and `start` is 5. Taking out 5 to 9 gives
    // the accepted text again, so 2 characters fit, 20 are kept and the cursor lands at 7. Pasting
    // over a selection fails that comparison and is undone as a whole.
    const qsizetype end = edit->cursorPosition();
    const qsizetype start = end - grown;
    QString kept = _accepted;
    qsizetype cursor = edit->cursorPosition() - grown;
    if (start >= 0 && text.left(start) + text.mid(end) == _accepted) {
        const qsizetype fits = room - _accepted.size();
        kept = text.left(start + fits) + text.mid(end);
        cursor = start + fits;
    }
    // Has to be updated by hand, as setText does not emit textEdited. setText also moves the
    // cursor to the end, hence the clamped restore after it.
    _accepted = kept;
    edit->setText(kept);
    edit->setCursorPosition(static_cast<int>(std::clamp<qsizetype>(cursor, 0, kept.size())));
}

void DeviceNameDialog::refreshCounter() {
    // Counts UTF-16 units, as limitGrowth does, so an emoji outside the basic plane counts as two.
    const qsizetype length = _field->edit()->text().size();
    _counter->setText(u"%1/%2"_s.arg(length).arg(kMaxLength));
    // A name stored longer than the limit shows it: it may be shortened, not
    // lengthened.
    QPalette palette = _counter->palette();
    palette.setColor(QPalette::WindowText, length > kMaxLength ? AppTheme::danger() : AppTheme::textSecondary());
    _counter->setPalette(palette);
}

void DeviceNameDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

// The global ::tr is named explicitly because QObject's own tr would hide it here. The height is
// fitted last, since a new title may wrap to a different number of lines.
void DeviceNameDialog::retranslate() {
    const QString title = ::tr(_titleSource);
    setWindowTitle(title);
    _title->setText(title);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    _cancel->setText(::tr(u"取消"_s));
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _save->setText(::tr(u"保存"_s));
    _save->setFont(AppTheme::font(16, QFont::DemiBold));
    fitHeight();
}

void DeviceNameDialog::fitHeight() {
    AppTheme::fitDialogHeight(this, kWidth);
}

QCoro::Task<std::optional<QString>> showDeviceNameDialog(QWidget *host, QString name, QString titleSource) {
    QPointer<DeviceNameDialog> dialog = new DeviceNameDialog(std::move(name), std::move(titleSource), host);
    auto closed = waitForDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await closed;
    std::optional<QString> result;
    if (dialog) {
        // The name is copied out while the dialog still exists; a dialog destroyed with its host
        // leaves the result empty.
        if (code == QDialog::Accepted) result = dialog->name();
        // Its input goes after the dialog's last frame.
        dialog->deleteLater();
    }
    co_return result;
}

// ---- the removal confirmation ------------------------------------------------------

RemoveDeviceDialog::RemoveDeviceDialog(QString name, QString uid, QWidget *parent)
    : AnswerDialog(u"RemoveDeviceDialog"_s, 440, parent), _name(std::move(name)), _uid(std::move(uid)) {
    _plain->setObjectName(u"cancel"_s);
    _default->setObjectName(u"remove"_s);
    styleDangerButton(_default, 38);
    // Enter must not unbind a device: the plain answer is the safe one.
    _default->setDefault(false);
    // Without this the button would become the default again as soon as it took the focus.
    _default->setAutoDefault(false);
    _plain->setDefault(true);
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    // A virtual call in a constructor reaches this class's own version, and _name and _uid are
    // already set by then.
    retranslate();
}

void RemoveDeviceDialog::retranslate() {
    setTexts(::tr(u"删除设备"_s),
             trf(u"确定要删除「{0}」吗？\n\n设备号: {1}\n\n删除后该设备将从你的账号解绑，不再接收它的消息。设备本身的数据不会被清除，重新扫码/输入设备ID即可再次添加。"_s,
                 {verbatim(_name), verbatim(_uid)}),
             ::tr(u"取消"_s), ::tr(u"删除"_s));
}

QCoro::Task<bool> confirmRemoveDevice(QWidget *host, QString name, QString uid) {
    QPointer<RemoveDeviceDialog> dialog = new RemoveDeviceDialog(std::move(name), std::move(uid), host);
    auto closed = waitForDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await closed;
    if (dialog) dialog->deleteLater();
    // The answer comes from the saved code, not from the dialog, which may be gone by now.
    co_return code == QDialog::Accepted;
}
