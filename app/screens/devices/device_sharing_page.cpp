/*
 * Lists the accounts a device is shared with and lets its owner add or revoke one, with a dialog
 * for the phone number and another that explains an invitation. Calls from the interface start
 * coroutines that hold the page by QPointer, wait for a dialog or a cloud answer, check that the
 * page still exists, then write its state fields and call redraw(). The widgets are filled from
 * those fields alone. Adding and revoking share sendShare(), which locks the buttons while it
 * waits and reloads the list after a success. The dialogs send nothing themselves: they only close
 * as accepted or rejected, and the waiting coroutine acts on that.
 */
#include "screens/devices/device_sharing_page.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/device_settings_rules.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/devices/settings_widgets.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QWheelEvent>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace DeviceSharingRules;

namespace {

// The button comes back without text, because the dialogs set it in retranslate() and again on
// each language change.
QPushButton *dialogButton(const QString &name, bool primary, QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    // Buttons inside a QDialog are auto-default unless told otherwise, and Enter would press one
    // of them. With this off, Enter belongs only to a button that is made the default explicitly.
    b->setAutoDefault(false);
    b->setMinimumHeight(36);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(AppTheme::font(AppTheme::kTextBody));
    // The radius of 18 is half the minimum height of 36, which gives fully rounded ends. The
    // disabled colour has to be spelled out because a style sheet replaces the native greyed look.
    if (primary)
        b->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 18px; padding: 0 18px; }"
                         "QPushButton:disabled { background: %2; }"_s.arg(AppTheme::css(AppTheme::accent()),
                                                                          AppTheme::css(AppTheme::accentDisabled())));
    return b;
}

// Left empty here; each dialog copies its window title into it, so the two always read the same.
QLabel *dialogTitle(QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    return l;
}

}  // namespace

// ---- the page ------------------------------------------------------------------------

DeviceSharingPage::DeviceSharingPage(DeviceItem device, QWidget *parent)
    : QWidget(parent), _device(std::move(device)), _uid(_device.uid) {
    // _uid is read from _device and not from the parameter, which has already been moved from.
    // _device must therefore stay declared before _uid.
    setObjectName(u"DeviceSharingPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, trMark(u"分享"_s), true, AppTheme::surface());
    auto *canvas = new QWidget;
    AppTheme::fillBackground(canvas, AppTheme::surface());
    auto *col = new QVBoxLayout(canvas);
    // The bottom margin of 80 leaves space below the last row, since the add button floats over
    // the page and is not part of this layout.
    col->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, 80);
    col->setSpacing(AppTheme::kSpaceS);
    _name = new QLabel(canvas);
    _name->setObjectName(u"deviceName"_s);
    // The name is data, so it is shown literally. A label left to detect the format would render a
    // name that looks like markup.
    _name->setTextFormat(Qt::PlainText);
    _name->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    col->addWidget(_name);
    _count = new QLabel(canvas);
    _count->setObjectName(u"countLine"_s);
    _count->setFont(AppTheme::font(AppTheme::kTextSmall));
    _count->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    col->addWidget(_count);
    _errorLabel = new QLabel(canvas);
    _errorLabel->setObjectName(u"errorText"_s);
    // The cloud's message, as it comes.
    _errorLabel->setTextFormat(Qt::PlainText);
    _errorLabel->setAlignment(Qt::AlignCenter);
    _errorLabel->setWordWrap(true);
    _errorLabel->setFont(AppTheme::font(AppTheme::kTextBody));
    _errorLabel->setStyleSheet(u"color: %1; padding: 24px;"_s.arg(AppTheme::css(AppTheme::danger())));
    col->addWidget(_errorLabel);
    _list = new QVBoxLayout;
    // Rows touch each other; redraw() puts its own one pixel lines between them.
    _list->setSpacing(0);
    col->addLayout(_list);
    _empty = new QWidget(canvas);
    _empty->setObjectName(u"emptyState"_s);
    auto *el = new QVBoxLayout(_empty);
    auto *icon = new QLabel(_empty);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(style()->standardIcon(QStyle::SP_DirHomeIcon).pixmap(QSize(64, 64)));
    _emptyText = new QLabel(_empty);
    _emptyText->setAlignment(Qt::AlignCenter);
    _emptyText->setWordWrap(true);
    _emptyText->setFont(AppTheme::font(AppTheme::kTextBody));
    _emptyText->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    el->addWidget(icon);
    el->addWidget(_emptyText);
    col->addWidget(_empty);
    col->addStretch(1);
    // The scroll area takes ownership of the canvas, which was created without a parent.
    scroll->setWidget(canvas);
    // Pulling down at the top of the list (the wheel, or F5) asks again.
    _scroll = scroll;
    // Wheel events that the content does not use pass through the viewport, so the filter sits
    // there and not on the page.
    scroll->viewport()->installEventFilter(this);
    auto *again = new QShortcut(QKeySequence::Refresh, this);
    connect(again, &QShortcut::activated, this, [this] { reload(); });

    // A child of the page and not of the canvas, so it stays put while the list scrolls.
    // placeAddButton() positions it by hand.
    _addButton = new QPushButton(this);
    _addButton->setObjectName(u"addButton"_s);
    _addButton->setCursor(Qt::PointingHandCursor);
    _addButton->setMinimumHeight(48);
    _addButton->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 24px; padding: 0 20px; }"
                        "QPushButton:disabled { background: %2; }"_s.arg(AppTheme::css(AppTheme::accent()),
                                                                         AppTheme::css(AppTheme::accentDisabled())));
    // Must exist before the first redraw(), which ends in placeAddButton() and raises it.
    _notice = new SignInSnackBar(this);
    connect(_addButton, &QPushButton::clicked, this, [this] { add(); });
    // Gives the widgets their first texts, so it has to follow the creation of all of them. The
    // reload after it starts the first fetch without the caller's help.
    redraw();
    reload();
}

void DeviceSharingPage::changeEvent(QEvent *event) {
    // Texts are looked up at drawing time and _error holds an untranslated key, so a redraw is
    // enough to switch even an error that is already on screen.
    if (event->type() == QEvent::LanguageChange) redraw();
    QWidget::changeEvent(event);
}

void DeviceSharingPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placeAddButton();
}

// Reloads on an upward wheel turn when the list is already at its top. One notch up (angleDelta
// 120) at scroll value 0 asks again, while the same notch at value 40 only scrolls. The first
// event of a fast spin sets _loading, which stops the following ones from starting more fetches.
// The event is passed on in either case.
bool DeviceSharingPage::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Wheel && _scroll && watched == _scroll->viewport()) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        if (wheel->angleDelta().y() > 0 && _scroll->verticalScrollBar()->value() == 0 && !_loading) reload();
    }
    return QWidget::eventFilter(watched, event);
}

void DeviceSharingPage::placeAddButton() {
    // The size comes first, because the position is counted back from the right and bottom edges
    // and the width depends on the translated text.
    _addButton->adjustSize();
    _addButton->move(width() - _addButton->width() - AppTheme::kSpaceL, height() - _addButton->height() - AppTheme::kSpaceXl);
    _addButton->raise();
    // Raised last so that a message is drawn over the add button.
    _notice->raise();
}

// These wrappers turn the raw pointer into a QPointer, which becomes null if the page is deleted
// while the coroutine is suspended.
void DeviceSharingPage::reload() { startDetached(_reload(this)); }
void DeviceSharingPage::add() { startDetached(_add(this)); }
void DeviceSharingPage::remove(const QString &phone) { startDetached(_remove(this, phone)); }

void DeviceSharingPage::_toast(const QString &text) {
    // An empty text shows nothing, so callers can pass on a result's message without looking at
    // it.
    if (!text.isEmpty()) _notice->showMessage(FieldText{text});
}

// Builds the whole view from the current fields and can be called at any moment after
// construction. Whoever changes _loading, _busy, _error or _shares must call it afterwards, as
// nothing else updates the widgets.
void DeviceSharingPage::redraw() {
    _name->setText(_device.name);
    _count->setText(_loading ? ::tr(u"获取中..."_s)
                             : trf(u"已分享 {0} / {1} 个账号"_s, {qint64(_shares.size()), _maxShares}));
    _errorLabel->setVisible(!_error.isEmpty());
    _errorLabel->setText(::tr(_error));
    // Deletion waits for the event loop, so a row would not be destroyed beneath its own signal
    // handler. Clearing the list at once keeps rows() from returning widgets that are about to go.
    for (QWidget *row : std::as_const(_rows)) row->deleteLater();
    _rows.clear();
    // An error hides both the rows and the empty state. During a load the old rows stay visible,
    // and with no shares yet neither is shown, so the invitation to share first appears when an
    // answer with zero shares has arrived.
    const bool showRows = _error.isEmpty() && (_loading || !_shares.isEmpty());
    if (showRows) {
        for (qsizetype i = 0; i < _shares.size(); ++i) {
            const DeviceShareEntry entry = _shares.at(i);
            auto *row = new SettingsRow(u"shareRow"_s, _list->parentWidget());
            row->setTexts(entry.phone, entrySubtitle(entry));
            row->setLeadingIcon(style()->standardIcon(QStyle::SP_DirHomeIcon));
            // Reserves two subtitle lines when at is above 0: with a line spacing of 16 pixels
            // that makes 32. Otherwise the minimum is 0 and the text decides.
            row->subtitle()->setMinimumHeight(entry.at > 0 ? row->subtitle()->fontMetrics().lineSpacing() * 2 : 0);
            // Only invited entries open the help again. The phone is captured by value, because
            // entry ends with this pass of the loop and _shares may be replaced before the click.
            if (entry.invited) {
                row->setClickable(!_busy);
                connect(row, &SettingsRow::activated, this, [this, phone = entry.phone] {
                    if (!_busy) startDetached(_showInviteHelp(this, phone));
                });
            }
            auto *revoke = new QToolButton(row);
            revoke->setObjectName(u"revokeButton"_s);
            revoke->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
            revoke->setAutoRaise(true);
            revoke->setToolTip(::tr(u"取消分享"_s));
            revoke->setEnabled(!_busy);
            connect(revoke, &QToolButton::clicked, this, [this, phone = entry.phone] { remove(phone); });
            row->addTrailing(revoke);
            // Lines go between rows only, so three shares get two lines. They are kept in _rows as
            // well, so that the next redraw removes them together with the rows.
            if (i > 0) {
                auto *line = new QWidget(_list->parentWidget());
                line->setFixedHeight(1);
                AppTheme::fillBackground(line, AppTheme::divider());
                _list->addWidget(line);
                _rows << line;
            }
            _list->addWidget(row);
            _rows << row;
        }
    }
    _empty->setVisible(!showRows && _error.isEmpty());
    _emptyText->setText(::tr(u"输入家人朋友的手机号，就能让他们查看这台设备的视频。"_s));
    // Hidden during a load and after an error. An account that is not the owner ends up with an
    // error, so it is not offered the button.
    _addButton->setVisible(!_loading && _error.isEmpty());
    _addButton->setEnabled(!_busy);
    _addButton->setText(u"＋  "_s + ::tr(u"分享给新账号"_s));
    _addButton->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    // The new text or font may have changed the button's width, and with it the left edge.
    placeAddButton();
}

// Filters by object name because _rows also holds the divider lines. The order is that of _shares.
QList<QWidget *> DeviceSharingPage::rows() const {
    QList<QWidget *> out;
    for (QWidget *w : _rows)
        if (w->objectName() == u"shareRow") out << w;
    return out;
}

// The state is set before the first suspension, so loading() is already true when reload()
// returns. The caller must pass a live page, as self is checked only after the wait.
QCoro::Task<> DeviceSharingPage::_reload(QPointer<DeviceSharingPage> self) {
    self->_loading = true;
    self->_error.clear();
    self->redraw();
    auto fetching = AppAuthApi::fetchDeviceShares(self->_uid);
    const std::optional<DeviceSharesInfo> info = co_await std::move(fetching);
    if (!self) co_return;
    self->_loading = false;
    // No answer and an answer for a non-owner both end in an error. Neither touches _shares, so
    // the entries of an earlier success stay stored while the error hides them.
    if (!info) {
        self->_error = trMark(u"分享列表获取失败，请下拉重试"_s);
    } else if (info->isOwner) {
        self->_maxShares = info->maxShares;
        self->_shares = info->shares;
    } else {
        self->_error = trMark(u"只有设备主账号可以分享"_s);
    }
    self->redraw();
}

QCoro::Task<> DeviceSharingPage::_add(QPointer<DeviceSharingPage> self) {
    // Checked against the last fetched numbers before anything is asked: with a limit of 5 and 5
    // shares the user gets the message and no dialog.
    if (self->_shares.size() >= self->_maxShares) {
        self->_toast(trf(u"最多分享给 {0} 个账号，请先取消一个"_s, {self->_maxShares}));
        co_return;
    }
    // The dialog is a child of the page and goes with it, so it too is held by QPointer and tested
    // after the wait.
    QPointer<ShareDeviceDialog> dialog = new ShareDeviceDialog(self);
    auto closed = waitForDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await std::move(closed);
    QString phone;
    if (dialog) {
        // The number has to be read before the dialog is disposed of.
        phone = dialog->phoneField()->text().trimmed();
        disposeAfterDialog(dialog);
    }
    // A cancel, a number of nothing but spaces and a closed page all end here without a message.
    if (code != QDialog::Accepted || phone.isEmpty() || !self) co_return;
    auto sending = sendShare(self, phone, /*revoke=*/false);
    const std::optional<ShareDeviceResult> sent = co_await std::move(sending);
    // With no result, sendShare() has already told the user why, or the page is gone.
    if (!sent || !self) co_return;
    const ShareDeviceResult &result = *sent;
    if (result.invited) {
        // The help shows the number in normalized form, and the number as typed if normalizing
        // gives an empty string.
        const QString normal = normalizeAppPhone(phone);
        auto help = _showInviteHelp(self, normal.isEmpty() ? phone : normal);
        co_await std::move(help);
    } else {
        self->_toast(::tr(u"已分享：对方刷新设备列表即可看到"_s));
    }
}

QCoro::Task<> DeviceSharingPage::_remove(QPointer<DeviceSharingPage> self, QString phone) {
    // The row's button is disabled while busy, but remove() is public and can be called without
    // it.
    if (self->_busy) co_return;
    QPointer<SettingsQuestionDialog> dialog =
        new SettingsQuestionDialog(u"RevokeShareDialog"_s, trMark(u"取消分享"_s), trMark(u"{0} 将不能再查看这台设备。"_s),
                                   {verbatim(phone)}, trMark(u"取消"_s), trMark(u"确定"_s), self);
    const bool yes = co_await askQuestion(dialog);
    if (!yes || !self) co_return;
    auto sending = sendShare(self, phone, /*revoke=*/true);
    // The result is not needed: sendShare() has either shown the failure or reloaded the list.
    co_await std::move(sending);
}

QCoro::Task<std::optional<ShareDeviceResult>> DeviceSharingPage::sendShare(QPointer<DeviceSharingPage> self,
                                                                          QString phone, bool revoke) {
    // Set before the request goes out. The redraw then disables the add button, the revoke buttons
    // and the invited rows until the answer is in.
    self->_busy = true;
    self->redraw();
    auto request = AppAuthApi::shareDevice(self->_uid, phone, revoke);
    const ShareDeviceResult result = co_await std::move(request);
    if (!self) co_return std::nullopt;
    // Cleared before the result is examined, so a failure does not leave the buttons disabled.
    self->_busy = false;
    self->redraw();
    if (!result.ok) {
        self->_toast(result.message);
        co_return std::nullopt;
    }
    // Awaited, so that the caller's message or help dialog comes after the list has been
    // refreshed. A failed reload does not change what is returned, since the share itself went
    // through.
    auto reloading = _reload(self);
    co_await std::move(reloading);
    if (!self) co_return std::nullopt;
    co_return result;
}

// Accepting the dialog means copy. The phone is a by-value parameter that lives in the coroutine,
// so it is still valid once the dialog is gone.
QCoro::Task<> DeviceSharingPage::_showInviteHelp(QPointer<DeviceSharingPage> self, QString phone) {
    QPointer<InviteHelpDialog> dialog = new InviteHelpDialog(phone, self);
    auto closed = waitForDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await std::move(closed);
    if (dialog) disposeAfterDialog(dialog);
    if (code != QDialog::Accepted || !self) co_return;
    QApplication::clipboard()->setText(_inviteText(phone));
    self->_toast(::tr(u"已复制，可以粘贴到微信发给对方"_s));
}

// ---- the share dialog ---------------------------------------------------------------

ShareDeviceDialog::ShareDeviceDialog(QWidget *parent) : QDialog(parent) {
    setObjectName(u"ShareDeviceDialog"_s);
    setModal(true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    col->setSpacing(AppTheme::kSpaceM);
    _title = dialogTitle(this);
    col->addWidget(_title);
    _phone = new LabeledTextField(FieldText{trMark(u"对方手机号"_s)}, FieldBorder::underline, this);
    _phone->setObjectName(u"phoneField"_s);
    // Typing and pasting both stop at 11 characters, the total the counter below shows.
    _phone->edit()->setMaxLength(11);
    // Only a hint for on-screen keyboards; it does not restrict what a hardware keyboard can
    // enter.
    _phone->edit()->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    col->addWidget(_phone);
    _counter = new QLabel(this);
    _counter->setAlignment(Qt::AlignRight);
    _counter->setFont(AppTheme::font(AppTheme::kTextSmall));
    col->addWidget(_counter);
    _scope = new QLabel(this);
    _scope->setWordWrap(true);
    _scope->setFont(AppTheme::font(AppTheme::kTextSmall));
    _scope->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    col->addWidget(_scope);
    _warning = new QLabel(this);
    _warning->setWordWrap(true);
    _warning->setFont(AppTheme::font(AppTheme::kTextSmall));
    _warning->setStyleSheet(u"color: #D9730D;"_s);
    col->addWidget(_warning);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = dialogButton(u"cancel"_s, false, this);
    _share = dialogButton(u"share"_s, true, this);
    // Needed for Enter to share, as dialogButton() switches auto-default off.
    _share->setDefault(true);
    buttons->addWidget(_cancel);
    buttons->addWidget(_share);
    col->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Closes whatever the field holds; _add() trims the text and drops an empty one.
    connect(_share, &QPushButton::clicked, this, &QDialog::accept);
    connect(_phone->edit(), &QLineEdit::textChanged, this,
            [this](const QString &t) { _counter->setText(u"%1/11"_s.arg(t.size())); });
    // textChanged has not fired for the untouched field, so the starting count is written by hand.
    _counter->setText(u"0/11"_s);
    retranslate();
    _phone->edit()->setFocus();
}

void ShareDeviceDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void ShareDeviceDialog::retranslate() {
    setWindowTitle(::tr(u"分享设备"_s));
    _title->setText(windowTitle());
    _scope->setText(::tr(u"对方可以查看最新视频、录像和下载，不能修改设备设置。"_s));
    _warning->setText(
        ::tr(u"对方必须用这个手机号注册或登录「Veyra」App 才能看到。还没注册的，用这个手机号注册即可，不需要设备号和设备密码。"_s));
    _cancel->setText(::tr(u"取消"_s));
    _share->setText(::tr(u"分享"_s));
    // Comes after the texts, because the height of the wrapped labels depends on their length in
    // the current language.
    AppTheme::fitDialogHeight(this, 440);
}

// ---- the invitation help ------------------------------------------------------------

InviteHelpDialog::InviteHelpDialog(QString phone, QWidget *parent) : QDialog(parent), _phone(std::move(phone)) {
    setObjectName(u"InviteHelpDialog"_s);
    setModal(true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    col->setSpacing(AppTheme::kSpaceM);
    _title = dialogTitle(this);
    col->addWidget(_title);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the label follow the viewport's width, so the text wraps and scrolls vertically.
    scroll->setWidgetResizable(true);
    _text = new QLabel;
    _text->setObjectName(u"helpText"_s);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    _text->setFont(AppTheme::font(AppTheme::kTextBody));
    scroll->setWidget(_text);
    scroll->setMinimumHeight(200);
    col->addWidget(scroll, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _close = dialogButton(u"close"_s, false, this);
    _copy = dialogButton(u"copy"_s, true, this);
    buttons->addWidget(_close);
    buttons->addWidget(_copy);
    col->addLayout(buttons);
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    // The dialog does not touch the clipboard; accepting tells _showInviteHelp() to do it.
    connect(_copy, &QPushButton::clicked, this, &QDialog::accept);
    resize(460, 360);
    retranslate();
}

void InviteHelpDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void InviteHelpDialog::retranslate() {
    setWindowTitle(::tr(u"已邀请，请告诉对方"_s));
    _title->setText(windowTitle());
    // The whole text is built again for the current language, which is why the phone is kept as a
    // field.
    _text->setText(_inviteHelpText(_phone));
    _close->setText(::tr(u"知道了"_s));
    _copy->setText(::tr(u"复制邀请文字"_s));
}
