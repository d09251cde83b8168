#pragma once

#include "screens/widgets/answer_dialog.h"

#include <QPointer>
#include <QString>
#include <QDialog>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QLabel;
class QPushButton;
class QStackedLayout;

// The first screen of the application. Until the user has accepted the
// current agreement version it shows the agreement screen; once accepted (now
// or at an earlier start) it shows its child.
class PrivacyConsentGate : public QWidget {
    Q_OBJECT
public:
    // The version the user accepted, an integer; absent counts as 0. Nothing
    // else reads or writes it.
    static inline const QString kConsentVersionKey = QStringLiteral("app.privacy.consent_version");
    // What agreeing stores; a stored value above kAcceptedAbove counts as
    // accepted, so raising both asks every user again.
    static constexpr qint64 kConsentVersion = 3;
    static constexpr qint64 kAcceptedAbove = 2;

    // Makes the child the first time it is shown, so nothing of it (a sign-in
    // gate talking to the cloud, say) runs before the user agreed.
    using ChildFactory = std::function<QWidget *()>;
    explicit PrivacyConsentGate(ChildFactory makeChild, QWidget *parent = nullptr);

    // None while the stored version is being read (right after construction,
    // until the event loop runs), then whether it was accepted.
    std::optional<bool> accepted() const { return _accepted; }
    // The child once shown, else null.
    QWidget *child() const { return _child; }
    // The agreement screen once built, else null.
    QWidget *agreementScreen() const { return _agreement; }
    // Shows the child if the user has agreed but the factory could not make
    // it then (it gave none); its maker says so once it can.
    void showChildIfAgreed();

    // How "退出应用" ends the program: by default the event loop ends with the
    // given code (the host then exits at once). Tests put a recorder here.
    using QuitHandler = std::function<void(int exitCode)>;
    static void setQuitHandler(QuitHandler quit);
    static void resetForTests();

    // Whether a stored version counts as accepted.
    static bool isAccepted(qint64 storedVersion) { return storedVersion > kAcceptedAbove; }
    // The stored version: 0 when absent, not a number or unreadable.
    static qint64 storedVersion();

private:
    void _load();
    void _agree();
    void _disagree();
    void _open(const QString &link);
    void buildAgreement();
    void showChild();
    void retranslate();

    ChildFactory _makeChild;
    std::optional<bool> _accepted;
    QStackedLayout *_stack = nullptr;
    QWidget *_blank = nullptr;
    QWidget *_agreement = nullptr;
    QWidget *_child = nullptr;
    QLabel *_title = nullptr;
    QLabel *_text = nullptr;
    QPushButton *_agreeButton = nullptr;
    QPushButton *_disagreeButton = nullptr;
    QPointer<QDialog> _dialog;
};

// Asks whether to leave the app after "不同意": "退出应用" accepts the dialog,
// "再看看" (and Escape) rejects it. A click outside does not close it.
class ConsentDisagreeDialog : public AnswerDialog {
    Q_OBJECT
public:
    explicit ConsentDisagreeDialog(QWidget *parent = nullptr);
    QPushButton *quitButton() const { return _plain; }
    QPushButton *stayButton() const { return _default; }

protected:
    void retranslate() override;
};
