/*
 * Shows the user's support tickets as a scrolling list of cards and sends messages to support from
 * a small text dialog. The page draws what FeedbackApi already holds, refreshes it in a coroutine,
 * and builds the list anew when ticketsNotifier fires, the first load ends or the language
 * changes. A follow-up and a consultation each bind their data into a Send function and meet in
 * _submit, which opens the dialog, waits, sends and reports in the snack bar. The coroutines can
 * outlive the page, so they hold it by QPointer and check it after a wait before touching it.
 */
#include "screens/me/feedback_page.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/log_feedback_context.h"
#include "home/me_rules.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/pull_refresh_area.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// A page being replaced can still exist while its successor is open: the
// flag follows the number of pages, not the last one to go.
int g_feedbackPages = 0;

const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kGrey(0x8A, 0x90, 0x99);

// Plain text is forced because these labels also show ticket and message text, which a QLabel
// could otherwise take for rich text. Wrapping is on by default here; callers turn it off for
// short labels that share a row.
QLabel *textLabel(QWidget *parent, int pixels, QFont::Weight weight, const QColor &colour, const QString &name) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(AppTheme::font(pixels, weight));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Gives PullRefreshArea a function without arguments. It draws nothing itself: the page redraws
// through its ticketsNotifier connection.
QCoro::Task<> refreshTickets() { co_await FeedbackApi::refresh(); }

// The strings come by value so that the coroutine frame owns them while it is suspended. The
// returned text is an error message, and _submit reads an empty one as success.
QCoro::Task<QString> sendFollowUp(QString ticketId, QString text) {
    co_return co_await FeedbackApi::sendMessage(ticketId, text);
}

// All three parameters are QStrings, so the compiler won't notice a swap: the order is text,
// device name, uid, as in FeedbackApi::consult.
QCoro::Task<QString> sendConsult(QString text, QString deviceName, QString uid) {
    co_return co_await FeedbackApi::consult(text, deviceName, uid);
}

}  // namespace

// ---- FeedbackTextDialog --------------------------------------------------------

FeedbackTextDialog::FeedbackTextDialog(QString titleSource, QString hintSource, QWidget *parent)
    : QDialog(parent), _titleSource(std::move(titleSource)), _hintSource(std::move(hintSource)) {
    // The title and hint are kept as source phrases, not as translations, so that retranslate can
    // look them up again in another language.
    setObjectName(u"FeedbackTextDialog"_s);
    setModal(true);
    setFixedWidth(420);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceS);
    _title = textLabel(this, AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(), u"feedbackDialogTitle"_s);
    column->addWidget(_title);
    _edit = new QPlainTextEdit(this);
    _edit->setObjectName(u"feedbackDialogEdit"_s);
    _edit->setFont(AppTheme::font(AppTheme::kTextBody));
    // Four lines high; a longer text scrolls.
    _edit->setFixedHeight(QFontMetrics(_edit->font()).lineSpacing() * 4 + 20);
    _edit->setStyleSheet(u"QPlainTextEdit { border: 1px solid #C9CDD4; border-radius: 8px; padding: 4px; }"
                         u"QPlainTextEdit:focus { border-color: %1; }"_s.arg(AppTheme::css(AppTheme::accent())));
    column->addWidget(_edit);
    _counter = textLabel(this, 12, QFont::Normal, kGrey, u"feedbackDialogCounter"_s);
    _counter->setAlignment(Qt::AlignRight);
    column->addWidget(_counter);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"feedbackDialogCancel"_s);
    // A button in a QDialog is auto-default unless told otherwise, and Enter could then press it.
    _cancel->setAutoDefault(false);
    _cancel->setFlat(true);
    _cancel->setStyleSheet(u"QPushButton { border: none; padding: 8px 14px; color: %1; }"_s.arg(
        AppTheme::css(AppTheme::textSecondary())));
    buttons->addWidget(_cancel);
    _submit = new QPushButton(this);
    _submit->setObjectName(u"feedbackDialogSubmit"_s);
    _submit->setAutoDefault(false);
    _submit->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 18px; "
                           u"padding: 8px 20px; }"_s.arg(AppTheme::css(AppTheme::accent())));
    buttons->addWidget(_submit);
    column->addLayout(buttons);
    connect(_edit, &QPlainTextEdit::textChanged, this, [this] { limit(); });
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // An answer of blanks alone takes the same way out as Cancel and leaves _result unset, so the
    // caller has one case to test. Otherwise the trimmed text is stored before accept() ends the
    // dialog, because _submit reads it right after that.
    connect(_submit, &QPushButton::clicked, this, [this] {
        const QString text = _edit->toPlainText().trimmed();
        if (text.isEmpty()) {
            reject();
            return;
        }
        _result = text;
        accept();
    });
    // Fills in the texts of the labels and buttons built above and, through limit(), the first
    // counter value, 0/1000.
    retranslate();
    _edit->setFocus();
}

// Cuts the text after it has changed, so typing and pasting are held to the same bound. The length
// is counted in UTF-16 units, as QString does, so a character outside the basic plane takes two.
void FeedbackTextDialog::limit() {
    const QString text = _edit->toPlainText();
    if (text.size() > kMaxLength) {
        // setPlainText would emit textChanged and enter limit() again; the blocker holds that back
        // until the block ends.
        QSignalBlocker block(_edit);
        _edit->setPlainText(text.left(kMaxLength));
        // setPlainText puts the cursor at the start, and the next key typed would land there; it
        // is moved to the end of the shortened text.
        QTextCursor cursor = _edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        _edit->setTextCursor(cursor);
    }
    // The local text is still the uncut one, hence the min: after a paste that makes 1005
    // characters the field keeps the first 1000 and the counter reads 1000/1000.
    _counter->setText(u"%1/%2"_s.arg(std::min<qsizetype>(text.size(), kMaxLength)).arg(kMaxLength));
}

// Runs once from the constructor and again on a change of language. What the user has typed stays
// as it is, since only the placeholder is replaced.
void FeedbackTextDialog::retranslate() {
    _title->setText(::tr(_titleSource));
    _edit->setPlaceholderText(::tr(_hintSource));
    _cancel->setText(::tr(u"取消"_s));
    _submit->setText(::tr(u"提交"_s));
    limit();
}

void FeedbackTextDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

// ---- FeedbackPage --------------------------------------------------------------

FeedbackPage::FeedbackPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"FeedbackPage"_s);
    // Paired with the decrement in the destructor; the flag is set here again even if another page
    // has already set it.
    ++g_feedbackPages;
    feedbackPageOpen = true;
    AppTheme::fillBackground(this, AppTheme::background());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppTopBar(trMark(u"客服与反馈"_s), true, this));
    _area = new PullRefreshArea(&refreshTickets, this);
    _area->setObjectName(u"feedbackRefresh"_s);
    layout->addWidget(_area, 1);

    // The button is a child of the page but in no layout, so that it floats over the list. Its
    // place and size come from placeFloating, its text from rebuild.
    _consultButton = new QPushButton(this);
    _consultButton->setObjectName(u"feedbackConsult"_s);
    _consultButton->setCursor(Qt::PointingHandCursor);
    _consultButton->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    _consultButton->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: 24px; "
                                  u"padding: 0 22px; } QPushButton:pressed { background: %2; }"_s.arg(
                                      AppTheme::css(AppTheme::accent()), AppTheme::css(AppTheme::accentPressed())));
    _consultButton->setFixedHeight(48);
    connect(_consultButton, &QPushButton::clicked, this, [this] { _consult(); });

    _snack = textLabel(this, AppTheme::kTextSmall, QFont::Normal, Qt::white, u"feedbackSnack"_s);
    // This replaces the whole style sheet that textLabel has set, so the colour has to be named
    // again.
    _snack->setStyleSheet(u"color: white; background: rgba(30,32,36,0.92); border-radius: 8px; padding: 10px 14px;"_s);
    _snack->hide();

    // The handle is kept for the destructor, which cuts the connection by hand.
    _ticketsListener = connect(&FeedbackApi::ticketsNotifier(), &EpochNotifier::changed, this, [this] { rebuild(); });
    // Draws before the load starts: tickets already held appear at once, and with none the loading
    // sign shows instead of the empty hint.
    rebuild();
    startDetached(_load(QPointer<FeedbackPage>(this)));
}

FeedbackPage::~FeedbackPage() {
    // Cut while the page is still whole. Qt would drop the connection too, but not before the
    // QObject destructor, when the page's own members are already gone.
    QObject::disconnect(_ticketsListener);
    // With two pages alive the count is 2; when the first goes it is 1 and the flag stays true,
    // and the second brings it to 0 and clears it.
    if (--g_feedbackPages <= 0) {
        g_feedbackPages = 0;
        feedbackPageOpen = false;
    }
}

// Static, with the page as a QPointer, because the user may leave while the refresh runs. The
// unread keys must be gathered before markAllRead, which is there to end that very state. Marking
// goes ahead even if the page has closed meanwhile.
QCoro::Task<> FeedbackPage::_load(QPointer<FeedbackPage> self) {
    co_await FeedbackApi::refresh();
    // The replies unread now are the ones marked "新" while the screen stays.
    QSet<QString> keys;
    for (const FeedbackTicket &ticket : FeedbackApi::tickets()) {
        for (const FeedbackReply &reply : ticket.replies) {
            // The sender isn't checked here; _message does that and puts the mark on support's
            // replies alone.
            if (!reply.read) keys.insert(MeRules::_replyKey(ticket.id, reply));
        }
    }
    if (self) {
        // The set is filled here and nowhere else, once per page. A reply that arrives later by a
        // pull refresh therefore gets no mark until the screen is opened again.
        self->_newReplyKeys.unite(keys);
        // Must come before rebuild, which reads it to choose between the loading sign and the
        // empty hint.
        self->_loading = false;
        self->rebuild();
    }
    co_await FeedbackApi::markAllRead();
}

int FeedbackPage::ticketCount() const {
    // Counts by object name, so the name must stay the one that _ticket gives its cards.
    return _area->content() ? _area->content()->findChildren<QWidget *>(u"feedbackTicket"_s).size() : 0;
}

// isVisible is also false while the page itself is hidden, so the result is then empty even if the
// snack bar has not timed out.
QString FeedbackPage::snackText() const { return _snack->isVisible() ? _snack->text() : QString(); }

// Builds a complete new list on each call instead of updating cards in place, so no state may be
// kept in the cards. The floating button and the snack bar belong to the page and survive it.
void FeedbackPage::rebuild() {
    auto *host = new QWidget;
    AppTheme::fillBackground(host, AppTheme::background());
    auto *list = new QVBoxLayout(host);
    list->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    list->setSpacing(AppTheme::kSpaceM);
    const QList<FeedbackTicket> tickets = FeedbackApi::tickets();
    if (tickets.isEmpty()) {
        list->addSpacing(60);
        // Reached only without tickets: tickets already held are shown during the load, with no
        // loading sign.
        if (_loading) {
            auto *spinner = textLabel(host, AppTheme::kTextBody, QFont::Normal, AppTheme::textSecondary(),
                                      u"feedbackLoading"_s);
            spinner->setAlignment(Qt::AlignCenter);
            spinner->setText(u"…"_s);
            list->addWidget(spinner);
        } else {
            auto *hint = textLabel(host, AppTheme::kTextBody, QFont::Normal, AppTheme::textSecondary(),
                                   u"feedbackEmpty"_s);
            hint->setAlignment(Qt::AlignCenter);
            hint->setText(::tr(u"有问题可以点右下角「我要咨询」直接提问；遇到故障时，也可以在「我的」→「故障报告」里点「提交故障报告」并选择「遇到问题」。客服的回复会在这里通知您。"_s));
            hint->setMaximumWidth(AppTheme::kReadableWidth);
            // Centred by the row's stretches, not by an alignment: an aligned
            // item is laid out at its preferred width but given the height
            // its text takes at the column's width, which cuts a wrapped text.
            auto *row = new QHBoxLayout;
            row->addStretch(0);
            row->addWidget(hint, 1);
            row->addStretch(0);
            list->addLayout(row);
        }
    }
    for (const FeedbackTicket &ticket : tickets) list->addWidget(_ticket(ticket, host), 0, Qt::AlignHCenter);
    // Room under the last card for the floating button.
    list->addSpacing(72);
    list->addStretch(1);
    // The position is read before the content is swapped and put back after it, or a refresh would
    // throw the reader off their place. If the new list is shorter, the scroll bar limits the
    // value to its own range.
    const int scroll = _area->scrollArea()->verticalScrollBar() ? _area->scrollArea()->verticalScrollBar()->value() : 0;
    _area->setContent(host);
    _area->scrollArea()->verticalScrollBar()->setValue(scroll);
    // Set here rather than in the constructor so that a change of language reaches the button too.
    // A new text can change its width, which is why placeFloating follows.
    _consultButton->setText(::tr(u"我要咨询"_s));
    _consultButton->adjustSize();
    placeFloating();
}

QWidget *FeedbackPage::_ticket(const FeedbackTicket &ticket, QWidget *parent) {
    auto *card = new QWidget(parent);
    card->setObjectName(u"feedbackTicket"_s);
    // Lets the style sheet paint the background of this plain QWidget. The sheet selects by object
    // name, because a bare rule would pass on to the labels inside the card.
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(u"#feedbackTicket { background: white; border-radius: 12px; }"_s);
    card->setMaximumWidth(AppTheme::kReadableWidth);
    // Taking the smaller value keeps the minimum width from exceeding the maximum set above.
    card->setMinimumWidth(std::min(AppTheme::kReadableWidth, 360));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceS);
    column->setSpacing(AppTheme::kSpaceXs);

    auto *top = new QHBoxLayout;
    auto *when = textLabel(card, AppTheme::kTextSmall, QFont::Normal, kGrey, u"ticketWhen"_s);
    when->setText(trf(u"{0} 提交"_s, {verbatim(MeRules::_fmt(ticket.createdAt))}));
    top->addWidget(when, 1);
    const MeRules::TicketStatus status = MeRules::_status(ticket.status);
    // Resolved is green, replied takes the accent colour, and any other tone falls to grey.
    const QColor statusColour = status.tone == MeRules::TicketStatusTone::resolved  ? kGreen
                                : status.tone == MeRules::TicketStatusTone::replied ? AppTheme::accent()
                                                                                    : kGrey;
    auto *statusLabel = textLabel(card, AppTheme::kTextSmall, QFont::Bold, statusColour, u"ticketStatus"_s);
    statusLabel->setWordWrap(false);
    statusLabel->setText(status.label);
    top->addWidget(statusLabel);
    column->addLayout(top);

    auto *title = textLabel(card, AppTheme::kTextTitle, QFont::Bold, AppTheme::textPrimary(), u"ticketTitle"_s);
    title->setText(MeRules::_ticketTitle(ticket));
    column->addWidget(title);
    if (ticket.isConsult()) {
        auto *text = textLabel(card, AppTheme::kTextBody, QFont::Normal, AppTheme::textPrimary(), u"ticketText"_s);
        text->setText(ticket.text);
        column->addWidget(text);
    } else {
        for (const auto &[labelText, value] : MeRules::_faultRows(ticket)) {
            auto *row = new QLabel(card);
            row->setObjectName(u"ticketRow"_s);
            row->setWordWrap(true);
            // These rows are rich text because label and value differ in colour. The value is
            // escaped before its newlines become line breaks; in the other order the break tags
            // would be escaped as well and appear as text. Passing the four parts in one arg call
            // also keeps a %1 inside a value from being filled in.
            row->setTextFormat(Qt::RichText);
            row->setFont(AppTheme::font(AppTheme::kTextBody));
            // Outside text goes in escaped.
            row->setText(u"<span style=\"color:%1\">%2：</span><span style=\"color:%3\">%4</span>"_s.arg(
                AppTheme::css(kGrey), labelText.toHtmlEscaped(), AppTheme::css(AppTheme::textPrimary()),
                value.toHtmlEscaped().replace(u'\n', u"<br>"_s)));
            // The same row without markup, since text() returns the HTML.
            row->setProperty("plain", labelText + u"："_s + value);
            column->addWidget(row);
        }
    }
    for (const FeedbackReply &reply : ticket.replies) column->addWidget(_message(ticket, reply, card));

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *followUp = new QPushButton(card);
    followUp->setObjectName(u"ticketFollowUp"_s);
    followUp->setFlat(true);
    followUp->setCursor(Qt::PointingHandCursor);
    followUp->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::DemiBold));
    followUp->setStyleSheet(u"QPushButton { border: none; padding: 6px 4px; color: %1; }"_s.arg(
        AppTheme::css(AppTheme::accent())));
    followUp->setText(::tr(u"继续提问"_s));
    actions->addWidget(followUp);
    column->addLayout(actions);
    // The ticket is captured by copy: the reference points into the list local to rebuild, which
    // is gone by the time of a click.
    connect(followUp, &QPushButton::clicked, this, [this, ticket] { _followUp(ticket); });
    return card;
}

QWidget *FeedbackPage::_message(const FeedbackTicket &ticket, const FeedbackReply &reply, QWidget *parent) {
    auto *outer = new QWidget(parent);
    outer->setObjectName(reply.fromCustomer ? u"ticketMine"_s : u"ticketReply"_s);
    auto *row = new QHBoxLayout(outer);
    row->setContentsMargins(0, AppTheme::kSpaceXs, 0, 0);
    auto *block = new QWidget(outer);
    block->setObjectName(u"messageBlock"_s);
    block->setAttribute(Qt::WA_StyledBackground);
    const QColor primary = AppTheme::accent();
    block->setStyleSheet(reply.fromCustomer
                             ? u"#messageBlock { background: #F3F4F6; border: 1px solid #D9DCE1; border-radius: 8px; }"_s
                             : u"#messageBlock { background: rgba(%1,%2,%3,0.08); border: 1px solid %4; "
                               u"border-radius: 8px; }"_s.arg(primary.red())
                                   .arg(primary.green())
                                   .arg(primary.blue())
                                   .arg(AppTheme::css(primary)));
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(AppTheme::kSpaceM, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceS);
    column->setSpacing(2);
    auto *head = new QHBoxLayout;
    head->setSpacing(6);
    auto *who = textLabel(block, AppTheme::kTextSmall, QFont::DemiBold, reply.fromCustomer ? kGrey : primary,
                          u"messageFrom"_s);
    who->setWordWrap(false);
    who->setText(reply.fromCustomer ? ::tr(u"我"_s) : ::tr(u"客服回复"_s));
    head->addWidget(who);
    auto *at = textLabel(block, 12, QFont::Normal, kGrey, u"messageAt"_s);
    at->setWordWrap(false);
    at->setText(MeRules::_fmt(reply.at));
    head->addWidget(at);
    // The first draw happens before _load has filled the set, so marks appear with the rebuild at
    // the end of the load. The key must be built just as in _load, from ticket id and reply.
    if (!reply.fromCustomer && _newReplyKeys.contains(MeRules::_replyKey(ticket.id, reply))) {
        auto *mark = textLabel(block, AppTheme::kTextSmall, QFont::Bold, QColor(0xF2, 0x3B, 0x30), u"messageNew"_s);
        mark->setWordWrap(false);
        mark->setText(::tr(u"新"_s));
        head->addWidget(mark);
    }
    head->addStretch(1);
    column->addLayout(head);
    auto *text = textLabel(block, AppTheme::kTextBody, QFont::Normal, AppTheme::textPrimary(), u"messageText"_s);
    text->setText(reply.text);
    column->addWidget(text);
    // The user's own stand to the right, support's to the left.
    if (reply.fromCustomer) row->addSpacing(40);
    row->addWidget(block, 1);
    if (!reply.fromCustomer) row->addSpacing(40);
    return outer;
}

void FeedbackPage::_followUp(const FeedbackTicket &ticket) {
    // Only the id goes into the send function, so a rebuild that removes the card while the dialog
    // is open does no harm to the message.
    const QString id = ticket.id;
    // The lambda is no coroutine itself: it passes copies to one, so the running send doesn't
    // depend on the lambda's captures staying alive.
    Send send = [id](QString text) { return sendFollowUp(id, std::move(text)); };
    startDetached(_submit(QPointer<FeedbackPage>(this), std::move(send), trMark(u"继续提问"_s),
                          trMark(u"请输入您想补充或继续咨询的内容"_s)));
}

void FeedbackPage::_consult() {
    // Asked when the button is pressed: the device current then.
    const std::optional<LogFeedbackContext> context = LogFeedbackContextHook::read();
    // Both stay empty when there is no context or no device, and the consultation can still be
    // sent.
    QString uid;
    QString name;
    if (context && context->device) {
        uid = context->device->uid.toUpper();
        name = context->device->name;
    }
    // Name and uid are fixed before the dialog opens; switching devices while typing doesn't
    // change what the message refers to.
    Send send = [uid, name](QString text) { return sendConsult(std::move(text), name, uid); };
    startDetached(_submit(QPointer<FeedbackPage>(this), std::move(send), trMark(u"我要咨询"_s),
                          trMark(u"请描述您想咨询的问题，我们会尽快回复"_s)));
}

// Everything comes by value because the function is suspended twice, for the dialog and for the
// send. If the page goes during the first wait, nothing is sent; if it goes during the second, the
// message is already on its way and only the notice is dropped.
QCoro::Task<> FeedbackPage::_submit(QPointer<FeedbackPage> self, Send send, QString titleSource, QString hintSource) {
    if (!self) co_return;
    // The dialog is a child of the page and dies with it, so it is held by QPointer too.
    QPointer<FeedbackTextDialog> dialog = new FeedbackTextDialog(titleSource, hintSource, self);
    QPointer<QDialog> plain(dialog.data());
    co_await waitForDialog(plain);
    // This result() is the dialog's own optional text, which hides the int of QDialog::result(). A
    // dialog that is gone counts as no answer.
    std::optional<QString> text = dialog ? dialog->result() : std::nullopt;
    // Deleted later rather than now, since this code may be running from within one of the
    // dialog's own signals.
    if (dialog) dialog->deleteLater();
    if (!text || !self) co_return;
    QCoro::Task<QString> sending = send(*text);
    const QString error = co_await sending;
    if (!self) co_return;
    // The error is a source phrase and is translated only here, in the language current when the
    // answer arrives.
    self->showSnack(error.isEmpty() ? ::tr(u"已提交，客服回复后会在这里通知您"_s) : ::tr(error));
}

void FeedbackPage::showSnack(const QString &text) {
    _snack->setText(text);
    _snack->adjustSize();
    // Must come before placeFloating, which passes over a hidden snack bar.
    _snack->show();
    _snack->raise();
    placeFloating();
    // Each notice gets its own number so that an older timer can't hide a newer one. With notices
    // at 0 s and 2 s, the timer at 3 s holds 1, finds 2 and does nothing; the one at 5 s hides the
    // bar.
    const int serial = ++_snackSerial;
    QTimer::singleShot(3000, this, [this, serial] {
        if (serial == _snackSerial) _snack->hide();
    });
}

// Stands in for a layout for the two floating widgets, so it has to run after a change of page
// size, button text or snack text.
void FeedbackPage::placeFloating() {
    _consultButton->adjustSize();
    // At least 120 wide, so a short translation still gives a button of usable size.
    const QSize size(std::max(_consultButton->sizeHint().width(), 120), 48);
    _consultButton->resize(size);
    _consultButton->move(width() - size.width() - AppTheme::kSpaceL, height() - size.height() - AppTheme::kSpaceL);
    _consultButton->raise();
    if (_snack->isVisible()) {
        _snack->setMaximumWidth(std::max(200, width() - 2 * AppTheme::kSpaceL));
        _snack->adjustSize();
        // The lower edge ends up one kSpaceL above the button: the button's top is at height - 48
        // - kSpaceL, the bar's bottom at height - 48 - 2 * kSpaceL.
        _snack->move((width() - _snack->width()) / 2, height() - 48 - 2 * AppTheme::kSpaceL - _snack->height());
        _snack->raise();
    }
}

void FeedbackPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placeFloating();
}

void FeedbackPage::changeEvent(QEvent *event) {
    // A rebuild is enough for the cards, the hint and the button; a snack already showing keeps
    // the language it was set in.
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}
