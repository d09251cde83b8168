#pragma once

#include "home/home_page_state.h"
#include "screens/widgets/answer_dialog.h"

#include <QDialog>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class LabeledTextField;
class QLabel;
class QPushButton;
class QWidget;

// The home screen's dialogs as widgets over `host`: the add-device dialog,
// the new device password dialog, the name dialog and the removal
// confirmation. A dialog asked for after `host` or `state` has gone answers
// as cancelled.
HomeDialogs widgetHomeDialogs(QWidget *host, HomePageState &state);

// A device's name: one field holding the current name, whole even when it is
// longer than kMaxLength; typing never makes it longer than the limit (or than
// it already is). Saving closes with the text trimmed (possibly empty: the
// caller decides what that means).
class DeviceNameDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;
    static constexpr int kMaxLength = 20;

    // `titleSource` is a Simplified Chinese source text, shown translated.
    DeviceNameDialog(QString name, QString titleSource, QWidget *parent = nullptr);

    LabeledTextField *nameField() const { return _field; }
    QLabel *counter() const { return _counter; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *saveButton() const { return _save; }
    std::optional<QString> name() const { return _result; }

    void submit();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void refreshCounter();
    // Undoes typing that would make the name longer than the limit (or than
    // the longer name it started with).
    void limitGrowth(const QString &text);
    void fitHeight();

    QString _titleSource;
    // The text as last let through.
    QString _accepted;
    std::optional<QString> _result;
    QLabel *_title;
    LabeledTextField *_field;
    QLabel *_counter;
    QPushButton *_cancel;
    QPushButton *_save;
};

// "删除设备": are you sure, with the device's name and number; "删除" in red.
class RemoveDeviceDialog : public AnswerDialog {
    Q_OBJECT
public:
    RemoveDeviceDialog(QString name, QString uid, QWidget *parent = nullptr);

    QPushButton *cancelButton() const { return _plain; }
    QPushButton *removeButton() const { return _default; }

protected:
    void retranslate() override;

private:
    QString _name;
    QString _uid;
};

// Each completes with the dialog's answer once it closes: the trimmed name
// or none; true only for "删除". A host that closes meanwhile ends the wait
// as a cancel.
QCoro::Task<std::optional<QString>> showDeviceNameDialog(QWidget *host, QString name, QString titleSource);
QCoro::Task<bool> confirmRemoveDevice(QWidget *host, QString name, QString uid);
