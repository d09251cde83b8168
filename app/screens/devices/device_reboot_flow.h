#pragma once

#include "screens/widgets/answer_dialog.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class BusySpinner;
class ClockTimer;
class QLabel;
class QPushButton;

// "重启设备": what a restart interrupts, "取消" and "重启". Enter gives the
// safe answer; closing it without an answer (Escape) cancels too.
class RebootConfirmDialog : public AnswerDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    explicit RebootConfirmDialog(QWidget *parent = nullptr);

    QPushButton *cancelButton() const { return _plain; }
    QPushButton *rebootButton() const { return _default; }

protected:
    void retranslate() override;
};

// Follows one remote restart of a device: asks the cloud for it, then asks
// every 3 s (app clock) how it goes, until the device is back online, the
// cloud reports a failure, or 240 s after the cloud took the request. Closing
// it never cancels the restart; it only stops asking. It closes accepted only
// once the restart is done.
class RebootProgressDialog : public QDialog {
    Q_OBJECT
public:
    // In the order a restart goes through them; done and failed are final.
    enum class Phase { requesting, pending, confirmed, done, failed };

    static constexpr int kWidth = 420;
    static constexpr qint64 kPollMs = 3'000;
    static constexpr qint64 kGiveUpMs = 240'000;

    explicit RebootProgressDialog(QString uid, QWidget *parent = nullptr);

    // Sends the request; once, right after the dialog was opened.
    void start();

    const QString &uid() const { return _uid; }
    Phase phase() const { return _phase; }
    // The failure as a source text (or the cloud's own message); shown
    // through tr.
    const QString &failureMessage() const { return _failure; }
    bool statusInFlight() const { return _statusInFlight; }
    bool polling() const;
    QLabel *textLabel() const { return _text; }
    QPushButton *closeButton() const { return _close; }
    BusySpinner *spinner() const { return _spinner; }
    QWidget *doneMark() const { return _doneMark; }
    QWidget *failedMark() const { return _failedMark; }

    // Closing ends the polling. Escape and the window's close button go the
    // way the dialog's own button goes.
    void done(int result) override;
    void reject() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> requestReboot(QPointer<RebootProgressDialog> dialog);
    static QCoro::Task<> askStatus(QPointer<RebootProgressDialog> dialog);
    void requestAnswered(bool ok, const QString &message);
    void tick();
    void statusAnswered(const std::optional<QString> &state);
    void fail(const QString &message);
    void enter(Phase phase);
    void retranslate();

    QString _uid;
    Phase _phase = Phase::requesting;
    QString _failure;
    ClockTimer *_poll = nullptr;  // none until the cloud took the request
    qint64 _acceptedAtMs = 0;     // app clock, monotonic
    bool _statusInFlight = false;
    bool _closed = false;

    QLabel *_title = nullptr;
    BusySpinner *_spinner = nullptr;
    QWidget *_doneMark = nullptr;
    QWidget *_failedMark = nullptr;
    QLabel *_text = nullptr;
    QPushButton *_close = nullptr;
};

// Asks whether to restart the device `uid` and, on "重启", follows the
// restart in a RebootProgressDialog. `screen` is the calling screen: both
// dialogs open over it, and once it has gone (screens are deleted when they
// leave the navigator) nothing more opens and the flow answers false. True
// only when the progress dialog was closed after the restart was done.
QCoro::Task<bool> showDeviceRebootFlow(QWidget *screen, QString uid);
