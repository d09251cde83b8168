/*
 * Shows a device's hotspot state and lets the user read and change its name, password and on/off
 * setting. Commands go out through the device's MQTT session in detached coroutines, but a
 * successful send finishes nothing: the answer arrives separately on the configuration channel and
 * is sorted out in _onCfg. _pending allows one command at a time and is cleared by a report, a
 * failed send or the reply timer. _dirty protects edits from reports nobody asked for. Handlers
 * change the state first and then call redraw, which derives the labels, visibility and enabled
 * states from it.
 */
#include "screens/devices/wifi_hotspot_page.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/device_settings_rules.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "messaging/app_mqtt_session.h"
#include "screens/devices/settings_widgets.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace WifiHotspotRules;

namespace {

QLabel *banner(const QString &name, const QColor &back, const QColor &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(AppTheme::kTextSmall + 1));
    // The three-argument arg fills the places in one pass, so a percent sign inside a value is not
    // taken for a placeholder.
    label->setStyleSheet(u"QLabel#%1 { background: %2; color: %3; border-radius: 10px; padding: 10px 12px; }"_s.arg(
        name, AppTheme::css(back), AppTheme::css(text)));
    return label;
}

// Everything but set reads as get_wifi, so this suits only operations that were really begun.
const char *opWord(WifiOp op) { return op == WifiOp::set ? "set_wifi" : "get_wifi"; }

}  // namespace

WifiHotspotPage::WifiHotspotPage(HomePageState &state, QString uid) : _state(&state), _uid(std::move(uid)) {
    setObjectName(u"WifiHotspotPage"_s);
    QVBoxLayout *col = settingsColumn(this, trMark(u"WiFi 热点"_s));
    // The layout belongs to the scrolling column, which becomes the parent of the blocks below;
    // the page itself is only the frame around it.
    QWidget *column = col->parentWidget();
    _refresh = new QToolButton(this);
    _refresh->setObjectName(u"refreshButton"_s);
    _refresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    _refresh->setAutoRaise(true);
    _refresh->setCursor(Qt::PointingHandCursor);
    // The top bar exists only once settingsColumn has framed the page, so this search has to come
    // after that call.
    if (auto *bar = findChild<AppTopBar *>())
        if (auto *row = qobject_cast<QHBoxLayout *>(bar->layout())) row->addWidget(_refresh);

    const QColor infoBack(0xE8, 0xF1, 0xFD), infoText(0x1F, 0x4E, 0x8C);
    _bannerAp = banner(u"apBanner"_s, infoBack, infoText, column);
    _bannerShare = banner(u"shareBanner"_s, infoBack, infoText, column);
    _bannerPolicy = banner(u"policyBanner"_s, QColor(0xFF, 0xF1, 0xE0), QColor(0x9A, 0x52, 0x00), column);
    col->addWidget(_bannerAp);
    col->addWidget(_bannerShare);
    col->addWidget(_bannerPolicy);

    _statusCaption = settingsCaption(column);
    col->addWidget(_statusCaption);
    QFrame *statusCard = settingsCard(u"statusCard"_s, column);
    auto *statusRow = new QWidget(statusCard);
    auto *sr = new QHBoxLayout(statusRow);
    sr->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    sr->setSpacing(AppTheme::kSpaceM);
    _statusIcon = new QLabel(statusRow);
    _statusIcon->setObjectName(u"statusIcon"_s);
    _statusIcon->setFont(AppTheme::font(22));
    sr->addWidget(_statusIcon, 0, Qt::AlignTop);
    auto *st = new QVBoxLayout;
    _statusTitleLabel = new QLabel(statusRow);
    _statusTitleLabel->setObjectName(u"statusTitle"_s);
    // The status, the error and the note quote the device's hotspot name and
    // its answers, as they come.
    _statusTitleLabel->setTextFormat(Qt::PlainText);
    _statusTitleLabel->setWordWrap(true);
    _statusTitleLabel->setFont(AppTheme::font(AppTheme::kTextBody + 1));
    _statusDetailLabel = new QLabel(statusRow);
    _statusDetailLabel->setObjectName(u"statusDetail"_s);
    _statusDetailLabel->setTextFormat(Qt::PlainText);
    _statusDetailLabel->setWordWrap(true);
    _statusDetailLabel->setFont(AppTheme::font(AppTheme::kTextSmall));
    _statusDetailLabel->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    st->addWidget(_statusTitleLabel);
    st->addWidget(_statusDetailLabel);
    sr->addLayout(st, 1);
    statusCard->layout()->addWidget(statusRow);
    col->addWidget(statusCard);

    _errorBanner = new QFrame(column);
    _errorBanner->setObjectName(u"errorBanner"_s);
    _errorBanner->setStyleSheet(u"QFrame#errorBanner { background: #FDECEC; border-radius: 10px; }"_s);
    auto *er = new QHBoxLayout(_errorBanner);
    er->setContentsMargins(12, 8, 8, 8);
    _errorText = new QLabel(_errorBanner);
    _errorText->setObjectName(u"errorText"_s);
    _errorText->setTextFormat(Qt::PlainText);
    _errorText->setWordWrap(true);
    _errorText->setFont(AppTheme::font(AppTheme::kTextSmall + 1));
    _errorText->setStyleSheet(u"color: #9B1C1C;"_s);
    er->addWidget(_errorText, 1);
    _retry = new QPushButton(_errorBanner);
    _retry->setObjectName(u"retryButton"_s);
    _retry->setFlat(true);
    _retry->setCursor(Qt::PointingHandCursor);
    er->addWidget(_retry);
    col->addWidget(_errorBanner);

    _formCaption = settingsCaption(column);
    col->addWidget(_formCaption);
    QFrame *form = settingsCard(u"formCard"_s, column);
    auto *formBody = new QWidget(form);
    auto *fl = new QVBoxLayout(formBody);
    fl->setContentsMargins(AppTheme::kSpaceL, 0, AppTheme::kSpaceL, AppTheme::kSpaceM);
    fl->setSpacing(AppTheme::kSpaceM);
    _progress = new QProgressBar(formBody);
    _progress->setObjectName(u"progress"_s);
    // A range of 0 to 0 turns the bar into a busy indicator without a percentage, since a reply's
    // progress cannot be measured.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(2);
    fl->addWidget(_progress);
    _note = new QLabel(formBody);
    _note->setObjectName(u"note"_s);
    _note->setTextFormat(Qt::PlainText);
    _note->setWordWrap(true);
    _note->setFont(AppTheme::font(AppTheme::kTextSmall));
    _note->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    fl->addWidget(_note);
    auto *switchRow = new QHBoxLayout;
    _switchLabel = new QLabel(formBody);
    _switchLabel->setFont(AppTheme::font(AppTheme::kTextBody + 1));
    _switch = new SettingsSwitch(formBody);
    _switch->setObjectName(u"enabledSwitch"_s);
    switchRow->addWidget(_switchLabel, 1);
    switchRow->addWidget(_switch);
    fl->addLayout(switchRow);
    auto *ssidRow = new QHBoxLayout;
    _ssid = new LabeledTextField(FieldText{trMark(u"热点名称"_s)}, FieldBorder::underline, formBody);
    _ssid->setObjectName(u"ssidField"_s);
    _ssid->edit()->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _ssidCounter = new QLabel(formBody);
    _ssidCounter->setObjectName(u"ssidCounter"_s);
    _ssidCounter->setFont(AppTheme::font(AppTheme::kTextSmall));
    ssidRow->addWidget(_ssid, 1);
    ssidRow->addWidget(_ssidCounter, 0, Qt::AlignTop);
    fl->addLayout(ssidRow);
    _psk = new LabeledTextField(FieldText{trMark(u"热点密码"_s)}, FieldBorder::underline, formBody);
    _psk->setObjectName(u"pskField"_s);
    // The password can be capped in characters. The name field has no such cap because its limit
    // is in UTF-8 bytes, which setMaxLength does not count; the counter and the check in _save
    // cover it.
    _psk->edit()->setMaxLength(kPskMaxLength);
    _psk->edit()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _eye = new PasswordEyeButton(_psk);
    _eye->setObjectName(u"pskEye"_s);
    _psk->setTrailingButton(_eye);
    fl->addWidget(_psk);
    _saveButton = new QPushButton(formBody);
    _saveButton->setObjectName(u"saveButton"_s);
    _saveButton->setMinimumHeight(AppTheme::kButtonHeight);
    _saveButton->setCursor(Qt::PointingHandCursor);
    _saveButton->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: %2px; }"
                         "QPushButton:disabled { background: %3; }"_s.arg(AppTheme::css(AppTheme::accent()))
                             .arg(AppTheme::kButtonHeight / 2)
                             .arg(AppTheme::css(AppTheme::accentDisabled())));
    fl->addWidget(_saveButton);
    form->layout()->addWidget(formBody);
    col->addWidget(form);
    _footer = settingsCaption(column);
    col->addWidget(_footer);
    col->addStretch(1);
    _notice = new SignInSnackBar(this);

    connect(_refresh, &QToolButton::clicked, this, [this] { _load(); });
    // Repeats the kind of operation that failed last. A repeated save reads the form again, so it
    // sends what the fields hold now and not the earlier draft.
    connect(_retry, &QPushButton::clicked, this, [this] {
        if (_lastOp == WifiOp::set) _save();
        else _load();
    });
    // Listens to clicked and not toggled: redraw calls setChecked, and toggled would then mark the
    // form as edited by the user.
    connect(_switch, &SettingsSwitch::clicked, this, [this](bool on) {
        _enabled = on;
        _dirty = true;
        redraw();
    });
    connect(_ssid->edit(), &QLineEdit::textChanged, this, [this] {
        // setText emits textChanged too. Without this test _fill would mark the device's own
        // values as unsaved edits and redraw with only half of the form filled.
        if (_filling) return;
        _dirty = true;
        _ssidError.reset();
        redraw();
    });
    connect(_psk->edit(), &QLineEdit::textChanged, this, [this] {
        if (_filling) return;
        _dirty = true;
        _pskError.reset();
        redraw();
    });
    connect(_eye, &QToolButton::clicked, this, [this] {
        _showPsk = !_showPsk;
        redraw();
    });
    connect(_saveButton, &QPushButton::clicked, this, [this] { _save(); });

    // Opening: the reports, the redraw, the log line, then the first read.
    connect(&DeviceStorageApi::wifiCfgStream(normalizedDeviceUid(_uid)), &WifiCfgChannel::received, this,
            [this](const AppWifiCfg &cfg) { _onCfg(cfg); });
    // redraw fetches the device entry and the latest status itself, and the page connects to no
    // signal for them. This repeating timer is what brings such changes onto the screen while the
    // user does nothing.
    _refreshTimer = new ClockTimer(this);
    _refreshTimer->setInterval(kRefreshMs);
    connect(_refreshTimer, &ClockTimer::timeout, this, [this] { redraw(); });
    _refreshTimer->start();
    const std::optional<DeviceItem> d = device();
    appPrint(u"[WIFI] 打开热点设置 uid=%1 policy=%2"_s.arg(_uid, d ? d->wifiPolicy : QString()));
    redraw();
    QPointer<WifiHotspotPage> self(this);
    // The first read runs from the event loop, after the constructor has finished, and the report
    // channel is already connected by then. With the page as context, the call is dropped if the
    // page is destroyed first.
    QTimer::singleShot(0, this, [self] {
        if (self) self->_load();
    });
}

void WifiHotspotPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) redraw();
    QWidget::changeEvent(event);
}

// Looks the device up afresh on each call and returns a copy, so no reference into the list is
// kept while it changes. The result is empty once the device has left the list. The uid is
// compared as given, while the storage lookups use the normalised form.
std::optional<DeviceItem> WifiHotspotPage::device() const {
    if (_state)
        for (const DeviceItem &d : std::as_const(_state->_devices))
            if (d.uid == _uid) return d;
    return std::nullopt;
}

bool WifiHotspotPage::editable() const {
    // Before the first report the hotspot function is assumed present, so the user sees the
    // loading note and not the one about old firmware. Editing still stays closed until _loaded is
    // set.
    const bool built = _lastCfg ? _lastCfg->built : true;
    return device().has_value() && _loaded && built && _pending == WifiOp::none;
}

void WifiHotspotPage::_load() {
    if (_pending != WifiOp::none) return;
    AppMqttSession *session = DeviceStorageApi::mqttSessionFor(_uid);
    // Checked before _begin, so without a session no timer starts and _pending stays none, which
    // leaves Retry usable at once.
    if (!session) return _noSession(WifiOp::get);
    _begin(WifiOp::get);
    startDetached(sendGet(this, _uid));
}

// The page may be closed during the wait, so the coroutine works on its own uid copy and a
// QPointer that is tested after the await. Success changes nothing here: the report or the timer
// ends the operation. If the session is gone on the second lookup, the timer ends it too.
QCoro::Task<> WifiHotspotPage::sendGet(QPointer<WifiHotspotPage> self, QString uid) {
    AppMqttSession *session = DeviceStorageApi::mqttSessionFor(uid);
    if (!session) co_return;
    auto sending = session->publishGetWifiCommand();
    const AppMqttCommandResult result = co_await std::move(sending);
    if (self && !result.ok) self->_sendFailed(WifiOp::get, result.message);
}

void WifiHotspotPage::_save() {
    if (_pending != WifiOp::none) return;
    if (QWidget *focused = focusWidget()) focused->clearFocus();
    const QString ssid = _ssid->edit()->text();
    const QString psk = _psk->edit()->text();
    const std::optional<QString> ssidError = validateWifiSsid(ssid);
    const std::optional<QString> pskError = validateWifiPsk(psk);
    // Both fields are checked before either error is shown, so the user sees both problems in one
    // go. Nothing is sent and _pending stays none.
    if (ssidError || pskError) {
        _ssidError = ssidError;
        _pskError = pskError;
        redraw();
        return;
    }
    AppMqttSession *session = DeviceStorageApi::mqttSessionFor(_uid);
    if (!session) return _noSession(WifiOp::set);
    const WifiDraft draft{_enabled, ssid, psk};
    // One copy stays here for _onCfg to compare with the device's report; the other travels with
    // the coroutine and does not depend on the page.
    _draft = draft;
    _begin(WifiOp::set);
    // The password itself never reaches the log: only its length.
    appPrint(u"[WIFI] 保存 uid=%1 en=%2 ssid=%3 psk_len=%4"_s.arg(_uid, logFlag(_enabled), ssid,
                                                                      QString::number(psk.size())));
    startDetached(sendSet(this, _uid, draft));
}

QCoro::Task<> WifiHotspotPage::sendSet(QPointer<WifiHotspotPage> self, QString uid, WifiDraft draft) {
    AppMqttSession *session = DeviceStorageApi::mqttSessionFor(uid);
    if (!session) co_return;
    // The password comes before the name in this call, the reverse of the order in which _save
    // fills the draft.
    auto sending = session->publishSetWifiCommand(draft.en, draft.psk, draft.ssid);
    const AppMqttCommandResult result = co_await std::move(sending);
    if (self && !result.ok) self->_sendFailed(WifiOp::set, result.message);
}

void WifiHotspotPage::_begin(WifiOp op) {
    // A timer that fired in replyTimedOut is still held here. Disposing of the previous timer also
    // matters because replyTimedOut compares only the kind of operation: an old read's timer could
    // otherwise end a newer read early.
    if (_replyTimer) {
        _replyTimer->stop();
        _replyTimer->deleteLater();
    }
    _pending = op;
    _lastOp = op;
    _error.reset();
    _replyTimer = new ClockTimer(this);
    _replyTimer->setSingleShot(true);
    _replyTimer->setInterval(kReplyMs);
    // The operation is captured by value, so the timeout acts for the command it was started for.
    connect(_replyTimer, &ClockTimer::timeout, this, [this, op] { replyTimedOut(op); });
    _replyTimer->start();
    redraw();
}

void WifiHotspotPage::replyTimedOut(WifiOp op) {
    // Ignores a timeout whose operation has already ended or been replaced by the other kind.
    if (_pending != op) return;
    appPrint(u"[WIFI] %1 %2s 没有回包 uid=%3"_s.arg(QLatin1String(opWord(op))).arg(kReplyMs / 1000).arg(_uid));
    _pending = WifiOp::none;
    // The draft goes but the form and _dirty stay, so typed values are not lost. A report arriving
    // after this is treated as unrequested and does not overwrite unsaved edits.
    _draft.reset();
    // trMark keeps the source text and redraw translates it, so the message follows a language
    // change.
    _error = trMark(u"设备没有响应，请确认设备在线"_s);
    _errorRetryable = true;
    redraw();
}

// Ends the wait early when the command could not be sent, rather than leaving the user to sit out
// the reply time. The detailed message goes to the log and the screen shows a general sentence.
void WifiHotspotPage::_sendFailed(WifiOp op, const QString &message) {
    if (_pending != op) return;
    if (_replyTimer) {
        _replyTimer->stop();
        _replyTimer->deleteLater();
        _replyTimer = nullptr;
    }
    appPrint(u"[WIFI] 命令没发出去 uid=%1: %2"_s.arg(_uid, message));
    _pending = WifiOp::none;
    _draft.reset();
    _error = trMark(u"网络未连接，命令没有发出去，请稍后重试"_s);
    _errorRetryable = true;
    redraw();
}

void WifiHotspotPage::_noSession(WifiOp op) {
    // Recorded although nothing was begun, because Retry chooses between saving and reading by
    // this value.
    _lastOp = op;
    _error = trMark(u"还没有连上设备，请稍后重试"_s);
    _errorRetryable = true;
    redraw();
}

// Handles a report according to what the page is waiting for. A save accepts only a matching
// report or a refusal, a read takes the first report that comes, and with nothing pending the form
// is refreshed only when it holds no unsaved edits.
void WifiHotspotPage::_onCfg(const AppWifiCfg &report) {
    auto stopTimer = [this] {
        if (!_replyTimer) return;
        _replyTimer->stop();
        _replyTimer->deleteLater();
        _replyTimer = nullptr;
    };
    if (_pending == WifiOp::set) {
        // The channel can also deliver reports that do not answer this save. If the draft is on
        // with the name "Home" and the report says "Cafe", the old settings may still be on their
        // way, so the wait goes on. With no draft to compare, the report counts as a match.
        const bool matches = !_draft || (report.en == _draft->en && report.ssid == _draft->ssid &&
                                         report.psk == _draft->psk);
        // A refusal ends the wait whatever values it carries, since the device need not repeat the
        // rejected ones.
        if (!report.ok || matches) {
            stopTimer();
            _pending = WifiOp::none;
            _draft.reset();
            _lastCfg = report;
            if (report.ok) {
                _fill(report);
                appPrint(u"[WIFI] 保存成功 uid=%1"_s.arg(_uid));
                // A missing policy does not compare equal to 0, so only a reported 0 gives the
                // message about the administrator.
                _notice->showMessage(
                    FieldText{report.pol == 0 ? trMark(u"已保存，管理员开通热点后生效"_s) : trMark(u"已保存到设备"_s)});
            } else {
                _error = report.why.isEmpty() ? ::tr(u"设备没有接受这次设置"_s)
                                              : trf(u"设备没有接受这次设置：{0}"_s, {verbatim(report.why)});
                // Hides Retry. The form is not refilled after a refusal, so the user can correct
                // the typed values and save again.
                _errorRetryable = false;
                appPrint(u"[WIFI] 保存被拒 why=%1 uid=%2"_s.arg(report.why, _uid));
            }
        } else {
            // Kept for the policy and firmware information that redraw reads. The form and the
            // running timer are left alone, so stray reports cannot extend the deadline.
            _lastCfg = report;
            appPrint(u"[WIFI] 回包和本次保存的不一致,继续等 uid=%1"_s.arg(_uid));
        }
    } else if (_pending == WifiOp::get) {
        stopTimer();
        _lastCfg = report;
        _pending = WifiOp::none;
        // A requested read replaces the whole form, unsaved edits included. Nothing can be typed
        // meanwhile, because editable() is false while a command is pending.
        _fill(report);
        _error.reset();
    } else {
        _lastCfg = report;
        // Edits win over an unrequested report. Once the form is clean again, the next such report
        // fills it and clears an old error.
        if (!(_loaded && _dirty)) {
            _fill(report);
            _error.reset();
        }
    }
    redraw();
}

// Makes the report the form's new baseline. The field errors are reset by hand because the text
// handlers return early while _filling is set, and the switch follows _enabled at the caller's
// redraw.
void WifiHotspotPage::_fill(const AppWifiCfg &report) {
    _loaded = true;
    _dirty = false;
    _enabled = report.en;
    _filling = true;
    _ssid->edit()->setText(report.ssid);
    _psk->edit()->setText(report.psk);
    _filling = false;
    _ssidError.reset();
    _pskError.reset();
}

// Can run at any time, from the timer as well as in the middle of typing. It must not set the text
// of the two fields: that would move the cursor and, through textChanged, mark the form dirty and
// call redraw again.
void WifiHotspotPage::redraw() {
    const std::optional<DeviceItem> d = device();
    const QString uid = normalizedDeviceUid(_uid);
    const bool known = DeviceStorageApi::wifiStatusKnown(uid);
    const std::optional<AppWifiStatus> status = DeviceStorageApi::lastWifiStatus(uid);
    const bool built = _lastCfg ? _lastCfg->built : true;
    // The live status wins over the last configuration report. A status policy of 1 with a
    // reported 0 hides the banner; with no policy in the status, the reported 0 shows it.
    const std::optional<qint64> policy = status && status->pol ? status->pol : _lastCfg ? _lastCfg->pol : std::nullopt;
    const bool canEdit = editable();

    _refresh->setEnabled(_pending == WifiOp::none);
    _refresh->setToolTip(::tr(u"重新读取"_s));
    const QString wifiPolicy = d ? d->wifiPolicy : QString();
    _bannerAp->setVisible(wifiPolicy == u"ap");
    _bannerAp->setText(::tr(u"当前为「仅热点」：手机可以连接，但不能通过它上网"_s));
    _bannerShare->setVisible(wifiPolicy == u"share");
    _bannerShare->setText(::tr(u"手机连接后可共享设备的 4G 上网，会消耗设备流量"_s));
    // An unknown policy is an empty optional, which is not equal to 0, so the banner stays hidden
    // until a 0 is really reported.
    _bannerPolicy->setVisible(policy == 0);
    _bannerPolicy->setText(::tr(u"管理员尚未开通热点，设置会在开通后生效"_s));

    _statusCaption->setText(::tr(u"热点状态"_s));
    _statusTitleLabel->setText(_statusText(d, known, status, _lastCfg));
    _statusDetailLabel->setText(WifiHotspotRules::_statusDetail(d, _uid, known, status));
    // Failure is tested first, so it decides the colour even if the hotspot would also count as
    // up. The dot is the same in all three cases and only its colour differs.
    if (hotspotFailed(d, known, status)) {
        _statusIcon->setText(u"●"_s);
        _statusIcon->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::danger())));
    } else if (hotspotUp(d, known, status)) {
        _statusIcon->setText(u"●"_s);
        _statusIcon->setStyleSheet(u"color: #2E9D4E;"_s);
    } else {
        _statusIcon->setText(u"●"_s);
        _statusIcon->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textMuted())));
    }

    _errorBanner->setVisible(_error.has_value());
    _errorText->setText(_error ? ::tr(*_error) : QString());
    // Takes effect only inside a visible error banner, so a flag left over from an earlier error
    // shows nothing by itself.
    _retry->setVisible(_errorRetryable);
    _retry->setText(::tr(u"重试"_s));
    _retry->setEnabled(_pending == WifiOp::none);

    _formCaption->setText(::tr(u"热点设置"_s));
    _progress->setVisible(_pending != WifiOp::none);
    QString note;
    // Missing firmware support takes precedence over the loading notes, since reading again would
    // not open the form. With support present and settings loaded, the note is empty and hidden.
    if (!built) note = ::tr(u"设备固件没有热点功能，请先升级固件"_s);
    else if (!_loaded)
        note = _pending == WifiOp::get ? ::tr(u"正在读取设备上的热点设置…"_s) : ::tr(u"读到设备当前的设置后才能修改"_s);
    _note->setText(note);
    _note->setVisible(!note.isEmpty());
    _switchLabel->setText(::tr(u"开启热点"_s));
    _switch->setAccessibleName(_switchLabel->text());
    _switch->setChecked(_enabled);
    _switch->setEnabled(canEdit);
    _ssid->setHelpText(FieldText{trMark(u"最多 32 个字节，一个汉字算 3 个"_s)});
    _ssid->setErrorText(_ssidError ? std::optional<FieldText>(FieldText{*_ssidError}) : std::nullopt);
    _ssid->setReadOnly(!canEdit);
    _ssid->setEnabled(canEdit);
    // Counts UTF-8 bytes and not characters: two Chinese characters and two Latin letters are 3 +
    // 3 + 1 + 1 = 8 bytes. The field accepts a longer name, and the counter turns red to show it.
    const qsizetype bytes = _ssid->edit()->text().toUtf8().size();
    _ssidCounter->setText(u"%1/%2"_s.arg(bytes).arg(kSsidMaxBytes));
    _ssidCounter->setStyleSheet(u"color: %1;"_s.arg(
        AppTheme::css(bytes > kSsidMaxBytes ? AppTheme::danger() : AppTheme::textSecondary())));
    _psk->setHelpText(FieldText{trMark(u"8~63 位英文字母、数字或符号"_s)});
    _psk->setErrorText(_pskError ? std::optional<FieldText>(FieldText{*_pskError}) : std::nullopt);
    _psk->setEnabled(canEdit);
    // Only the display changes: text() returns the real password in both modes, so saving does not
    // depend on the eye button.
    _psk->edit()->setEchoMode(_showPsk ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setOpen(_showPsk);
    _eye->setToolTip(_showPsk ? ::tr(u"隐藏密码"_s) : ::tr(u"显示密码"_s));
    // The label changes only during a save, while canEdit disables the button during a read as
    // well, which prevents overlapping commands.
    _saveButton->setText(_pending == WifiOp::set ? ::tr(u"保存中…"_s) : ::tr(u"保存"_s));
    _saveButton->setFont(AppTheme::font(16, QFont::DemiBold));
    _saveButton->setEnabled(canEdit);
    _footer->setText(::tr(u"修改名称或密码后，已连接的手机需要用新的名称和密码重新连接。"_s));
}
