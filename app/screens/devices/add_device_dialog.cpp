/*
 * Asks for a device's number and password and hands them back as a draft. A number is typed, taken
 * from a chip of used numbers or scanned; each way ends in the same field, and submit() normalises
 * and checks it before the draft is made. The chips mirror the history kept in the page's state
 * and are rebuilt after a number is forgotten. Scanning and forgetting run as coroutines with
 * guarded pointers, because the dialog may close while they wait. showAddDeviceDialog() opens the
 * dialog and waits for its end through a separate outcome object.
 */
#include "screens/devices/add_device_dialog.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/flow_layout.h"
#include "screens/widgets/plain_text.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QToolButton>
#include <QValidator>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Letters become capitals as they are typed; nothing is refused.
class UpperCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    // The input is changed in place and the line edit takes the changed text: "ab12" becomes
    // "AB12". Length and digits are left to submit().
    State validate(QString &input, int &) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

QFont monospace(int pixelSize) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixelSize);
    return f;
}

}  // namespace

// ---- UidChip ---------------------------------------------------------------------

UidChip::UidChip(QString uid, QWidget *parent) : QPushButton(parent), _uid(std::move(uid)), _hold(new ClockTimer(this)) {
    setObjectName(u"uidChip"_s);
    setText(shortForm(_uid));
    setToolTip(plainToolTip(_uid));
    setAccessibleName(_uid);
    setFont(monospace(13));
    setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default unless told otherwise; a focused chip would then
    // take the default role from the save button.
    setAutoDefault(false);
    setFocusPolicy(Qt::TabFocus);
    QColor hover = AppTheme::accent();
    hover.setAlpha(24);
    setStyleSheet(u"QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 14px;"
                  " padding: 4px 12px; min-height: 20px; }"
                  "QPushButton:hover, QPushButton:pressed { background: %4; border-color: %5; }"
                  "QPushButton:focus { border: 2px solid %5; }"_s.arg(
                      AppTheme::css(AppTheme::background()), AppTheme::css(AppTheme::textPrimary()),
                      AppTheme::css(AppTheme::divider()), AppTheme::css(hover), AppTheme::css(AppTheme::accent())));
    _hold->setSingleShot(true);
    connect(_hold, &ClockTimer::timeout, this, [this] {
        // Set before the signal goes out, so that the release that follows is not taken for a tap
        // as well.
        _held = true;
        setDown(false);
        emit longPressed(_uid);
    });
}

QString UidChip::shortForm(const QString &uid) {
    // Up to 14 characters are shown whole, as 8 + 6 would leave nothing out.
    // 0123456789ABCDEF0123456789ABCDEF becomes "01234567…ABCDEF".
    if (uid.size() <= 14) return uid;
    return uid.left(8) + u"…"_s + uid.right(6);
}

void UidChip::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        _held = false;
        _hold->start(kLongPressMs);
    }
    // The base class sets the down state that mouseReleaseEvent() asks for with isDown().
    QPushButton::mousePressEvent(event);
}

void UidChip::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QPushButton::mouseReleaseEvent(event);
        return;
    }
    // From here the left release is handled without the base class, so clicked() is not emitted
    // for it and the button must be raised by hand. Listeners use tapped() instead.
    _hold->stop();
    // A tap needs three things: the hold has not fired, the button is still down, and the pointer
    // is released inside the chip.
    const bool tap = !_held && isDown() && rect().contains(event->position().toPoint());
    _held = false;
    setDown(false);
    event->accept();
    if (tap) emit tapped(_uid);
}

void UidChip::contextMenuEvent(QContextMenuEvent *event) {
    // The mouse's way of a long press.
    event->accept();
    emit longPressed(_uid);
}

void UidChip::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Accepting the key matters for Return and Enter: passed on, they would reach the dialog
        // and press its default button, submitting the form.
        emit tapped(_uid);
        event->accept();
        return;
    case Qt::Key_Delete:
        // Forgetting cannot be undone: a stray Backspace or Delete must not
        // do it, only the deliberate Shift+Delete (or the menu key, which
        // comes as a context menu).
        if (event->modifiers() == Qt::ShiftModifier) {
            // The modifiers are compared for equality, so Ctrl+Shift+Delete does not get here
            // either.
            emit longPressed(_uid);
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
        return;
    default:
        QPushButton::keyPressEvent(event);
    }
}

// ---- AddDeviceDialog -----------------------------------------------------------------

void AddDeviceDialog::setQrScanner(QrScannerOpener opener) { qrScannerOpener() = std::move(opener); }
// Without an opener the scan button shows a notice in place of the scanner, see _scanTask().
void AddDeviceDialog::resetForTests() { qrScannerOpener() = nullptr; }

AddDeviceDialog::AddDeviceDialog(HomePageState &state, QWidget *parent) : QDialog(parent), _state(&state) {
    setObjectName(u"AddDeviceDialog"_s);
    setModal(true);
    AppTheme::fillBackground(this, AppTheme::surface());

    _title = new QLabel(this);
    _title->setObjectName(u"dialogTitle"_s);
    _title->setWordWrap(true);
    AppTheme::setTextColour(_title, AppTheme::textPrimary());

    _number = new LabeledTextField(FieldText{trMark(u"设备ID"_s)}, FieldBorder::outlined, this);
    _number->setObjectName(u"deviceNumberField"_s);
    _number->setPlaceholder(FieldText{trMark(u"扫码或输入 32 位设备 ID"_s)});
    // The limit holds for pasted and scanned text too: the line edit cuts what is longer.
    _number->edit()->setMaxLength(kNumberMaxLength);
    _number->edit()->setValidator(new UpperCaseValidator(_number->edit()));
    _number->edit()->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText |
                                         Qt::ImhNoAutoUppercase);
    _scan = qrScanButton();
    _number->setTrailingButton(_scan);
    // The task gets a guarded pointer and not `this`, since a scan can outlast the dialog.
    connect(_scan, &QToolButton::clicked, this, [this] { startDetached(_scanTask(QPointer<AddDeviceDialog>(this))); });
    _counter = new QLabel(this);
    _counter->setObjectName(u"numberCounter"_s);
    _counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _counter->setFont(AppTheme::font(12));
    QPalette counterPalette = _counter->palette();
    counterPalette.setColor(QPalette::WindowText, AppTheme::textSecondary());
    _counter->setPalette(counterPalette);
    connect(_number->edit(), &QLineEdit::textChanged, this, &AddDeviceDialog::refreshCounter);

    _history = new QWidget(this);
    _history->setObjectName(u"usedNumbers"_s);
    auto *historyLayout = new QVBoxLayout(_history);
    historyLayout->setContentsMargins(0, 0, 0, 0);
    historyLayout->setSpacing(AppTheme::kSpaceS);
    _historyCaption = new TranslatedLabel(trMark(u"用过的 ID（点击填入，长按删除）"_s), {}, _history);
    _historyCaption->setObjectName(u"usedNumbersCaption"_s);
    _historyCaption->setWordWrap(true);
    _historyCaption->setFont(AppTheme::font(AppTheme::kTextSmall));
    QPalette captionPalette = _historyCaption->palette();
    captionPalette.setColor(QPalette::WindowText, AppTheme::textSecondary());
    _historyCaption->setPalette(captionPalette);
    _chipBox = new QWidget(_history);
    new FlowLayout(_chipBox, AppTheme::kSpaceS);
    historyLayout->addWidget(_historyCaption);
    historyLayout->addWidget(_chipBox);

    _password = new PasswordField(FieldText{trMark(u"设备密码"_s)}, this);
    _password->setObjectName(u"devicePasswordField"_s);
    _password->setBorder(FieldBorder::outlined);
    _password->edit()->setValidator(new UpperCaseValidator(_password->edit()));
    // Added to the hints the password field already has; setting these two alone would drop them.
    _password->edit()->setInputMethodHints(_password->edit()->inputMethodHints() | Qt::ImhPreferUppercase |
                                           Qt::ImhNoPredictiveText);

    _infoBox = new QWidget(this);
    _infoBox->setObjectName(u"infoBox"_s);
    _infoBox->setAttribute(Qt::WA_StyledBackground);
    QColor tint = AppTheme::accent();
    tint.setAlpha(20);
    // The selector names the box, so the label inside does not get the background and the rounding
    // as well.
    _infoBox->setStyleSheet(u"QWidget#infoBox { background: %1; border-radius: 10px; }"_s.arg(AppTheme::css(tint)));
    auto *infoLayout = new QVBoxLayout(_infoBox);
    infoLayout->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS + 2, AppTheme::kSpaceM, AppTheme::kSpaceS + 2);
    _info = new QLabel(_infoBox);
    _info->setObjectName(u"infoText"_s);
    _info->setWordWrap(true);
    QPalette infoPalette = _info->palette();
    infoPalette.setColor(QPalette::WindowText, AppTheme::textBody());
    _info->setPalette(infoPalette);
    infoLayout->addWidget(_info);

    _buttonRow = new QWidget(this);
    auto *buttons = new QHBoxLayout(_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(AppTheme::kSpaceS);
    _cancel = new QPushButton(_buttonRow);
    _cancel->setObjectName(u"cancel"_s);
    AppTheme::styleTextButton(_cancel);
    _cancel->setAutoDefault(false);
    _save = new QPushButton(_buttonRow);
    _save->setObjectName(u"save"_s);
    AppTheme::stylePrimaryButton(_save, 40);
    _save->setMinimumWidth(104);
    // Enter in a text field presses this button. The cancel button has auto-default off, so focus
    // on it does not move the default.
    _save->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(_cancel);
    buttons->addWidget(_save);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save, &QPushButton::clicked, this, &AddDeviceDialog::submit);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL + 4);
    layout->setSpacing(AppTheme::kSpaceM);
    layout->addWidget(_title);
    auto *numberBlock = new QVBoxLayout;
    numberBlock->setSpacing(2);
    numberBlock->addWidget(_number);
    numberBlock->addWidget(_counter);
    layout->addLayout(numberBlock);
    layout->addWidget(_history);
    layout->addWidget(_password);
    layout->addWidget(_infoBox);
    layout->addSpacing(AppTheme::kSpaceXs);
    layout->addWidget(_buttonRow);

    // The notice line floats above the buttons, over what is above them,
    // never over the buttons themselves.
    _noticeArea = new QWidget(this);
    // The area covers everything above the buttons, so clicks must pass through it to the fields
    // below.
    _noticeArea->setAttribute(Qt::WA_TransparentForMouseEvents);
    _noticeArea->setAttribute(Qt::WA_NoSystemBackground);
    _notice = new SignInSnackBar(_noticeArea);

    setTabOrder(_number->edit(), _password->edit());
    setTabOrder(_password->edit(), _cancel);
    setTabOrder(_cancel, _save);
    _number->edit()->setFocus();

    // rebuildChips() already fits the height, but the title, the info text and the buttons are
    // still empty then. retranslate() comes last because it fills them and fits the height again.
    rebuildChips();
    // The field's change signal has not fired for the empty start text, so the counter gets its
    // first text here.
    refreshCounter();
    retranslate();
}

QList<UidChip *> AddDeviceDialog::chips() const { return _chipBox->findChildren<UidChip *>(); }

QString AddDeviceDialog::noticeText() const {
    const std::optional<FieldText> message = _notice->message();
    return message ? message->text() : QString();
}

void AddDeviceDialog::rebuildChips() {
    QLayout *flow = _chipBox->layout();
    while (QLayoutItem *item = flow->takeAt(0)) {
        // Later: the chip being pressed may be the one that asked for this.
        if (QWidget *w = item->widget()) {
            w->hide();
            // Taken off the box at once, so that chips() does not list a chip that is only waiting
            // for its deletion.
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt() hands the item over, so it is deleted here. The widget is not part of it and
        // goes its own way above.
        delete item;
    }
    const QStringList used = _state ? _state->_uidHistory : QStringList();
    for (const QString &uid : used) {
        auto *chip = new UidChip(uid, _chipBox);
        connect(chip, &UidChip::tapped, this, &AddDeviceDialog::fillFromChip);
        connect(chip, &UidChip::longPressed, this, &AddDeviceDialog::forgetChip);
        flow->addWidget(chip);
    }
    // With no used numbers, or with the state gone, the caption is hidden together with the empty
    // box.
    _history->setVisible(!used.isEmpty());
    fitHeight();
}

void AddDeviceDialog::fillFromChip(const QString &uid) {
    QLineEdit *number = _number->edit();
    number->setText(uid);
    // Measured on the field and not on `uid`, because the field may have cut the text to its
    // limit.
    number->setCursorPosition(int(number->text().size()));
    // A typed password is the user's; only an empty field gets the factory one.
    if (_password->text().isEmpty() && uid.size() >= 6) _password->edit()->setText(uid.right(6));
    number->setFocus();
}

void AddDeviceDialog::forgetChip(const QString &uid) {
    startDetached(_forgetTask(QPointer<AddDeviceDialog>(this), _state, uid));
}

QCoro::Task<> AddDeviceDialog::_forgetTask(QPointer<AddDeviceDialog> self, QPointer<HomePageState> state, QString uid) {
    if (!state) co_return;
    // The history is changed first and the chips are read from it afterwards. If the dialog closes
    // meanwhile, the number is still forgotten and just the rebuild is skipped.
    co_await state->_forgetUid(uid);
    if (self) self->rebuildChips();
}

QCoro::Task<> AddDeviceDialog::_scanTask(QPointer<AddDeviceDialog> self) {
    // A copy, so that replacing the opener during a scan does not touch the one in use.
    const QrScannerOpener opener = qrScannerOpener();
    if (!opener) {
        if (self) self->showNotice(FieldText{trMark(u"扫码功能即将上线，请先手动输入设备号"_s)});
        co_return;
    }
    const std::function<QString(const QString &)> normaliser = [](const QString &text) {
        return HomePageState::_normalizeDeviceNumber(text);
    };
    // The normaliser and the running scan are named locals of this coroutine, so both live until
    // the wait is over.
    auto scanned = opener(self.data(), normaliser);
    const std::optional<QString> number = co_await scanned;
    // The dialog may have closed during the wait, or the scan ended without a number; what was
    // typed before then stays as it is.
    if (!self || !number || number->isEmpty()) co_return;
    QLineEdit *edit = self->_number->edit();
    edit->setText(*number);
    edit->setCursorPosition(int(edit->text().size()));
}

// Checks the number and, if it holds, fills the draft and closes the dialog. An invalid number
// leaves the dialog open with a notice and the focus back in the field. The length in the notice
// is that of the normalised number, which can differ from the counter's, as that counts the raw
// text.
void AddDeviceDialog::submit() {
    const QString number = HomePageState::_normalizeDeviceNumber(_number->text());
    if (!HomePageState::_isValidDeviceNumber(number)) {
        showNotice(FieldText{trMark(u"设备 ID 应为 32 位十六进制，收到 {0} 位"_s), {int(number.size())}});
        _number->edit()->setFocus();
        return;
    }
    QString password = _password->text().trimmed();
    // A password of blanks counts as empty after trimming. A number ending in 12ABCD then gives
    // the password 12ABCD.
    if (password.isEmpty()) password = number.right(6);
    // Remembered before the binding, so that a number is there to tap again
    // even when the binding fails.
    if (_state) startDetached(_state->_rememberUid(number));
    const QString name =
        _state ? _state->_resolvedDeviceName(number) : HomePageState::_defaultDeviceNameFromNumber(number);
    // Must be set before accept(): that emits finished(), and the handler in showAddDeviceDialog()
    // reads the draft right then.
    _draft = DeviceDraft{.name = name, .uid = number, .password = password};
    accept();
}

void AddDeviceDialog::showNotice(FieldText text) {
    // Placed and raised on each notice, so that it fits the present button row and lies above its
    // sibling widgets.
    placeNoticeArea();
    _noticeArea->raise();
    _notice->showMessage(std::move(text));
}

void AddDeviceDialog::refreshCounter() {
    _counter->setText(u"%1/%2"_s.arg(_number->edit()->text().size()).arg(kNumberMaxLength));
}

void AddDeviceDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void AddDeviceDialog::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    placeNoticeArea();
}

void AddDeviceDialog::placeNoticeArea() {
    // Before the first layout the button row's top can be 0, which would make the height negative;
    // it is held at 0.
    _noticeArea->setGeometry(0, 0, width(), std::max(0, _buttonRow->geometry().top() - AppTheme::kSpaceXs));
}

void AddDeviceDialog::retranslate() {
    const QString title = ::tr(u"新增设备"_s);
    setWindowTitle(title);
    _title->setText(title);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    _scan->setToolTip(::tr(u"扫描设备二维码"_s));
    _password->edit()->setPlaceholderText(::tr(u"初始密码为设备 ID 后 6 位"_s));
    _info->setText(::tr(
        u"设备 ID 为标签上的 32 位十六进制，会自动转为大写。\n设备密码初始为 ID 后 6 位；绑定后可在设备设置里修改，修改后的密码保存在服务器上（除非设备端恢复出厂）。"_s));
    _info->setFont(AppTheme::font(AppTheme::kTextSmall));
    _cancel->setText(::tr(u"取消"_s));
    _cancel->setFont(AppTheme::font(AppTheme::kTextBody));
    _save->setText(::tr(u"保存"_s));
    _save->setFont(AppTheme::font(16, QFont::DemiBold));
    // Another language can wrap onto more or fewer lines, so the height is fitted after the last
    // text and font are set.
    fitHeight();
}

void AddDeviceDialog::fitHeight() {
    // Wrapped texts and wrapped chips decide the height at the fixed width.
    AppTheme::fitDialogHeight(this, kWidth);
    // Runs the layout now instead of at the next event, because placeNoticeArea() reads the button
    // row's position.
    layout()->activate();
    placeNoticeArea();
}

// ---- showing it -------------------------------------------------------------------------

QCoro::Task<std::optional<DeviceDraft>> showAddDeviceDialog(QWidget *host, HomePageState &state) {
    // Owned by the host: a host that closes takes the dialog with it, and
    // the wait ends with none.
    QPointer<AddDeviceDialog> dialog = new AddDeviceDialog(state, host);
    // Without a parent on purpose: it must outlive the dialog, which the host may delete during
    // the wait. It is therefore deleted by hand below.
    auto *outcome = new DialogOutcome;
    // Shared with the handler, so the result is still readable here after the dialog is gone.
    auto draft = std::make_shared<std::optional<DeviceDraft>>();
    // The plain pointer is good enough here, as the handler runs while the dialog itself is
    // emitting.
    QObject::connect(dialog, &QDialog::finished, outcome, [outcome, draft, d = dialog.data()] {
        *draft = d->draft();
        outcome->finish(std::nullopt);
    });
    // A dialog deleted without finishing ends the wait too, and the draft stays none.
    QObject::connect(dialog, &QObject::destroyed, outcome, [outcome] { outcome->finish(std::nullopt); });
    dialog->open();
    // Asked first because a signal emitted before the wait begins would be missed, and the
    // coroutine would not resume.
    if (!outcome->isDone()) co_await qCoro(outcome, &DialogOutcome::finished);
    // Deleted later, since this coroutine may have been resumed from within the object's own
    // signal.
    outcome->deleteLater();
    // Its inputs go after the dialog's last frame.
    if (dialog) dialog->deleteLater();
    co_return *draft;
}
