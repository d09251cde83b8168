// The user's own changes to the device list: binding a device, naming it,
// unbinding it, and taking over a card the settings screen changed.
#include "home/home_page_state.h"

#include "cloud/app_auth_api.h"
#include "core/error_guard.h"
#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

namespace {

bool stillOpen(const QPointer<HomePageState> &self) { return self && self->mounted(); }

}  // namespace

// ---- dialogs ----------------------------------------------------------------

QCoro::Task<std::optional<DeviceDraft>> HomePageState::_showAddDeviceDialog() {
    // A copy: the installed entry may be replaced, or its owner gone, while
    // the dialog is open.
    const std::function<QCoro::Task<std::optional<DeviceDraft>>()> show = _dialogs.showAddDeviceDialog;
    if (!show) co_return std::nullopt;
    const std::optional<DeviceDraft> draft = co_await show();
    co_return draft;
}

QCoro::Task<std::optional<QString>> HomePageState::_showNameDialog(QString name, QString title) {
    const std::function<QCoro::Task<std::optional<QString>>(QString, QString)> show = _dialogs.showNameDialog;
    if (!show) co_return std::nullopt;
    auto asked = show(std::move(name), std::move(title));
    const std::optional<QString> answer = co_await asked;
    if (!answer) co_return std::nullopt;
    co_return answer->trimmed();
}

void HomePageState::_showLimitTip() { _notice(::tr(u"最多只能添加16个设备"_s)); }

// ---- adding -------------------------------------------------------------------

QCoro::Task<> HomePageState::_addDevice() { return _addDeviceTask(QPointer<HomePageState>(this)); }

QCoro::Task<> HomePageState::_addDeviceTask(QPointer<HomePageState> self) {
    if (!stillOpen(self)) co_return;
    if (self->_devices.size() >= kMaxCards) {
        self->_showLimitTip();
        co_return;
    }
    const std::optional<DeviceDraft> draft = co_await self->_showAddDeviceDialog();
    if (!draft || !stillOpen(self)) co_return;
    const QString uid = draft->uid;
    const QString password = draft->password;
    const auto hasCard = [&self, &uid] {
        for (const DeviceItem &d : std::as_const(self->_devices))
            if (d.uid == uid) return true;
        return false;
    };
    if (hasCard()) {
        self->_notice(::tr(u"该设备号已添加，请勿重复绑定"_s));
        co_return;
    }

    QString reply = co_await AppAuthApi::bindDevice(password, uid);
    if (!stillOpen(self)) co_return;
    if (reply == kNeedNewDevicePassword) {
        const std::function<QCoro::Task<std::optional<QString>>(QString)> ask =
            self->_dialogs.showNewDevicePasswordDialog;
        if (!ask) co_return;
        const std::optional<QString> newPassword = co_await ask(uid);
        // Cancelled: the device stays unbound, and that is all the user asked.
        // A blank answer is one too: the cloud would only ask for it again.
        if (!stillOpen(self) || !newPassword || newPassword->trimmed().isEmpty()) co_return;
        const QString chosen = *newPassword;
        reply = co_await AppAuthApi::bindDevice(password, uid, chosen);
        if (!stillOpen(self)) co_return;
        if (reply.isEmpty()) self->_notice(::tr(u"设备密码已设好，家人绑定这台设备请用新密码"_s));
    }
    if (!reply.isEmpty()) {
        self->_notice(trf(u"绑定失败: {0}"_s, {reply}));
        co_return;
    }

    // The list sync may have brought the card while the cloud was asked; it
    // then stays as the sync made it, and so does the current card.
    if (hasCard()) co_return;
    const DeviceItem item = self->_makeCard(uid, draft->name);
    self->_devices.append(item);
    emit self->changed();
    self->_currentDeviceId = item.id;
    emit self->changed();
    self->_rememberCurrentDevice();
    // Even a default name is stored as the device's own, so that it stays
    // the same on every phone the account uses.
    co_await self->_persistCustomDeviceName(uid, item.name);
    if (!stillOpen(self)) co_return;
    const std::function<QCoro::Task<>(QString, QString)> connect = self->_collab.connectBoundDevice;
    if (connect)
        startDetached(connect(item.id, uid));
    else
        startDetached(self->_connectDevice(item.id, uid));
}

// ---- renaming -------------------------------------------------------------------

QCoro::Task<> HomePageState::_renameDevice(QString cardId) {
    return _renameDeviceTask(QPointer<HomePageState>(this), std::move(cardId));
}

QCoro::Task<> HomePageState::_renameDeviceTask(QPointer<HomePageState> self, QString cardId) {
    if (!self) co_return;
    const std::optional<DeviceItem> before = self->card(cardId);
    if (!before) co_return;
    const std::optional<QString> name = co_await self->_showNameDialog(before->name, trMark(u"编辑设备名"_s));
    if (!name || name->isEmpty() || !stillOpen(self)) co_return;
    // Looked up again: the card may have moved or gone while the dialog was open.
    const std::optional<DeviceItem> now = self->card(cardId);
    if (!now) co_return;
    const QString newName = *name;
    self->_updateCard(cardId, [&newName](const DeviceItem &d) { return d.copyWith({.name = newName}); });
    co_await self->_persistCustomDeviceName(now->uid, newName);
}

// ---- removing --------------------------------------------------------------------

QCoro::Task<bool> HomePageState::_removeDevice(DeviceItem card) {
    return _removeDeviceTask(QPointer<HomePageState>(this), std::move(card));
}

QCoro::Task<bool> HomePageState::_removeDeviceTask(QPointer<HomePageState> self, DeviceItem card) {
    if (!self) co_return false;
    const DeviceItem target = self->card(card.id).value_or(card);
    const std::function<QCoro::Task<bool>(QString, QString)> confirm = self->_dialogs.confirmRemove;
    if (!confirm) co_return false;
    const bool confirmed = co_await confirm(target.name, target.uid);
    if (!confirmed || !stillOpen(self)) co_return false;

    const QString text = co_await AppAuthApi::unbindDevice(target.uid);
    if (!stillOpen(self)) co_return false;
    if (!text.isEmpty()) {
        self->_notice(trf(u"删除失败: {0}"_s, {text}));
        co_return false;
    }
    if (self->_collab.notePairCode) self->_collab.notePairCode(target.uid, QString());
    if (self->_collab.forgetMemberForUid) self->_collab.forgetMemberForUid(target.uid);
    co_await _teardownDeviceTask(self, target.id, target.uid);
    // The device is unbound whether or not anyone is left to redraw.
    if (!stillOpen(self)) co_return true;
    self->_devices.removeIf([&target](const DeviceItem &d) { return d.id == target.id; });
    self->_ensureCurrentDeviceValid();
    emit self->changed();
    self->_notice(trf(u"已删除「{0}」"_s, {verbatim(target.name)}));
    co_return true;
}

// ---- taking over a changed card ---------------------------------------------------

void HomePageState::_replaceDevice(const DeviceItem &card) {
    for (DeviceItem &d : _devices) {
        if (d.id != card.id) continue;
        d = card;
        emit changed();
        startDetached(_persistCustomDeviceName(card.uid, card.name));
        return;
    }
}
