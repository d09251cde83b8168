#pragma once

#include "screens/widgets/password_field.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class LabeledTextField;
class PasswordEyeButton;
class QLabel;
class QPushButton;

// Pairs with a known device over its hotspot: the device password, checked
// against the device that is on the hotspot, then the handshake. Closes
// once paired (or on cancel); it does not close on a click outside.
class HotspotPairDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    explicit HotspotPairDialog(QString uid, QWidget *parent = nullptr);

    // "VYR_" and the last 8 characters of the number, or "VYR_********".
    static QString hotspotLabel(const QString &uid);

    const QString &uid() const { return _uid; }
    LabeledTextField *passwordField() const { return _password; }
    PasswordEyeButton *eyeButton() const { return _eye; }
    QPushButton *pairButton() const { return _pair; }
    QPushButton *cancelButton() const { return _cancel; }
    bool busy() const { return _busy; }
    bool paired() const { return _paired; }
    // The device still has its initial password (known once paired).
    bool initialPassword() const { return _pwdef; }
    std::optional<FieldText> error() const { return _error; }

    // The "配对" press.
    void submit();

signals:
    // A press has been answered (an error shown, or the dialog closed).
    void submitFinished();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> run(QPointer<HotspotPairDialog> self, QString password);
    void refresh();
    void retranslate();

    QString _uid;
    bool _busy = false;
    bool _paired = false;
    bool _pwdef = false;
    bool _showPwd = false;
    std::optional<FieldText> _error;
    QLabel *_title = nullptr;
    QLabel *_intro = nullptr;
    LabeledTextField *_password = nullptr;
    PasswordEyeButton *_eye = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_pair = nullptr;
};

// The dialog over `from` for the device `uid` (any case, spaces around);
// true when it paired. After a pairing, while `from` is still shown, a snack
// bar says so and, for a device on its initial password, the offer to
// change it follows.
QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid);
