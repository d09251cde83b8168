#pragma once

// The two dialogs around the device password that the hotspot screens share:
// the offer to replace the initial password right after pairing, and the
// change itself over the hotspot link.

#include "screens/widgets/answer_dialog.h"
#include "screens/widgets/password_field.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LabeledTextField;
class QLabel;
class QPushButton;
class QWidget;

// Runs `retranslate` on every change of language that reaches its parent's
// children: a screen being retranslated from its root is not told itself.
class LanguageHook : public QObject {
public:
    LanguageHook(QObject *parent, std::function<void()> retranslate)
        : QObject(parent), _retranslate(std::move(retranslate)) {}

protected:
    bool event(QEvent *event) override;

private:
    std::function<void()> _retranslate;
};

// "Set a device password now?": yes opens the change dialog.
class OfferDevicePasswordDialog : public AnswerDialog {
    Q_OBJECT
public:
    explicit OfferDevicePasswordDialog(QWidget *parent = nullptr);
    QPushButton *laterButton() const { return _plain; }
    QPushButton *nowButton() const { return _default; }

protected:
    void retranslate() override;
};

// A new device password, typed twice and shown in clear, sent to the device
// over its hotspot. Closes only when the device took it (or on cancel).
class ChangeDevicePasswordDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    explicit ChangeDevicePasswordDialog(QString uid, QWidget *parent = nullptr);

    LabeledTextField *newField() const { return _new; }
    LabeledTextField *repeatField() const { return _repeat; }
    QPushButton *confirmButton() const { return _confirm; }
    QPushButton *cancelButton() const { return _cancel; }
    bool busy() const { return _busy; }
    bool changed() const { return _changed; }
    std::optional<FieldText> error() const { return _error; }

    // The "确定" press.
    void submit();

signals:
    // A press has been answered (an error shown, or the dialog closed).
    void submitFinished();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> send(QPointer<ChangeDevicePasswordDialog> self, QString password);
    void refresh();
    void retranslate();

    QString _uid;
    bool _busy = false;
    bool _changed = false;
    std::optional<FieldText> _error;
    QLabel *_title = nullptr;
    QLabel *_note = nullptr;
    LabeledTextField *_new = nullptr;
    LabeledTextField *_repeat = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_confirm = nullptr;
};

// Offers to replace a device's initial password; on yes, and while
// `context` is still shown, runs the change dialog.
QCoro::Task<> offerNewDevicePassword(QWidget *context, QString uid);
// The change dialog over `context`; true when the device took the new
// password (a snack bar on `context` then says so).
QCoro::Task<bool> showChangeDevicePasswordDialog(QWidget *context, QString uid);

// A short line at the bottom of `screen` (made on first use), and what it
// shows now, in source form, for tests.
void showScreenSnack(QWidget *screen, FieldText text);
std::optional<FieldText> screenSnack(const QWidget *screen);
