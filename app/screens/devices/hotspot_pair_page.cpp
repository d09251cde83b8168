/*
 * Lets the user pair with a device over its hotspot by entering its number and password, and lists
 * the devices already paired. Input handlers start static coroutines that hold the page by
 * QPointer and test it after their waits. _init() loads the known devices and looks quietly for a
 * hotspot; _pair() checks the form, confirms which device answers, pairs, remembers it and opens
 * its home. The shared state is _busy, _detected, _showPwd and the status message: rebuild() draws
 * the page from it, while rebuildDevices() makes the cards anew from LocalDeviceLink.
 */
#include "screens/devices/hotspot_pair_page.h"

#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_storage_api.h"
#include "models/device_member.h"
#include "screens/devices/device_password_dialogs.h"
#include "screens/devices/local_device_home_page.h"
#include "screens/recordings/recordings_icons.h"
#include "screens/widgets/answer_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// One remembered device: a tap opens it, a long press (or the context
// menu's click) offers to forget it.
class PairedDeviceCard : public QFrame {
public:
    static constexpr int kLongPressMs = 500;

    PairedDeviceCard(QString uid, std::function<void()> tapped, std::function<void()> held, QWidget *parent)
        : QFrame(parent), _uid(std::move(uid)), _tapped(std::move(tapped)), _held(std::move(held)) {
        setObjectName(u"pairedDevice"_s);
        setProperty("uid", _uid);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(u"QFrame#pairedDevice { background: white; border-radius: 12px; }"_s);
        _hold.setSingleShot(true);
        _hold.setInterval(kLongPressMs);
        // _fired marks the press as used up, so that the release which follows is not taken for a
        // tap as well.
        QObject::connect(&_hold, &QTimer::timeout, this, [this] {
            _fired = true;
            if (isEnabled() && _held) _held();
        });
    }
    // Entry for a long press that does not come from the timer. Like tap(), it does nothing on a
    // disabled card or without a callback.
    void longPress() {
        if (isEnabled() && _held) _held();
    }
    void tap() {
        if (isEnabled() && _tapped) _tapped();
    }

protected:
    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton) {
            // Cleared on each left press, so that an earlier long press does not swallow the next
            // tap.
            _fired = false;
            _hold.start();
        }
        QFrame::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        // A timer still running means the press was shorter than kLongPressMs. Released after 200
        // ms inside the card it is a tap; after 700 ms the timer has already fired and nothing
        // more happens. A release outside the card stops the timer without a tap, which lets the
        // user slide off to cancel.
        if (event->button() == Qt::LeftButton && _hold.isActive()) {
            _hold.stop();
            if (!_fired && rect().contains(event->position().toPoint())) tap();
        }
        QFrame::mouseReleaseEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent *) override { longPress(); }

private:
    QString _uid;
    std::function<void()> _tapped;
    std::function<void()> _held;
    QTimer _hold;
    bool _fired = false;
};

// Confirmation before a pairing is forgotten. The two buttons end in reject() and accept(), so
// _askForget() can decide by the dialog's result code alone.
class ForgetDeviceDialog : public AnswerDialog {
public:
    explicit ForgetDeviceDialog(QWidget *parent) : AnswerDialog(u"forgetDeviceDialog"_s, 360, parent) {
        connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
        connect(_default, &QPushButton::clicked, this, &QDialog::accept);
        // Called here because a virtual call made in the base constructor would not reach this
        // class's override.
        retranslate();
    }

protected:
    void retranslate() override {
        setTexts(::tr(u"忘记这台设备？"_s), ::tr(u"本机的配对码会删掉,下次要重新输设备密码配对。"_s), ::tr(u"取消"_s),
                 ::tr(u"忘记"_s));
    }
};

// Plain text matters here: the label shows what a device reported, and QLabel's automatic format
// could otherwise read it as markup.
QLabel *smallLine(const QString &name, const QColor &colour, QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    styleNoteText(l, colour, AppTheme::kTextSmall);
    return l;
}

}  // namespace

namespace {
// A function-local static, built on first use and returned by reference so that the setter can
// assign to it. It is shared by all pages of the process and stays set until replaced; assigning
// an empty factory brings the normal home page back.
HotspotPairPage::HomeFactory &homeFactory() {
    static HotspotPairPage::HomeFactory factory;
    return factory;
}
}  // namespace

void HotspotPairPage::setHomeFactoryForTests(HomeFactory factory) { homeFactory() = std::move(factory); }

// The default page is created without a parent; the callers hand the result to the Navigator.
QWidget *HotspotPairPage::makeHome(const QString &uid, const QString &vehicle) {
    if (homeFactory()) return homeFactory()(uid, vehicle);
    return new LocalDeviceHomePage(uid, vehicle);
}

// Removes white space inside the text too, not just at the ends, so a number pasted in groups
// works: "0a1b 2c3d" becomes "0A1B2C3D".
QString HotspotPairPage::_normalizeUid(const QString &text) {
    static const QRegularExpression space(u"\\s+"_s);
    return QString(text).remove(space).toUpper();
}

// Wants exactly 32 upper-case hexadecimal digits. Lower case fails, so typed text has to go
// through _normalizeUid() first.
bool HotspotPairPage::_isValidDeviceNumber(const QString &text) {
    static const QRegularExpression re(u"^[0-9A-F]{32}$"_s);
    return re.match(text).hasMatch();
}

// A valid number ending in 89ABCDEF gives "VYR_89ABCDEF". While the number is incomplete, say 31
// digits, the masked name is shown instead of a wrong tail.
QString HotspotPairPage::ssidFor(const QString &uidNorm) {
    return _isValidDeviceNumber(uidNorm) ? u"VYR_"_s + uidNorm.right(8) : u"VYR_********"_s;
}

// The factory password is the same 8-character tail as in the hotspot's name. An empty result
// means the number is not valid yet, and rebuild() then shows a hint in its place.
QString HotspotPairPage::wifiPasswordFor(const QString &uidNorm) {
    return _isValidDeviceNumber(uidNorm) ? uidNorm.right(8) : QString();
}

// Returns the untranslated source text, which the caller passes through tr(). Case and outer
// spaces don't matter, so " Tesla " matches the first entry; an empty or unlisted value falls
// through to the last line.
QString HotspotPairPage::vehicleNameSource(const QString &vehicle) {
    const QString v = vehicle.trimmed().toLower();
    if (v == u"tesla") return u"特斯拉"_s;
    if (v == u"leap") return u"零跑"_s;
    if (v == u"li") return u"理想"_s;
    return u"未知车型"_s;
}

// Read from the field on each call, with no cached copy, so the validity test, hotspot name and
// password follow the current text.
QString HotspotPairPage::_uidNorm() const { return _normalizeUid(_uidField->edit()->text()); }

bool HotspotPairPage::_uidValid() const { return _isValidDeviceNumber(_uidNorm()); }

// Builds the widgets first, then connects them, draws the initial state and only then starts
// _init(). The page is thus complete while the device list is still loading.
HotspotPairPage::HotspotPairPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"HotspotPairPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, u"热点直连"_s, true, AppTheme::background());
    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    col->setSpacing(AppTheme::kSpaceM);

    // Stays empty until rebuildDevices() fills it, which also hides the box when there is nothing
    // to show.
    _devicesBox = new QWidget(column);
    _devicesBox->setObjectName(u"pairedDevices"_s);
    _devicesLayout = new QVBoxLayout(_devicesBox);
    _devicesLayout->setContentsMargins(0, 0, 0, 0);
    _devicesLayout->setSpacing(AppTheme::kSpaceS);
    col->addWidget(_devicesBox);

    auto *heading = new TranslatedLabel(u"添加设备"_s, {}, column);
    heading->setFont(AppTheme::font(AppTheme::kTextBody + 1, QFont::DemiBold));
    col->addWidget(heading);
    auto *steps = new TranslatedLabel(
        u"① 扫设备标签上的二维码,或输入 32 位设备号;② 手机连上设备的 WiFi 热点;③ 输入设备密码配对。全程不需要登录,设备也不需要插 SIM 卡。"_s,
        {}, column);
    steps->setWordWrap(true);
    styleNoteText(steps, AppTheme::textSecondary(), AppTheme::kTextSmall);
    col->addWidget(steps);

    _uidField = new LabeledTextField(FieldText{u"设备号"_s}, FieldBorder::underline, column);
    _uidField->setObjectName(u"uidField"_s);
    _uidField->setPlaceholder(FieldText{u"32 位设备号"_s});
    _uidField->edit()->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
    _scanButton = qrScanButton();
    _scanButton->setObjectName(u"scanButton"_s);
    _scanButton->setToolTip(::tr(u"扫码"_s));
    _uidField->setTrailingButton(_scanButton);
    col->addWidget(_uidField);

    auto *card = new QFrame(column);
    card->setObjectName(u"hotspotCard"_s);
    card->setStyleSheet(u"QFrame#hotspotCard { background: white; border-radius: 12px; }"_s);
    auto *cl = new QVBoxLayout(card);
    cl->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    auto *cardHead = new QHBoxLayout;
    auto *icon = new QLabel(card);
    icon->setPixmap(signInIcon(SignInIcon::hotspot, AppTheme::accent(), 20).pixmap(20, 20));
    cardHead->addWidget(icon);
    auto *cardTitle = new TranslatedLabel(u"设备热点"_s, {}, card);
    cardTitle->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    cardHead->addWidget(cardTitle, 1);
    _detectButton = new QPushButton(card);
    _detectButton->setObjectName(u"detectButton"_s);
    _detectButton->setFlat(true);
    _detectButton->setCursor(Qt::PointingHandCursor);
    cardHead->addWidget(_detectButton);
    cl->addLayout(cardHead);
    // The lines below show the device number as typed or read and what the
    // device answers: text from outside, shown as it is.
    _ssidLine = new QLabel(card);
    _ssidLine->setObjectName(u"ssidLine"_s);
    _ssidLine->setTextFormat(Qt::PlainText);
    _ssidLine->setWordWrap(true);
    cl->addWidget(_ssidLine);
    _wifiPwLine = new QLabel(card);
    _wifiPwLine->setObjectName(u"wifiPwLine"_s);
    _wifiPwLine->setTextFormat(Qt::PlainText);
    _wifiPwLine->setWordWrap(true);
    cl->addWidget(_wifiPwLine);
    auto *wifiNote = new TranslatedLabel(
        u"请在手机的系统 WiFi 设置里连接它(没有互联网是正常的,别让手机切回别的网络)。"_s, {}, card);
    wifiNote->setWordWrap(true);
    styleNoteText(wifiNote, AppTheme::textSecondary(), AppTheme::kTextSmall);
    cl->addWidget(wifiNote);
    _detectedLine = smallLine(u"detectedLine"_s, QColor(0x1B, 0x7F, 0x3B), card);
    cl->addWidget(_detectedLine);
    col->addWidget(card);

    _pwdField = new LabeledTextField(FieldText{u"设备密码"_s}, FieldBorder::underline, column);
    _pwdField->setObjectName(u"passwordField"_s);
    _pwdField->setPlaceholder(FieldText{u"初始密码为设备号后 6 位"_s});
    _pwdField->edit()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    _eye = new PasswordEyeButton(_pwdField);
    _eye->setObjectName(u"passwordEye"_s);
    _pwdField->setTrailingButton(_eye);
    col->addWidget(_pwdField);

    _pairButton = new QPushButton(column);
    _pairButton->setObjectName(u"pairButton"_s);
    _pairButton->setMinimumHeight(AppTheme::kButtonHeight);
    _pairButton->setCursor(Qt::PointingHandCursor);
    // Half the button height as corner radius gives round ends as long as the button keeps its
    // minimum height.
    _pairButton->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: %2px; }"
                               "QPushButton:disabled { background: %3; }"_s.arg(AppTheme::css(AppTheme::accent()))
                                   .arg(AppTheme::kButtonHeight / 2)
                                   .arg(AppTheme::css(AppTheme::accentDisabled())));
    col->addWidget(_pairButton);
    _statusLine = new QLabel(column);
    _statusLine->setObjectName(u"statusLine"_s);
    _statusLine->setTextFormat(Qt::PlainText);
    _statusLine->setWordWrap(true);
    _statusLine->setFont(AppTheme::font(AppTheme::kTextSmall + 1));
    col->addWidget(_statusLine);
    col->addStretch(1);
    scroll->setWidget(column);

    // The handlers pass this guarded pointer on to the coroutines, which may outlive the page.
    QPointer<HotspotPairPage> self(this);
    // The hotspot name and factory password are derived from the number, so both lines are redrawn
    // on each edit.
    connect(_uidField->edit(), &QLineEdit::textChanged, this, [this] { rebuild(); });
    connect(_eye, &QToolButton::clicked, this, [this] {
        _showPwd = !_showPwd;
        rebuild();
    });
    connect(_scanButton, &QToolButton::clicked, this, [self] {
        // _busy is set only while _pair() works, so this test keeps a new scan from starting
        // during a pairing.
        if (self && !self->_busy) startDetached(_scan(self));
    });
    connect(_detectButton, &QPushButton::clicked, this, [self] {
        if (self && !self->_busy) startDetached(_detect(self, false));
    });
    connect(_pairButton, &QPushButton::clicked, this, [self] {
        if (self && !self->_busy) startDetached(_pair(self));
    });
    // Enter in the password field does the same as the button. It doesn't pass through the button,
    // so a disabled button alone would not stop it and _busy is tested here too.
    connect(_pwdField->edit(), &QLineEdit::returnPressed, this, [self] {
        if (self && !self->_busy) startDetached(_pair(self));
    });
    // The cards translate their subtitle only when they are made, so a language change has to make
    // them again; rebuild() covers the fixed widgets.
    new LanguageHook(this, [this] {
        rebuildDevices();
        rebuild();
    });
    rebuild();
    startDetached(_init(self));
}

QList<QWidget *> HotspotPairPage::deviceCards() const { return _cards; }

void HotspotPairPage::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // _uidField is null until the constructor creates it, and rebuild() can't run before that.
    if (event->type() != QEvent::LanguageChange || !_uidField) return;
    rebuildDevices();
    rebuild();
}

// Throws away the whole list and builds it again, so call it after anything that changes the
// remembered devices or their tokens. It needs LocalDeviceLink::load() to have finished to show
// the stored ones.
void HotspotPairPage::rebuildDevices() {
    // Deferred deletion keeps a card valid if one of its own handlers is still on the call stack.
    for (QWidget *w : std::as_const(_cards)) w->deleteLater();
    _cards.clear();
    // takeAt() hands over the layout item, which must be deleted here, but the item doesn't own
    // its widget. The heading and the divider are not in _cards and are released only by this
    // loop; a second deleteLater() on a card does no harm.
    while (QLayoutItem *item = _devicesLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    // A remembered device without a token is left out, so the cards stand only for devices that
    // still have their pairing.
    QList<LocalDeviceEntry> shown;
    for (const LocalDeviceEntry &e : LocalDeviceLink::localDevices())
        if (LocalDeviceLink::hasToken(e.uid)) shown << e;
    _devicesBox->setVisible(!shown.isEmpty());
    if (shown.isEmpty()) return;
    auto *heading = new TranslatedLabel(u"已配对的设备"_s, {}, _devicesBox);
    heading->setFont(AppTheme::font(AppTheme::kTextBody + 1, QFont::DemiBold));
    _devicesLayout->addWidget(heading);
    QPointer<HotspotPairPage> self(this);
    for (const LocalDeviceEntry &e : std::as_const(shown)) {
        // Copied because the callbacks below outlive both this loop and the local list.
        const QString uid = e.uid;
        const QString vehicle = e.vehicle;
        auto *card = new PairedDeviceCard(
            uid,
            [self, uid, vehicle] {
                // Opens the home on top of this page, so going back returns here, unlike after a
                // fresh pairing, where the home takes this page's place.
                if (self) Navigator::pushFrom(self, makeHome(uid, vehicle));
            },
            [self, uid] {
                if (self) startDetached(_askForget(self, uid));
            },
            _devicesBox);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceS);
        auto *car = new QLabel(card);
        car->setPixmap(recordingsIcon(RecIcon::movie, AppTheme::accent(), 24));
        row->addWidget(car);
        auto *texts = new QVBoxLayout;
        auto *title = new QLabel(u"VYR_"_s + uid.right(8), card);
        title->setObjectName(u"deviceTitle"_s);
        title->setTextFormat(Qt::PlainText);
        title->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
        auto *sub = new QLabel(::tr(vehicleNameSource(e.vehicle)) + u" · "_s + uid, card);
        sub->setObjectName(u"deviceSubtitle"_s);
        sub->setTextFormat(Qt::PlainText);
        styleNoteText(sub, AppTheme::textSecondary(), AppTheme::kTextSmall - 1);
        texts->addWidget(title);
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        auto *arrow = new QLabel(u"›"_s, card);
        arrow->setFont(AppTheme::font(20));
        row->addWidget(arrow);
        // _pair() calls this function while still busy, so new cards may have to start disabled;
        // the later rebuild() enables them.
        card->setEnabled(!_busy);
        _devicesLayout->addWidget(card);
        _cards << card;
    }
    auto *divider = new QFrame(_devicesBox);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(u"color: #E0E0E0;"_s);
    _devicesLayout->addWidget(divider);
}

// Brings the widgets in line with the current state and can be called at any time once they exist.
// It must not write to the number field: it runs from that field's textChanged, so a write would
// re-enter it and disturb the typing.
void HotspotPairPage::rebuild() {
    _uidField->setEnabled(!_busy);
    _scanButton->setEnabled(!_busy);
    _detectButton->setEnabled(!_busy);
    _detectButton->setText(::tr(u"检测"_s));
    _ssidLine->setText(trf(u"名称 {0}"_s, {verbatim(_ssid())}));
    const QString pw = _wifiPw();
    // Without a valid number there is no password to show, and the hint tells where to find it:
    // the last 8 characters of the device number.
    _wifiPwLine->setText(trf(u"出厂密码 {0}(改过就用改后的)"_s, {pw.isEmpty() ? QVariant(u"设备号后 8 位"_s) : verbatim(pw)}));
    _detectedLine->setVisible(_detected.has_value());
    if (_detected) _detectedLine->setText(trf(u"已连上:{0}"_s, {verbatim(_detected->uid)}));
    _pwdField->setInputEnabled(!_busy);
    _pwdField->edit()->setEchoMode(_showPwd ? QLineEdit::Normal : QLineEdit::Password);
    _eye->setOpen(_showPwd);
    _eye->setToolTip(::tr(_showPwd ? u"隐藏密码"_s : u"显示密码"_s));
    _pairButton->setEnabled(!_busy);
    // No emoji: the fonts in use have no glyph for them.
    _pairButton->setText(_busy ? u"… "_s + ::tr(u"连接并配对"_s) : ::tr(u"连接并配对"_s));
    // The message is kept as a function and evaluated on each redraw, so it appears in the new
    // language after a switch. Without a function the status is empty and its line is hidden.
    _status = _statusText ? _statusText() : QString();
    _statusLine->setVisible(!_status.isEmpty());
    _statusLine->setText(_status);
    _statusLine->setStyleSheet(_statusError ? u"color: #C62828;"_s
                                            : u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    for (QWidget *card : std::as_const(_cards)) card->setEnabled(!_busy);
}

// Replaces the status message and redraws at once. The function is kept and called again later,
// possibly after the calling coroutine has ended, so it must capture what it needs by value.
void HotspotPairPage::_say(std::function<QString()> message, bool error) {
    _statusText = std::move(message);
    _statusError = error;
    rebuild();
}

// A changed text fires textChanged, which runs rebuild(); callers need no redraw of their own.
void HotspotPairPage::_setUid(const QString &uid) { _uidField->edit()->setText(uid); }

// Loading has to finish first because rebuildDevices() reads the loaded list. The search is quiet,
// since having no hotspot is normal when the page opens, and initDone() is sent after it whether
// or not a device was found.
QCoro::Task<> HotspotPairPage::_init(QPointer<HotspotPairPage> self) {
    co_await LocalDeviceLink::load();
    if (!self) co_return;
    self->rebuildDevices();
    self->rebuild();
    co_await _detect(self, true);
    if (!self) co_return;
    self->_initialised = true;
    emit self->initDone();
}

// Looks for a device on the hotspot and takes over its number. quiet holds back only the failure
// message; a device that is found is reported in either case.
QCoro::Task<> HotspotPairPage::_detect(QPointer<HotspotPairPage> self, bool quiet) {
    const std::optional<LocalDeviceInfo> info = co_await LocalDeviceLink::fetchInfo();
    if (!self) co_return;
    if (info) {
        self->_detected = info;
        // Compares the normalised text, so a field that already holds the same number in lower
        // case or with spaces is left as typed.
        if (self->_uidNorm() != info->uid) self->_setUid(info->uid);
        const LocalDeviceInfo shown = *info;
        self->_say([shown] {
            return trf(u"已连上设备热点:{0}(车型 {1},固件 {2})"_s,
                       {verbatim(shown.uid), displayName(parseVehicleModel(shown.vehicle)), verbatim(shown.ver)});
        });
        co_return;
    }
    if (!quiet) self->_say([] { return ::tr(u"没检测到设备热点:请先在系统 WiFi 里连接设备的热点再试"_s); }, true);
}

QCoro::Task<> HotspotPairPage::_scan(QPointer<HotspotPairPage> self) {
    const QrScannerOpener open = qrScannerOpener();
    if (!open) {
        // The scanner is not there yet: the button says so.
        self->_say([] { return ::tr(u"扫码功能即将上线，请先手动输入设备号"_s); });
        co_return;
    }
    // The scanner receives the same normalisation that typed numbers go through.
    const std::function<QString(const QString &)> normalise = &HotspotPairPage::_normalizeUid;
    QCoro::Task<std::optional<QString>> scanning = open(self.data(), normalise);
    const std::optional<QString> uid = co_await std::move(scanning);
    // No value means nothing was scanned, and the number already in the field stays.
    if (self && uid) self->_setUid(*uid);
}

// Expects a live page, as self is used before the first wait; the handlers check that. Both form
// checks run before _busy is set, so their early returns have nothing to undo and send no
// pairFinished().
QCoro::Task<> HotspotPairPage::_pair(QPointer<HotspotPairPage> self) {
    if (!self->_uidValid()) {
        self->_say([] { return ::tr(u"设备号应为 32 位十六进制(标签上的二维码)"_s); }, true);
        co_return;
    }
    if (self->_pwdField->edit()->text().trimmed().isEmpty()) {
        self->_say([] { return ::tr(u"请输入设备密码(初始密码为设备号后 6 位)"_s); }, true);
        co_return;
    }
    // Taken before the first wait, so the whole run works with the values present at the press.
    // The lower-case form of a number is already gone here, which the comparison with the device's
    // answer relies on.
    const QString uid = self->_uidNorm();
    const QString ssid = self->_ssid();
    const QString wifiPw = self->_wifiPw();
    const QString password = self->_pwdField->edit()->text();
    // Set before _say(), whose redraw then disables the inputs along with showing the message.
    self->_busy = true;
    self->_say([] { return ::tr(u"正在确认热点上的设备…"_s); });
    try {
        const std::optional<LocalDeviceInfo> info = co_await LocalDeviceLink::fetchInfo();
        if (!self) co_return;
        if (!info) {
            LocalDeviceLink::logPairFailure(uid, u"info"_s, u"本机不在设备热点上"_s);
            self->_say(
                [ssid, wifiPw] {
                    return trf(u"手机还没连上设备热点。请在系统 WiFi 里连接 {0}(出厂密码 {1},改过就用改后的),再回来点配对"_s,
                               {verbatim(ssid), verbatim(wifiPw)});
                },
                true);
        } else if (info->uid != uid) {
            // Ends the attempt before pair() is called, so the password entered for one device is
            // not used with another.
            LocalDeviceLink::logPairFailure(uid, u"info"_s, u"热点上是另一台设备 "_s + info->uid);
            const QString other = info->uid;
            self->_say([other] { return trf(u"热点上的设备是 {0},不是你填的这台"_s, {verbatim(other)}); }, true);
        } else {
            self->_say([] { return ::tr(u"正在配对…"_s); });
            const QString account = LocalDeviceLink::_accountForPairing();
            const qint64 sid = DeviceStorageApi::_appSessionId();
            const LocalPairResult result = co_await LocalDeviceLink::pair(uid, password, sid, account);
            if (!self) co_return;
            if (result.ok) {
                // Has to finish before rebuildDevices(), which reads the remembered list to show
                // the new card.
                co_await LocalDeviceLink::rememberLocalDevice(uid, info->vehicle);
                if (!self) co_return;
                self->rebuildDevices();
                self->_say([] { return ::tr(u"配对成功"_s); });
                // The device still has its initial password. The page stays busy during the offer,
                // and the move to the home waits until it is over.
                if (result.pwdef) {
                    co_await offerNewDevicePassword(self.data(), uid);
                    if (!self) co_return;
                }
                // The device's home takes this screen's place.
                self->_busy = false;
                self->rebuild();
                emit self->pairFinished();
                QWidget *home = makeHome(uid, info->vehicle);
                Navigator *navigator = Navigator::of(self);
                // replace() fits only while this page is on top. If another screen has come above
                // it, the home is pushed over that one and this page is taken out separately.
                if (navigator && navigator->top() == self) {
                    navigator->replace(home);
                } else {
                    Navigator::pushFrom(self, home);
                    Navigator::removeFrom(self);
                }
                co_return;
            } else {
                // The text is copied out of the result because the message outlives this
                // coroutine, and it is translated anew on each redraw.
                const QString failure = result.message;
                self->_say([failure] { return ::tr(failure); }, true);
            }
        }
    } catch (...) {
        // Without this reset an exception would leave the inputs disabled for good. It is thrown
        // on afterwards, so the failure still reaches the code that started the task.
        if (self) {
            self->_busy = false;
            self->rebuild();
        }
        throw;
    }
    // Common ending for a missing hotspot, a different device or a refused pairing: the inputs
    // come back and the message stays. Success has already returned above.
    if (!self) co_return;
    self->_busy = false;
    self->rebuild();
    emit self->pairFinished();
}

// Asks first and forgets the pairing only on acceptance; the page may be gone by the time the
// answer comes.
QCoro::Task<> HotspotPairPage::_askForget(QPointer<HotspotPairPage> self, QString uid) {
    auto *dialog = new ForgetDeviceDialog(self.data());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ForgetDeviceDialog> alive(dialog);
    dialog->open();
    // The answer arrives as the signal's argument. The dialog deletes itself on closing, so it
    // must not be asked for its result after this wait.
    const int answer = co_await qCoro(dialog, &QDialog::finished);
    if (!self || answer != QDialog::Accepted) co_return;
    co_await self->forget(uid);
}

QCoro::Task<> HotspotPairPage::forget(QString uid) {
    // Made before the wait, since this is a member coroutine and the page may be destroyed
    // meanwhile. After the wait only self may be used; uid is a by-value parameter and lives as
    // long as the coroutine.
    QPointer<HotspotPairPage> self(this);
    co_await LocalDeviceLink::forgetLocalDevice(uid);
    if (!self) co_return;
    // The device is dropped from storage by now, so its card disappears with this call.
    self->rebuildDevices();
    self->rebuild();
}
