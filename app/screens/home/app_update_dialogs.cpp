/*
 * Asks the user about an available update or a failed check and turns the answer into a bool. A
 * show function creates the dialog as a child of the host and awaits acceptedOf, which waits for
 * the close, schedules the deletion and compares the result code. WidgetUpdateContext passes its
 * screen as the host and forwards notices to callbacks. Guarded pointers carry host and dialog
 * through the waits, since either can be destroyed while a coroutine is suspended.
 */
#include "screens/home/app_update_dialogs.h"

#include "core/l10n.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// True only when `dialog` was accepted; it is released after its last frame.
QCoro::Task<bool> acceptedOf(QPointer<QDialog> dialog) {
    auto closed = waitForDialog(dialog);
    const int code = co_await closed;
    // The dialog is a child of its host, so it may have been deleted during the wait; the guarded
    // pointer is then null. deleteLater leaves the deletion to the event loop instead of
    // destroying the dialog while its close is still being handled.
    if (dialog) dialog->deleteLater();
    co_return code == QDialog::Accepted;
}

}  // namespace

// ---- the update dialog ---------------------------------------------------------

AppUpdateDialog::AppUpdateDialog(AppUpdateInfo info, QWidget *parent)
    : AnswerDialog(u"AppUpdateDialog"_s, kWidth, parent), _info(std::move(info)) {
    _body = new QScrollArea(this);
    _body->setObjectName(u"updateBody"_s);
    _body->setFrameShape(QFrame::NoFrame);
    _body->setWidgetResizable(true);
    // With no sideways scrolling the labels must wrap to the dialog's width, which the height
    // computed in retranslate relies on.
    _body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent; setWidget below hands it to the scroll area, which then owns it.
    _inner = new QWidget;
    AppTheme::fillBackground(_inner, AppTheme::surface());
    auto *column = new QVBoxLayout(_inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(AppTheme::kSpaceS);
    // Both come from the manifest, a remote text: shown as plain text, never
    // as markup.
    _version = new QLabel(_inner);
    _version->setObjectName(u"updateVersion"_s);
    _version->setTextFormat(Qt::PlainText);
    _version->setWordWrap(true);
    _version->setFont(AppTheme::font(AppTheme::kTextBody));
    AppTheme::setTextColour(_version, AppTheme::textBody());
    column->addWidget(_version);
    _notes = new QLabel(_inner);
    _notes->setObjectName(u"updateNotes"_s);
    _notes->setTextFormat(Qt::PlainText);
    _notes->setWordWrap(true);
    _notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _notes->setFont(AppTheme::font(AppTheme::kTextBody - 2));
    AppTheme::setTextColour(_notes, AppTheme::textSecondary());
    column->addWidget(_notes);
    column->addStretch(1);
    _body->setWidget(_inner);
    setContent(_body);
    _plain->setObjectName(u"later"_s);
    _default->setObjectName(u"download"_s);
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    // Has to come last: it writes to the labels and measures the layout built above. Called from
    // the constructor, it runs this class's version.
    retranslate();
}

void AppUpdateDialog::retranslate() {
    _version->setVisible(!_info.version.isEmpty());
    _version->setText(trf(u"新版本 {0}"_s, {verbatim(_info.version)}));
    // Notes made of nothing but white space become empty here, so their label is hidden and takes
    // no height.
    const QString notes = _info.notes.trimmed();
    _notes->setVisible(!notes.isEmpty());
    _notes->setText(notes);
    // A top-level window does not follow its wrapped text: the body is as
    // tall as its text at the dialog's width, up to the limit, then scrolls.
    const int width = kWidth - 2 * AppTheme::kSpaceXl;
    // The texts and visibility have just changed; activating the layout brings it up to date
    // before it is measured.
    _inner->layout()->activate();
    const int height = _inner->layout()->totalHeightForWidth(width);
    // Text 180 high gives a body of 180; text 420 high gives kMaxBodyHeight, 300, and the rest is
    // reached by scrolling.
    _body->setFixedHeight(std::clamp(height, 0, kMaxBodyHeight));
    setTexts(::tr(u"发现新版本"_s), QString(), ::tr(u"以后再说"_s), ::tr(AppUpdate::_goLabel()));
}

// ---- the failure dialog --------------------------------------------------------

AppUpdateFailureDialog::AppUpdateFailureDialog(QString message, QWidget *parent)
    : AnswerDialog(u"AppUpdateFailureDialog"_s, kWidth, parent), _message(std::move(message)) {
    _plain->setObjectName(u"close"_s);
    _default->setObjectName(u"openStore"_s);
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    retranslate();
}

void AppUpdateFailureDialog::retranslate() {
    // The message was translated when the check failed; it is shown as it is.
    setTexts(::tr(u"检查更新失败"_s), _message, ::tr(u"关闭"_s), ::tr(u"打开官网下载页"_s));
}

// ---- showing them --------------------------------------------------------------

QCoro::Task<bool> showAppUpdateDialog(QPointer<QWidget> host, AppUpdateInfo info) {
    // The host may already be gone when the coroutine starts; that counts as not accepted, and no
    // dialog is created.
    if (!host) co_return false;
    QPointer<QDialog> dialog = new AppUpdateDialog(std::move(info), host);
    auto closed = acceptedOf(dialog);
    const bool accepted = co_await closed;
    co_return accepted;
}

QCoro::Task<bool> showAppUpdateFailureDialog(QPointer<QWidget> host, QString message) {
    if (!host) co_return false;
    QPointer<QDialog> dialog = new AppUpdateFailureDialog(std::move(message), host);
    auto closed = acceptedOf(dialog);
    const bool accepted = co_await closed;
    co_return accepted;
}

WidgetUpdateContext::WidgetUpdateContext(QWidget *screen, ShowNotice showNotice, std::function<void()> hideNotice)
    : _screen(screen), _showNotice(std::move(showNotice)), _hideNotice(std::move(hideNotice)) {}

QCoro::Task<bool> WidgetUpdateContext::showUpdateDialog(AppUpdateInfo info) {
    // Not a coroutine itself: the guarded screen pointer is copied into the task's own argument,
    // so the task does not use this context after the call.
    return showAppUpdateDialog(_screen, std::move(info));
}

QCoro::Task<bool> WidgetUpdateContext::showFailureDialog(QString message) {
    return showAppUpdateFailureDialog(_screen, std::move(message));
}

void WidgetUpdateContext::showNotice(const QString &text, qint64 durationMs) {
    // Dropped silently when the screen is gone or no callback was given; calling an empty
    // std::function would throw.
    if (_screen && _showNotice) _showNotice(text, durationMs);
}

void WidgetUpdateContext::hideNotice() {
    if (_screen && _hideNotice) _hideNotice();
}
