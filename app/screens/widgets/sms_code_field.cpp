/*
 * Drives an SMS code input and its send button from a little state: whether a send is running,
 * whether one has succeeded, the last error and the seconds left. A click starts a detached
 * coroutine that awaits the owner's operation and hands the result to _finishSend, which records
 * the outcome and may start the countdown. State changes end in rebuild(), which works out the
 * button, note and colours afresh and then emits stateChanged, so new state belongs there too.
 */
#include "screens/widgets/sms_code_field.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "screens/widgets/app_theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kTickMs = 1000;
constexpr int kButtonPadding = 14;

const QString kResendTemplate = trMark(u"{0} 秒后重发"_s);

// Bounds a 64-bit wait for the int countdown: -5 becomes 0, and a value above the int maximum
// stays at that maximum instead of wrapping.
int clampSeconds(qint64 s) { return int(std::clamp<qint64>(s, 0, std::numeric_limits<int>::max())); }

// Each arg call fills the lowest-numbered markers left, so the calls must keep this order. With
// focus the border grows from 1 to 2 px and the padding shrinks from 14 to 13, which keeps the
// label in place.
QString buttonSheet() {
    QColor hover = AppTheme::accent();
    hover.setAlpha(20);
    QColor pressed = AppTheme::accent();
    pressed.setAlpha(40);
    return u"QPushButton { background: %1; color: %2; border: 1px solid %2; border-radius: 8px; padding: 0 %3px; }"
           "QPushButton:hover { background: %4; }"
           "QPushButton:pressed { background: %5; }"
           "QPushButton:focus { border: 2px solid %6; padding: 0 %7px; }"
           "QPushButton:disabled { color: %8; border: 1px solid %9; background: %1; }"_s
        .arg(AppTheme::css(AppTheme::surface()), AppTheme::css(AppTheme::accent()))
        .arg(kButtonPadding)
        .arg(AppTheme::css(hover), AppTheme::css(pressed), AppTheme::css(AppTheme::accentPressed()))
        .arg(kButtonPadding - 1)
        .arg(AppTheme::css(AppTheme::textMuted()), AppTheme::css(AppTheme::divider()));
}

}  // namespace

SmsCodeField::SmsCodeField(SmsSendOperation onSend, QWidget *parent)
    : QWidget(parent),
      _onSend(std::move(onSend)),
      _timer(new ClockTimer(this)),
      _caption(new QLabel(this)),
      _edit(new QLineEdit(this)),
      _button(new QPushButton(this)),
      _note(new FieldNoteLabel(this)) {
    _timer->setInterval(kTickMs);
    connect(_timer, &ClockTimer::timeout, this, &SmsCodeField::_tick);

    _caption->setBuddy(_edit);
    styleFieldCaption(_caption);
    // The code's form is the cloud's to judge; the field only keeps it short.
    _edit->setMaxLength(kCodeLength);
    // Hints only steer an input method; letters can still be typed.
    _edit->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
    _edit->setMinimumWidth(120);
    applyFieldLook(_edit, FieldBorder::underline, false);
    _note->setMaxLines(3);

    _button->setAutoDefault(false);  // Enter in a dialog confirms it, never asks for a code
    _button->setCursor(Qt::PointingHandCursor);
    _button->setFixedHeight(kFieldHeight);
    _button->setStyleSheet(buttonSheet());
    connect(_button, &QPushButton::clicked, this, &SmsCodeField::_send);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(AppTheme::kSpaceM);
    grid->setVerticalSpacing(AppTheme::kSpaceXs + 2);
    grid->addWidget(_caption, 0, 0);
    grid->addWidget(_edit, 1, 0);
    grid->addWidget(_button, 1, 1, Qt::AlignTop);
    grid->addWidget(_note, 2, 0);
    grid->setColumnStretch(0, 1);
    setFocusProxy(_edit);
    setTabOrder(_edit, _button);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // Sets the first texts and fonts and ends in rebuild(). The stateChanged it emits comes before
    // an owner can connect, so owners read the initial state through the getters.
    retranslate();
}

SmsCodeField::~SmsCodeField() { _timer->stop(); }

QString SmsCodeField::text() const { return _edit->text(); }

bool SmsCodeField::countdownRunning() const { return _timer->isActive(); }

void SmsCodeField::setErrorText(std::optional<FieldText> error) {
    // An empty error counts as none; kept, it would hide the field's own note and still colour the
    // field as wrong.
    if (error && error->isEmpty()) error.reset();
    _error = std::move(error);
    rebuild();
}

QString SmsCodeField::noteText() const {
    if (_error) return _error->text();
    // Translated here, so a language change also reaches an error already showing. The leading ::
    // avoids QObject's own tr.
    if (_ownError) return ::tr(*_ownError);
    if (_sent) return ::tr(u"验证码已发送，5 分钟内有效"_s);
    return {};
}

bool SmsCodeField::noteIsError() const { return _error || _ownError; }

void SmsCodeField::_send() {
    // The flag must be set before the task starts: a QCoro task runs at once, and an operation
    // that never suspends reaches _finishSend inside this call.
    if (_sending) return;
    _sending = true;
    _ownError.reset();
    rebuild();
    startDetached(_sendTask(QPointer<SmsCodeField>(this), _onSend));
}

// Static, with its own copy of the operation, because the field may be destroyed during the await;
// the copy keeps the callable's captures alive until the coroutine ends.
QCoro::Task<> SmsCodeField::_sendTask(QPointer<SmsCodeField> self, SmsSendOperation onSend) {
    SmsSendResult result;
    try {
        result = co_await onSend();
    } catch (const AppException &e) {
        result = SmsSendResult{e.message(), 0};
    } catch (...) {
        // Not the owner's kind of failure: worth a "[FATAL] " line, but the
        // button must not stay at "发送中…" for good.
        ErrorGuard::report(std::current_exception());
        result = SmsSendResult{trMark(u"获取验证码失败"_s), 0};
    }
    // Closed meanwhile: the answer has nobody to go to.
    if (!self) co_return;
    self->_finishSend(result);
}

void SmsCodeField::_finishSend(const SmsSendResult &result) {
    // Cleared first, since rebuild() ranks sending above the countdown. A refusal with a wait of
    // 30 shows its error and counts from 30; a success with 0 counts from 60.
    _sending = false;
    if (!result.error.isEmpty()) {
        _ownError = result.error;
        // A refusal may come with a wait all the same.
        if (result.waitS > 0) _startCountdown(clampSeconds(result.waitS));
    } else {
        _sent = true;
        _startCountdown(result.waitS >= 1 ? clampSeconds(result.waitS) : kDefaultWaitS);
    }
    // Needed for a refusal without a wait; otherwise _startCountdown has already rebuilt, and
    // stateChanged fires twice.
    rebuild();
}

void SmsCodeField::_startCountdown(int seconds) {
    _timer->stop();
    _secondsLeft = seconds;
    if (_secondsLeft > 0) _timer->start();
    rebuild();
}

void SmsCodeField::_tick() {
    --_secondsLeft;
    if (_secondsLeft <= 0) {
        _secondsLeft = std::max(_secondsLeft, 0);
        // Stopped before rebuild(), so stateChanged listeners see countdownRunning() false
        // together with zero seconds left.
        _timer->stop();
    }
    rebuild();
}

void SmsCodeField::rebuild() {
    QString label;
    bool enabled = true;
    if (_sending) {
        label = ::tr(u"发送中…"_s);
        enabled = false;
    } else if (_secondsLeft >= 1) {
        label = trf(kResendTemplate, {_secondsLeft});
        enabled = false;
    } else if (_sent) {
        label = ::tr(u"重新获取"_s);
    } else {
        label = ::tr(u"获取验证码"_s);
    }
    _button->setText(label);
    _button->setEnabled(enabled);
    // Must follow setText, as buttonWidth() also measures the current label.
    _button->setFixedWidth(buttonWidth());

    _note->setMaxLines(3);
    _note->setColour(noteIsError() ? AppTheme::danger() : AppTheme::textSecondary());
    _note->setText(noteText());
    const bool error = noteIsError();
    // The property remembers the look last applied, so restyling happens when the error state
    // flips, not on every tick. Unset it reads as false, matching the constructor's look.
    if (_edit->property("fieldError").toBool() != error) {
        _edit->setProperty("fieldError", error);
        applyFieldLook(_edit, FieldBorder::underline, error);
    }
    QPalette p = _caption->palette();
    p.setColor(QPalette::WindowText, error ? AppTheme::danger() : AppTheme::textSecondary());
    _caption->setPalette(p);
    emit stateChanged();
}

int SmsCodeField::buttonWidth() const {
    // As wide as its widest label, so the row does not jump while counting.
    const QFontMetrics fm(_button->font());
    // With 5 seconds left the template is measured with 88, so one- and two-digit counts share a
    // width; 120 is measured as itself.
    const QString labels[] = {::tr(u"获取验证码"_s), ::tr(u"重新获取"_s), ::tr(u"发送中…"_s),
                              trf(kResendTemplate, {std::max(_secondsLeft, 88)}), _button->text()};
    int widest = 0;
    for (const QString &l : labels) widest = std::max(widest, fm.horizontalAdvance(l));
    // Padding and border take 15 px a side, 30 in all; this adds 32, leaving 2 px spare.
    return widest + 2 * kButtonPadding + 4;
}

void SmsCodeField::retranslate() {
    // Fonts are set again because the theme's family list depends on the language, and before
    // rebuild(), which measures the button's labels in its font.
    _caption->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::Medium));
    _edit->setFont(AppTheme::font(AppTheme::kTextBody));
    _button->setFont(AppTheme::font(AppTheme::kTextBody, QFont::Medium));
    _note->setFont(AppTheme::font(AppTheme::kTextSmall));
    const QString caption = ::tr(u"短信验证码"_s);
    _caption->setText(caption);
    _edit->setAccessibleName(caption);
    rebuild();
}

void SmsCodeField::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}
