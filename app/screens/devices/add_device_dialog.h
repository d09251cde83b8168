#pragma once

#include "home/home_page_state.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class ClockTimer;
class LabeledTextField;
class QLabel;
class QToolButton;
class SignInSnackBar;

// One used device number under the number field: a tap fills it in, a long
// press (or the context menu's click) forgets it.
class UidChip : public QPushButton {
    Q_OBJECT
public:
    static constexpr qint64 kLongPressMs = 500;

    explicit UidChip(QString uid, QWidget *parent = nullptr);

    QString uid() const { return _uid; }
    // What the chip shows: numbers longer than 14 characters as their first
    // 8, "…" and their last 6.
    static QString shortForm(const QString &uid);

signals:
    void tapped(const QString &uid);
    void longPressed(const QString &uid);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString _uid;
    ClockTimer *_hold;
    bool _held = false;
};

// Binding a new device: its number (typed, scanned or taken from the used
// numbers) and its device password. Saving checks the number, remembers it
// among the used numbers and closes with the draft; the binding itself is the
// home screen's.
class AddDeviceDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kNumberMaxLength = 40;

    AddDeviceDialog(HomePageState &state, QWidget *parent = nullptr);

    // The scanner that reads a number from a QR code; until one is set the
    // scan button only says it is coming.
    static void setQrScanner(QrScannerOpener opener);
    static void resetForTests();

    LabeledTextField *numberField() const { return _number; }
    QLabel *numberCounter() const { return _counter; }
    QToolButton *scanButton() const { return _scan; }
    PasswordField *passwordField() const { return _password; }
    QLabel *historyCaption() const { return _historyCaption; }
    QList<UidChip *> chips() const;
    QLabel *infoText() const { return _info; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *saveButton() const { return _save; }
    // The notice showing in the dialog now, in the current language; empty
    // when none shows.
    QString noticeText() const;

    // The draft the dialog closed with; none until saved.
    std::optional<DeviceDraft> draft() const { return _draft; }

    void submit();
    void fillFromChip(const QString &uid);
    void forgetChip(const QString &uid);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static QCoro::Task<> _forgetTask(QPointer<AddDeviceDialog> self, QPointer<HomePageState> state, QString uid);
    static QCoro::Task<> _scanTask(QPointer<AddDeviceDialog> self);
    void showNotice(FieldText text);
    void rebuildChips();
    void retranslate();
    void refreshCounter();
    void placeNoticeArea();
    void fitHeight();

    QPointer<HomePageState> _state;
    std::optional<DeviceDraft> _draft;

    QLabel *_title;
    LabeledTextField *_number;
    QLabel *_counter;
    QToolButton *_scan;
    QWidget *_history;
    QLabel *_historyCaption;
    QWidget *_chipBox;
    PasswordField *_password;
    QWidget *_infoBox;
    QLabel *_info;
    QWidget *_buttonRow;
    QPushButton *_cancel;
    QPushButton *_save;
    QWidget *_noticeArea;
    SignInSnackBar *_notice;
};

// Shows the dialog over `host` and completes with the draft, or none when
// the user cancels or dismisses it, or `host` closes meanwhile.
QCoro::Task<std::optional<DeviceDraft>> showAddDeviceDialog(QWidget *host, HomePageState &state);
