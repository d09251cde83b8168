#pragma once

#include "cloud/app_auth_api.h"
#include "models/device_item.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

class LabeledTextField;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class SignInSnackBar;

// The owner shares a device with other accounts by their phone numbers,
// sees the shares (active or invited) and revokes them. The cloud keeps the
// shares and the limit; every answer is applied as it arrives, so of two
// overlapping reloads the later answer decides.
class DeviceSharingPage : public QWidget {
    Q_OBJECT
public:
    explicit DeviceSharingPage(DeviceItem device, QWidget *parent = nullptr);

    bool loading() const { return _loading; }
    bool busy() const { return _busy; }
    const QString &error() const { return _error; }
    qint64 maxShares() const { return _maxShares; }
    const QList<DeviceShareEntry> &shares() const { return _shares; }
    QLabel *countLabel() const { return _count; }
    QLabel *errorLabel() const { return _errorLabel; }
    QPushButton *addButton() const { return _addButton; }
    // The rows in the cloud's order.
    QList<QWidget *> rows() const;
    SignInSnackBar *notice() const { return _notice; }

    // Pull to refresh.
    void reload();
    void add();
    void remove(const QString &phone);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeAddButton();
    static QCoro::Task<> _reload(QPointer<DeviceSharingPage> self);
    static QCoro::Task<> _add(QPointer<DeviceSharingPage> self);
    static QCoro::Task<> _remove(QPointer<DeviceSharingPage> self, QString phone);
    // Shares or revokes; on success reloads the list and completes with the
    // result, else shows why (or the screen has gone) and completes with none.
    static QCoro::Task<std::optional<ShareDeviceResult>> sendShare(QPointer<DeviceSharingPage> self, QString phone,
                                                                   bool revoke);
    static QCoro::Task<> _showInviteHelp(QPointer<DeviceSharingPage> self, QString phone);
    void _toast(const QString &text);
    void redraw();

    DeviceItem _device;
    QString _uid;
    bool _loading = true;
    bool _busy = false;
    QString _error;
    qint64 _maxShares = DeviceSharesInfo::kDefaultMaxShares;
    QList<DeviceShareEntry> _shares;

    QLabel *_name;
    QLabel *_count;
    QLabel *_errorLabel;
    QWidget *_empty;
    QLabel *_emptyText;
    QVBoxLayout *_list;
    QList<QWidget *> _rows;
    QPushButton *_addButton;
    SignInSnackBar *_notice;
    QScrollArea *_scroll;
};

// "分享设备": the other person's phone number and what sharing lets them do.
class ShareDeviceDialog : public QDialog {
    Q_OBJECT
public:
    explicit ShareDeviceDialog(QWidget *parent = nullptr);
    LabeledTextField *phoneField() const { return _phone; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *shareButton() const { return _share; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QLabel *_title;
    LabeledTextField *_phone;
    QLabel *_counter;
    QLabel *_scope;
    QLabel *_warning;
    QPushButton *_cancel;
    QPushButton *_share;
};

// "已邀请，请告诉对方": how the invited person registers; "复制邀请文字"
// answers yes.
class InviteHelpDialog : public QDialog {
    Q_OBJECT
public:
    InviteHelpDialog(QString phone, QWidget *parent = nullptr);
    QLabel *textLabel() const { return _text; }
    QPushButton *closeButton() const { return _close; }
    QPushButton *copyButton() const { return _copy; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QString _phone;
    QLabel *_title;
    QLabel *_text;
    QPushButton *_close;
    QPushButton *_copy;
};
