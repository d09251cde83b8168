#pragma once

#include "home/log_view_page_state.h"

#include <QDialog>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class HomeSnackBar;
class QScrollBar;
class QBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class TranslatedLabel;

// The questionnaire of a fault report: whether something went wrong, when,
// what kind of trouble, the signal questions for "信号差/掉线", and a
// description. Every answer is optional; "取消" and Escape give none.
class FeedbackDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    explicit FeedbackDialog(QWidget *parent = nullptr);

    const LogFeedbackForm &form() const { return _form; }
    // The answer once "提交" closed it.
    const std::optional<LogFeedback> &answer() const { return _answer; }

    QPushButton *yesButton() const { return _yes; }
    QPushButton *noButton() const { return _no; }
    const QList<QPushButton *> &timeChips() const { return _timeChips; }
    const QList<QPushButton *> &typeChips() const { return _typeChips; }
    const QList<QPushButton *> &signalChips() const { return _signalChips; }
    const QList<QPushButton *> &durationChips() const { return _durationChips; }
    QLineEdit *placeEdit() const { return _place; }
    QPlainTextEdit *textEdit() const { return _text; }
    QPushButton *submitButton() const { return _submit; }
    QPushButton *cancelButton() const { return _cancel; }
    // The problem questions and the signal questions, shown or not.
    QWidget *problemSection() const { return _problemSection; }
    QWidget *signalSection() const { return _signalSection; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QPushButton *chip(QWidget *row);
    void refresh();
    void retranslate();
    void fit();
    void _submit_();
    LogFeedbackForm _form;
    std::optional<LogFeedback> _answer;
    QLabel *_title = nullptr;
    QLabel *_question = nullptr;
    QPushButton *_yes = nullptr;
    QPushButton *_no = nullptr;
    QScrollArea *_scroll = nullptr;
    QWidget *_content = nullptr;
    QWidget *_problemSection = nullptr;
    QWidget *_signalSection = nullptr;
    QList<QPushButton *> _timeChips;
    QList<QPushButton *> _typeChips;
    QList<QPushButton *> _signalChips;
    QList<QPushButton *> _durationChips;
    QLineEdit *_place = nullptr;
    QPlainTextEdit *_text = nullptr;
    QLabel *_textHint = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_submit = nullptr;
};

// Opens the questionnaire over `host` and waits for its answer; none when it
// was dismissed or went with its host.
QCoro::Task<std::optional<LogFeedback>> showFeedbackDialog(QWidget *host);

// The log view: the recent log lines as they arrive, saving them to a file,
// and submitting a fault report.
class LogViewPage : public QWidget {
    Q_OBJECT
public:
    explicit LogViewPage(QWidget *parent = nullptr);
    ~LogViewPage() override;

    LogViewPageState &state() { return *_state; }
    QPushButton *submitButton() const { return _submit; }
    QPushButton *saveButton() const { return _save; }
    QPlainTextEdit *lineList() const { return _list; }
    QLabel *emptyLabel() const { return _empty; }
    HomeSnackBar *snackBar() const { return _snack; }
    // The questionnaire while it is open.
    FeedbackDialog *openDialog() const;

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static constexpr int kNarrowWidth = 600;
    void refreshButtons();
    void _onNewLog();
    bool _nearEnd(const QScrollBar &bar, int value) const;
    void rebuildLines(const QStringList &lines);
    void appendLines(const QStringList &lines);
    LogViewPageState *_state = nullptr;
    QBoxLayout *_buttons = nullptr;
    QPushButton *_submit = nullptr;
    QPushButton *_save = nullptr;
    QStackedWidget *_stack = nullptr;
    QPlainTextEdit *_list = nullptr;
    QLabel *_empty = nullptr;
    HomeSnackBar *_snack = nullptr;
    qint64 _shownAdded = 0;
    // The view is at the newest line and stays there as lines come.
    bool _following = true;
};
