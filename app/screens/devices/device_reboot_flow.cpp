/*
 * Restarts a device through the cloud: asks for confirmation, sends the request, then polls its
 * status until the restart is done, fails or takes too long. showDeviceRebootFlow() awaits the
 * confirmation dialog and then the progress dialog, whose result becomes its own. In the progress
 * dialog start() sends the request, requestAnswered() starts the poll timer, tick() queries the
 * status and statusAnswered() turns the answer into a phase. enter() switches the phase and
 * updates marks and texts from it. _closed and the QPointers keep late answers from acting on a
 * dialog that was closed or destroyed.
 */
#include "screens/devices/device_reboot_flow.h"

#include "cloud/device_reboot_api.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/devices/device_card.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// The spinner and both marks share this side, so the text next to them stays put when one replaces
// another.
constexpr int kMarkSide = 22;
const QColor kDoneGreen(0x22, 0xB3, 0x5E);

// A filled circle with a white check mark (done) or exclamation mark
// (failed).
class RebootMark : public QWidget {
public:
    RebootMark(bool done, QWidget *parent) : QWidget(parent), _done(done) {
        setObjectName(done ? u"rebootDoneMark"_s : u"rebootFailedMark"_s);
        setFixedSize(kMarkSide, kMarkSide);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Everything is a fraction of the side: at 22 the pen is about 2.4 wide, and the
        // exclamation mark runs from y 5.7 to 12.8 with its dot at 16.3. The round cap makes the
        // single point a round dot.
        const qreal s = width();
        p.setPen(Qt::NoPen);
        p.setBrush(_done ? kDoneGreen : AppTheme::accent());
        p.drawEllipse(QRectF(0, 0, s, s));
        QPen pen(Qt::white, s / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        if (_done) {
            QPainterPath tick;
            tick.moveTo(s * 0.28, s * 0.52);
            tick.lineTo(s * 0.44, s * 0.68);
            tick.lineTo(s * 0.73, s * 0.36);
            p.drawPath(tick);
        } else {
            p.drawLine(QPointF(s / 2, s * 0.26), QPointF(s / 2, s * 0.58));
            p.drawPoint(QPointF(s / 2, s * 0.74));
        }
    }

private:
    bool _done;
};

}  // namespace

// ---- the confirmation -------------------------------------------------------------

RebootConfirmDialog::RebootConfirmDialog(QWidget *parent)
    : AnswerDialog(u"RebootConfirmDialog"_s, kWidth, parent) {
    _plain->setObjectName(u"cancel"_s);
    _default->setObjectName(u"reboot"_s);
    // A restart cuts the car's recording: Enter must not start one.
    _default->setDefault(false);
    _default->setAutoDefault(false);
    _plain->setDefault(true);
    connect(_plain, &QPushButton::clicked, this, &QDialog::reject);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    retranslate();
}

void RebootConfirmDialog::retranslate() {
    setTexts(::tr(u"重启设备"_s),
             ::tr(u"设备会先安全断开和车机的连接再重启，大约 1–3 分钟恢复。重启期间行车录像会中断，正在看的直播、下载也会断开。"_s),
             ::tr(u"取消"_s), ::tr(u"重启"_s));
}

// ---- the progress -----------------------------------------------------------------

RebootProgressDialog::RebootProgressDialog(QString uid, QWidget *parent) : QDialog(parent), _uid(std::move(uid)) {
    setObjectName(u"RebootProgressDialog"_s);
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    AppTheme::fillBackground(this, AppTheme::surface());

    _title = new QLabel(this);
    _title->setObjectName(u"dialogTitle"_s);
    _title->setWordWrap(true);
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));

    _spinner = new BusySpinner(kMarkSide, AppTheme::accent(), this);
    _spinner->setObjectName(u"rebootSpinner"_s);
    _doneMark = new RebootMark(true, this);
    _failedMark = new RebootMark(false, this);
    _text = new QLabel(this);
    _text->setObjectName(u"rebootPhaseText"_s);
    // A failure is told in the cloud's words.
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textBody())));
    auto *row = new QHBoxLayout;
    row->setSpacing(AppTheme::kSpaceM);
    auto *marks = new QVBoxLayout;
    marks->setContentsMargins(0, 0, 0, 0);
    marks->addWidget(_spinner);
    marks->addWidget(_doneMark);
    marks->addWidget(_failedMark);
    marks->addStretch(1);
    row->addLayout(marks);
    row->addWidget(_text, 1);

    _close = new QPushButton(this);
    _close->setObjectName(u"close"_s);
    AppTheme::styleTextButton(_close);
    _close->setDefault(true);
    connect(_close, &QPushButton::clicked, this, &RebootProgressDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_close);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    layout->setSpacing(AppTheme::kSpaceM);
    layout->addWidget(_title);
    layout->addLayout(row);
    layout->addSpacing(AppTheme::kSpaceS);
    layout->addLayout(buttons);
    // Comes last because enter() touches the spinner, both marks, the labels and the close button,
    // and fits the height to the finished layout.
    enter(Phase::requesting);
}

bool RebootProgressDialog::polling() const { return _poll && _poll->isActive(); }

void RebootProgressDialog::start() { startDetached(requestReboot(QPointer<RebootProgressDialog>(this))); }

// The dialog is tested again after the await, as it may be gone by then. One that is closed but
// not yet deleted drops the answer too; closing does not withdraw the request.
QCoro::Task<> RebootProgressDialog::requestReboot(QPointer<RebootProgressDialog> dialog) {
    const QString uid = dialog->_uid;
    QCoro::Task<RebootRequestResult> asking = DeviceRebootApi::request(uid);
    const RebootRequestResult result = co_await std::move(asking);
    if (!dialog || dialog->_closed) co_return;
    dialog->requestAnswered(result.ok, result.message);
}

void RebootProgressDialog::requestAnswered(bool ok, const QString &message) {
    if (!ok) {
        fail(message);
        return;
    }
    // The 240 s count from the cloud taking the request, not from the tap.
    _acceptedAtMs = AppClock::monotonicMs();
    _poll = new ClockTimer(this);
    _poll->setInterval(kPollMs);
    connect(_poll, &ClockTimer::timeout, this, &RebootProgressDialog::tick);
    _poll->start();
    enter(Phase::pending);
}

void RebootProgressDialog::tick() {
    // A slow answer is waited for rather than overlapped: polls then come
    // further apart than the timer's period.
    if (_statusInFlight || _closed) return;
    // Reached with no query under way, so an answer already awaited is heard before time is
    // called. With the 240 s limit, a request accepted at 10,000 ms fails at the first free tick
    // from 250,000 ms on.
    if (AppClock::monotonicMs() - _acceptedAtMs >= kGiveUpMs) {
        fail(trMark(u"等待超时。设备可能还在重启，请稍后在设备列表看是否恢复在线。"_s));
        return;
    }
    startDetached(askStatus(QPointer<RebootProgressDialog>(this)));
}

QCoro::Task<> RebootProgressDialog::askStatus(QPointer<RebootProgressDialog> dialog) {
    // QCoro tasks run at once up to their first suspension, so the flag is up before tick()
    // returns and the next tick sees it.
    dialog->_statusInFlight = true;
    const QString uid = dialog->_uid;
    QCoro::Task<std::optional<QString>> asking = DeviceRebootApi::status(uid);
    const std::optional<QString> state = co_await std::move(asking);
    if (!dialog) co_return;
    dialog->_statusInFlight = false;
    dialog->statusAnswered(state);
}

// Failed and done are final, so an answer arriving afterwards changes nothing. Without a value the
// phase stays and the next tick asks again. A restart that finishes between two polls goes from
// pending straight to done.
void RebootProgressDialog::statusAnswered(const std::optional<QString> &state) {
    if (_closed || _phase == Phase::failed || _phase == Phase::done || !state) return;
    if (*state == QLatin1String(DeviceRebootApi::kConfirmed)) {
        if (_phase != Phase::confirmed) enter(Phase::confirmed);
    } else if (*state == QLatin1String(DeviceRebootApi::kDone)) {
        _poll->stop();
        // Whole seconds, cut down: 93,700 ms is logged as 93s.
        const qint64 seconds = (AppClock::monotonicMs() - _acceptedAtMs) / 1000;
        appPrint(u"[REBOOT] done uid="_s + _uid + u" in "_s + QString::number(seconds) + u"s"_s);
        enter(Phase::done);
    } else if (*state == QLatin1String(DeviceRebootApi::kExpired)) {
        fail(trMark(u"设备没有响应。可能设备离线、网络较差，或设备系统版本较旧，还不支持远程重启。"_s));
    } else if (*state == QLatin1String(DeviceRebootApi::kRefused)) {
        fail(trMark(u"设备正在升级系统，暂时不能重启，请稍后再试。"_s));
    }
    // Any other word: not yet.
}

// Serves a refused request, when no timer exists yet, as well as failures found while polling. The
// message is kept as given and translated in retranslate(), so it follows a later change of
// language.
void RebootProgressDialog::fail(const QString &message) {
    if (_poll) _poll->stop();
    _failure = message;
    enter(Phase::failed);
}

// Both accept() and reject() end here, so this is where closing stops the polling. _closed is set
// before the base class closes the dialog, so code woken by the close already sees it.
void RebootProgressDialog::done(int result) {
    _closed = true;
    if (_poll) _poll->stop();
    QDialog::done(result);
}

// The close button and Escape both come this way. Closing means success after the done phase and
// giving up before it; giving up makes the flow return false, though the device may still restart.
void RebootProgressDialog::reject() { done(_phase == Phase::done ? QDialog::Accepted : QDialog::Rejected); }

void RebootProgressDialog::enter(Phase phase) {
    // Set before retranslate(), which picks the text and the button's label from it. Of spinner,
    // done mark and failed mark exactly one is then shown.
    _phase = phase;
    const bool waiting = phase != Phase::done && phase != Phase::failed;
    _spinner->setVisible(waiting);
    _doneMark->setVisible(phase == Phase::done);
    _failedMark->setVisible(phase == Phase::failed);
    retranslate();
}

void RebootProgressDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void RebootProgressDialog::retranslate() {
    const QString title = ::tr(u"重启设备"_s);
    setWindowTitle(title);
    _title->setText(title);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    QString text;
    switch (_phase) {
    case Phase::requesting: text = ::tr(u"正在请求重启…"_s); break;
    case Phase::pending: text = ::tr(u"已发送，等待设备响应…"_s); break;
    case Phase::confirmed:
        text = ::tr(u"设备正在重启，请稍候…\n车机还在写录像时，设备会等它停下来，最多约 1 分钟。"_s);
        break;
    case Phase::done: text = ::tr(u"设备已重启并恢复联网"_s); break;
    case Phase::failed: text = ::tr(_failure); break;
    }
    _text->setText(text);
    _text->setFont(AppTheme::font(AppTheme::kTextBody));
    const bool waiting = _phase != Phase::done && _phase != Phase::failed;
    _close->setText(waiting ? ::tr(u"不等了"_s) : ::tr(u"关闭"_s));
    _close->setFont(AppTheme::font(AppTheme::kTextBody));
    // Phases and languages give texts of different length, so the height is fitted last, once
    // texts and fonts are in place.
    AppTheme::fitDialogHeight(this, kWidth);
}

// ---- the flow ---------------------------------------------------------------------

QCoro::Task<bool> showDeviceRebootFlow(QWidget *screen, QString uid) {
    const QPointer<QWidget> caller(screen);
    if (!caller) co_return false;
    QPointer<RebootConfirmDialog> confirm = new RebootConfirmDialog(caller);
    QCoro::Task<int> answered = waitForDialog(QPointer<QDialog>(confirm.data()));
    const int answer = co_await std::move(answered);
    // Released after its last frame.
    if (confirm) confirm->deleteLater();
    if (answer != QDialog::Accepted || !caller) co_return false;

    QPointer<RebootProgressDialog> progress = new RebootProgressDialog(std::move(uid), caller);
    QCoro::Task<int> closed = waitForDialog(QPointer<QDialog>(progress.data()));
    // waitForDialog() has already run to its first suspension here, so the wait for the close is
    // under way before the request goes out.
    progress->start();
    const int result = co_await std::move(closed);
    if (progress) progress->deleteLater();
    co_return result == QDialog::Accepted;
}
