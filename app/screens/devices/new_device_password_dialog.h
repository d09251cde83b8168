#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class PasswordField;
class QLabel;
class QPushButton;

// Asks the first owner of a device for a new device password, typed twice,
// in place of the factory one (the last six characters of the device number,
// which anyone can work out). Nothing is stored here: the caller binds with
// the password it gets.
class NewDevicePasswordDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;

    explicit NewDevicePasswordDialog(QString deviceNumber, QWidget *parent = nullptr);

    PasswordField *passwordField() const { return _password; }
    PasswordField *repeatField() const { return _repeat; }
    QPushButton *confirmButton() const { return _confirm; }
    QPushButton *cancelButton() const { return _cancel; }
    QString deviceNumber() const { return _deviceNumber; }
    // Both fields show their text in clear; one eye switches both.
    bool passwordsShown() const { return _shown; }

    // The confirmed password, trimmed; none until the dialog was accepted.
    std::optional<QString> password() const { return _result; }

    // Checks both entries: closes with the password when they pass, else
    // shows each field's verdict under it (a field without one is cleared).
    void submit();

private:
    class Content;
    void setShown(bool shown);
    void retranslate();
    void fitHeight();

    QString _deviceNumber;
    bool _shown = false;
    std::optional<QString> _result;

    QLabel *_title;
    QLabel *_intro;
    PasswordField *_password;
    PasswordField *_repeat;
    QPushButton *_cancel;
    QPushButton *_confirm;
};

// Shows the dialog over `caller` and completes with the new password
// (trimmed) once the user confirms valid entries, or with none when the user
// cancels or dismisses it, or when `caller` closes meanwhile.
QCoro::Task<std::optional<QString>> showNewDevicePasswordDialog(QWidget *caller, QString deviceNumber);

// What a dialog ended with, kept apart from the dialog so that a dialog
// destroyed with its caller still ends the wait.
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isDone() const { return _done; }
    std::optional<QString> value() const { return _value; }
    // The first call counts; later ones do nothing.
    void finish(std::optional<QString> value);

signals:
    void finished();

private:
    bool _done = false;
    std::optional<QString> _value;
};

// Opens `dialog` and waits for it to close, or to go with its caller; the
// result code, Rejected when it went. Releasing the dialog is the caller's:
// some read its fields first.
QCoro::Task<int> waitForDialog(QPointer<QDialog> dialog);
