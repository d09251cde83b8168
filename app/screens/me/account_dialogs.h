#pragma once

#include <QColor>
#include <QDialog>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class HomePageState;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The frame of the account dialogs: a title, the dialog's own fields, and
// "取消" beside the confirm button. While busy the confirm button is off and
// shows its busy text. The confirm button only reports; the dialog's owner
// decides whether it closes.
class AccountDialog : public QDialog {
    Q_OBJECT
public:
    AccountDialog(const QString &objectName, QString titleSource, QString confirmSource, QString busySource,
                  bool danger, QWidget *parent = nullptr);
    QVBoxLayout *body() const { return _body; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *confirmButton() const { return _confirm; }
    // A text of the dialog's own, kept in the current language.
    QLabel *addText(const QString &source, const QString &objectName, const QColor &colour);
    void setBusy(bool busy);
    bool busy() const { return _busy; }

signals:
    void confirmRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QString _titleSource, _confirmSource, _busySource;
    bool _busy = false;
    QLabel *_title = nullptr;
    QVBoxLayout *_body = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_confirm = nullptr;
    QList<QPair<QLabel *, QString>> _texts;
};

// The home screen's account operations, each a modal dialog over `host` that
// completes once the dialog has closed (the deletion: after the sign-out it
// brings). The home screen's state gets the changed name or phone and shows
// the notices.
namespace AccountDialogs {
QCoro::Task<> _showChangeDisplayNameDialog(QPointer<QWidget> host, QPointer<HomePageState> state);
QCoro::Task<> _showChangePhoneDialog(QPointer<QWidget> host, QPointer<HomePageState> state);
QCoro::Task<> _showChangePasswordDialog(QPointer<QWidget> host, QPointer<HomePageState> state);
QCoro::Task<> _showDeleteAccountDialog(QPointer<QWidget> host, QPointer<HomePageState> state);
}  // namespace AccountDialogs
