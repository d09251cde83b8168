#pragma once

#include "cloud/feedback_api.h"

#include <QDialog>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class PullRefreshArea;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

// The text dialog of a follow-up or a consultation: one field of at most
// 1000 characters with its counter. "提交" closes with the text trimmed;
// an empty text counts as no answer.
class FeedbackTextDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 1000;
    FeedbackTextDialog(QString titleSource, QString hintSource, QWidget *parent = nullptr);
    QPlainTextEdit *edit() const { return _edit; }
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *submitButton() const { return _submit; }
    QLabel *counter() const { return _counter; }
    std::optional<QString> result() const { return _result; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void limit();
    QString _titleSource, _hintSource;
    std::optional<QString> _result;
    QLabel *_title = nullptr;
    QPlainTextEdit *_edit = nullptr;
    QLabel *_counter = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_submit = nullptr;
};

// The user's support tickets with their conversations: follow-ups, a new
// consultation, pull to refresh. Replies unread when the screen opened carry
// "新" while it stays open; opening it marks them read in the cloud.
class FeedbackPage : public QWidget {
    Q_OBJECT
public:
    explicit FeedbackPage(QWidget *parent = nullptr);
    ~FeedbackPage() override;

    bool loading() const { return _loading; }
    const QSet<QString> &newReplyKeys() const { return _newReplyKeys; }
    // The ticket cards shown now.
    int ticketCount() const;
    QPushButton *consultButton() const { return _consultButton; }
    PullRefreshArea *refreshArea() const { return _area; }
    // The snack bar's text while one shows, else empty.
    QString snackText() const;

    using Send = std::function<QCoro::Task<QString>(QString text)>;
    void _followUp(const FeedbackTicket &ticket);
    void _consult();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static QCoro::Task<> _load(QPointer<FeedbackPage> self);
    static QCoro::Task<> _submit(QPointer<FeedbackPage> self, Send send, QString titleSource, QString hintSource);
    void rebuild();
    QWidget *_ticket(const FeedbackTicket &ticket, QWidget *parent);
    QWidget *_message(const FeedbackTicket &ticket, const FeedbackReply &reply, QWidget *parent);
    void showSnack(const QString &text);
    void placeFloating();

    bool _loading = true;
    QSet<QString> _newReplyKeys;
    QMetaObject::Connection _ticketsListener;
    PullRefreshArea *_area = nullptr;
    QPushButton *_consultButton = nullptr;
    QLabel *_snack = nullptr;
    int _snackSerial = 0;
};
