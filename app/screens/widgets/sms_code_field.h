#pragma once

#include "cloud/app_auth_api.h"
#include "screens/widgets/password_field.h"

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ClockTimer;
class QLabel;
class QLineEdit;
class QPushButton;

// Asks the cloud for a code; the owner knows the number and the purpose.
// An empty error means the code went out; waitS is how long until another
// may be asked for (0 when the cloud named no time).
using SmsSendOperation = std::function<QCoro::Task<SmsSendResult>()>;

// The SMS code input with its send button. The button asks the owner's
// operation for a code and then counts down until a new one may be asked for.
// The countdown and whether a code was sent live as long as the field: a new
// field starts afresh at "获取验证码".
class SmsCodeField : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCodeLength = 6;
    // When the cloud names no wait after a successful send.
    static constexpr int kDefaultWaitS = 60;

    explicit SmsCodeField(SmsSendOperation onSend, QWidget *parent = nullptr);
    ~SmsCodeField() override;

    // The input itself: owners read the code through it.
    QLineEdit *edit() const { return _edit; }
    QString text() const;
    QPushButton *sendButton() const { return _button; }

    // The owner's error line; none removes it. While set, it shows instead
    // of the field's own error and the line about the sent code.
    void setErrorText(std::optional<FieldText> error);
    std::optional<FieldText> errorText() const { return _error; }

    int secondsLeft() const { return _secondsLeft; }
    bool isSending() const { return _sending; }
    bool wasSent() const { return _sent; }
    // The last send's error, as the operation gave it.
    std::optional<QString> ownError() const { return _ownError; }
    bool countdownRunning() const;
    // What shows under the input now, in the current language; empty for none.
    QString noteText() const;
    bool noteIsError() const;

signals:
    // After every change of the button's state or of the line under the input.
    void stateChanged();

protected:
    void changeEvent(QEvent *event) override;

private:
    void _send();
    static QCoro::Task<> _sendTask(QPointer<SmsCodeField> self, SmsSendOperation onSend);
    void _finishSend(const SmsSendResult &result);
    void _startCountdown(int seconds);
    void _tick();
    void rebuild();
    void retranslate();
    int buttonWidth() const;

    SmsSendOperation _onSend;
    std::optional<FieldText> _error;

    ClockTimer *_timer = nullptr;
    int _secondsLeft = 0;
    bool _sending = false;
    bool _sent = false;
    std::optional<QString> _ownError;

    QLabel *_caption;
    QLineEdit *_edit;
    QPushButton *_button;
    FieldNoteLabel *_note;
};
