#pragma once

#include "core/l10n.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppTopBar;
class QPushButton;
class QVBoxLayout;

// A full-width menu row: the title, the value cut to one line at the right,
// and a chevron. A tap calls `onTap`.
class MeRow : public QWidget {
    Q_OBJECT
public:
    MeRow(QString titleSource, std::optional<QString> value, std::function<void()> onTap, QWidget *parent = nullptr);
    void setValue(std::optional<QString> value);
    QLabel *titleLabel() const { return _title; }
    QLabel *valueLabel() const { return _value; }
    // The value as given, before it is cut to the row.
    QString fullValue() const { return _full; }

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshValue();
    QString _titleSource;
    QString _full;
    std::function<void()> _onTap;
    QLabel *_title = nullptr;
    QLabel *_value = nullptr;
};

// A grey line of small text under the row it explains.
class MeHint : public QLabel {
    Q_OBJECT
public:
    explicit MeHint(QString textSource, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    QString _source;
};

// The security centre: the account's name and phone, password, deletion and
// sign-out. It holds no account logic: every action is a callback; the two
// values are read again at every rebuild.
class SecurityCenterPage : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;
    SecurityCenterPage(std::function<QString()> userName, std::function<QString()> phone, Action onChangeName,
                       Action onChangePhone, Action onChangePassword, Action onDeleteAccount, Action onLogout,
                       QWidget *parent = nullptr);
    void rebuild();

    MeRow *nameRow() const { return _nameRow; }
    MeRow *phoneRow() const { return _phoneRow; }
    MeRow *passwordRow() const { return _passwordRow; }
    MeRow *deleteRow() const { return _deleteRow; }
    QPushButton *logoutButton() const { return _logout; }

    // Runs an action and rebuilds when it has finished, while still shown.
    QCoro::Task<> _run(Action action);
    // Asks first; signs out only on "退出".
    QCoro::Task<> _confirmLogout();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> runTask(QPointer<SecurityCenterPage> self, Action action);
    static QCoro::Task<> confirmLogoutTask(QPointer<SecurityCenterPage> self);
    std::function<QString()> _userName;
    std::function<QString()> _phone;
    Action _onChangeName, _onChangePhone, _onChangePassword, _onDeleteAccount, _onLogout;
    MeRow *_nameRow = nullptr;
    MeRow *_phoneRow = nullptr;
    MeRow *_passwordRow = nullptr;
    MeRow *_deleteRow = nullptr;
    QPushButton *_logout = nullptr;
    bool _loggingOut = false;
};

// The sign-out question of the security centre: "取消" answers false, "退出"
// true; closing it any other way is no answer.
class LogoutConfirmDialog : public QDialog {
    Q_OBJECT
public:
    explicit LogoutConfirmDialog(QWidget *parent = nullptr);
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *confirmButton() const { return _confirm; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QLabel *_text = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_confirm = nullptr;
};

// What the app asks the phone's system for, and why. Reached only where the
// Me section shows its entry (not on the desktop).
class PermissionsPage : public QWidget {
    Q_OBJECT
public:
    explicit PermissionsPage(QWidget *parent = nullptr);
    // (title, explanation) source texts, in order.
    static const QList<QPair<QString, QString>> &_items();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QList<QPair<QLabel *, QString>> _texts;
};

// The language choice. It keeps its own selection from the moment it opens
// and reports every tap, the selected row's included.
class LanguagePage : public QWidget {
    Q_OBJECT
public:
    LanguagePage(AppLanguage current, std::function<void(AppLanguage)> onChanged, QWidget *parent = nullptr);
    AppLanguage current() const { return _current; }
    // The rows, in the order zhHans, zhHant, en.
    QList<QWidget *> rows() const { return _rows; }
    void choose(AppLanguage language);
    static const QList<AppLanguage> &order();

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    AppLanguage _current;
    std::function<void(AppLanguage)> _onChanged;
    QList<QWidget *> _rows;
    QList<QLabel *> _names;
    QList<QLabel *> _chinese;
    QList<QLabel *> _checks;
};
