/*
 * Builds the fault-report screen: a live view of the log buffer with buttons to submit a report
 * and to save the lines, plus the modal questionnaire behind submitting. The page gives its state
 * object callbacks for asking the questions and for showing and hiding messages; the state in turn
 * supplies the submit button's text and enabling. In the dialog a tap changes `_form`, refresh()
 * redraws the look from it, and submitting turns the form into the answer that
 * showFeedbackDialog() hands to its awaiting caller. New lines come by a buffer signal:
 * `_shownAdded` records how far the view has got, `_following` whether it keeps to the newest
 * line.
 */
#include "screens/me/log_view_page.h"

#include "core/l10n.h"
#include "core/log_buffer.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/home/home_shell.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/flow_layout.h"
#include "screens/widgets/navigator.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Lines about the picture, the thing most reports are about, stand out.
bool emphasised(const QString &line) {
    // The match is case-sensitive and works anywhere in the line: "FRAME 12" stands out, "frame
    // 12" does not.
    return line.contains(u"surface"_s) || line.contains(u"vo="_s) || line.contains(u"FRAME"_s) ||
           line.contains(u"[LIVE]"_s);
}

QColor emphasisColour() { return QColor(0xC0, 0x56, 0x00); }

// The size is in pixels, so it does not grow with the screen's font DPI. The style hint steers Qt
// to another fixed-width family if the system one cannot be matched.
QFont monospace(int pixelSize) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixelSize);
    return f;
}

enum class ButtonIcon { upload, save };

// An arrow over a tray: up for the upload, down for saving.
QIcon buttonIcon(ButtonIcon kind, const QColor &colour) {
    constexpr int side = 18;
    // Twice the logical side at a pixel ratio of 2: the bitmap is 36 by 36 pixels, while all the
    // coordinates below are in an 18 by 18 square.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath tray;
    tray.moveTo(3, 11.5);
    tray.lineTo(3, 15);
    tray.lineTo(15, 15);
    tray.lineTo(15, 11.5);
    p.drawPath(tray);
    // The shaft is the same for both kinds; only the head differs. For the upload it meets the
    // shaft's upper end at y 2.5, for saving the lower end at y 11.5.
    p.drawLine(QPointF(9, 2.5), QPointF(9, 11.5));
    QPainterPath head;
    if (kind == ButtonIcon::upload) {
        head.moveTo(5.5, 6);
        head.lineTo(9, 2.5);
        head.lineTo(12.5, 6);
    } else {
        head.moveTo(5.5, 8);
        head.lineTo(9, 11.5);
        head.lineTo(12.5, 8);
    }
    p.drawPath(head);
    // The painter has to let go of the pixmap before the icon takes its copy.
    p.end();
    return QIcon(pixmap);
}

// Takes the source text, not a translation, and the label keeps no member pointer: retranslate()
// has no line for these headings, so a plain QLabel here would not follow a change of language.
QLabel *sectionLabel(const QString &source, QWidget *parent) {
    auto *label = new TranslatedLabel(source, {}, parent);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(AppTheme::kTextBody, QFont::Bold));
    AppTheme::setTextColour(label, AppTheme::textPrimary());
    return label;
}

// One chip's look: chosen ones have an accent border and a bold label,
// without a check mark.
void styleChip(QPushButton *chip, bool chosen) {
    QFont f = AppTheme::font(AppTheme::kTextSmall, chosen ? QFont::Bold : QFont::Normal);
    chip->setFont(f);
    // A chosen chip is bold and has a border one pixel thicker, so its size changes with its state
    // and a row may wrap differently. That is why refresh() ends in fit().
    chip->setStyleSheet(u"QPushButton { background: %1; color: %2; border: %3px solid %4; border-radius: 14px;"
                        " padding: 4px 12px; min-height: 20px; }"
                        "QPushButton:focus { border: 2px solid %5; }"_s.arg(
                            AppTheme::css(chosen ? AppTheme::surface() : AppTheme::background()),
                            AppTheme::css(chosen ? AppTheme::accent() : AppTheme::textPrimary()),
                            chosen ? u"2"_s : u"1"_s,
                            AppTheme::css(chosen ? AppTheme::accent() : AppTheme::divider()),
                            AppTheme::css(AppTheme::accent())));
}

// The two halves of the yes/no switch.
void styleSwitchHalf(QPushButton *half, bool chosen) {
    half->setFont(AppTheme::font(AppTheme::kTextBody, chosen ? QFont::DemiBold : QFont::Normal));
    // The third colour is used twice: focus thickens the border but keeps its colour, while a
    // focused chip changes to the accent colour.
    half->setStyleSheet(u"QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                        " padding: 6px 12px; min-height: 22px; }"
                        "QPushButton:focus { border: 2px solid %3; }"_s.arg(
                            AppTheme::css(chosen ? AppTheme::accent() : AppTheme::surface()),
                            AppTheme::css(chosen ? QColor(Qt::white) : AppTheme::textPrimary()),
                            AppTheme::css(chosen ? AppTheme::accent() : AppTheme::divider())));
}

}  // namespace

// ---- the questionnaire ---------------------------------------------------------------

FeedbackDialog::FeedbackDialog(QWidget *parent) : QDialog(parent) {
    setObjectName(u"feedbackDialog"_s);
    setModal(true);
    // With CustomizeWindowHint only the hints named here apply, so the title bar has no close
    // button. Cancel and the Escape key, which QDialog turns into a reject, remain as ways out.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, AppTheme::kSpaceXl, 0, AppTheme::kSpaceL);
    outer->setSpacing(AppTheme::kSpaceM);

    _title = new QLabel(this);
    _title->setObjectName(u"dialogTitle"_s);
    _title->setWordWrap(true);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    AppTheme::setTextColour(_title, AppTheme::textPrimary());
    auto *titleRow = new QHBoxLayout;
    // The side margins sit on the title row, not on the outer layout, so the scroll area spans the
    // full dialog width. fit() relies on this when it measures the title at the reduced width and
    // the questions at the full one.
    titleRow->setContentsMargins(AppTheme::kSpaceXl, 0, AppTheme::kSpaceXl, 0);
    titleRow->addWidget(_title);
    outer->addLayout(titleRow);

    // The questions scroll when they are taller than the room the dialog has.
    auto *scroll = new QScrollArea(this);
    _scroll = scroll;
    scroll->setObjectName(u"feedbackQuestions"_s);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(scroll->viewport(), AppTheme::surface());
    _content = new QWidget;
    AppTheme::fillBackground(_content, AppTheme::surface());
    auto *column = new QVBoxLayout(_content);
    column->setContentsMargins(AppTheme::kSpaceXl, 0, AppTheme::kSpaceXl, 0);
    column->setSpacing(AppTheme::kSpaceS);
    scroll->setWidget(_content);
    outer->addWidget(scroll, 1);

    _question = new QLabel(_content);
    _question->setWordWrap(true);
    _question->setFont(AppTheme::font(AppTheme::kTextBody));
    AppTheme::setTextColour(_question, AppTheme::textBody());
    column->addWidget(_question);
    auto *switchRow = new QHBoxLayout;
    switchRow->setSpacing(AppTheme::kSpaceS);
    _yes = new QPushButton(_content);
    _yes->setObjectName(u"problemYes"_s);
    _no = new QPushButton(_content);
    _no->setObjectName(u"problemNo"_s);
    for (QPushButton *half : {_yes, _no}) {
        // No button here may be an auto-default one: QDialog would press it when Enter is typed in
        // the place field.
        half->setAutoDefault(false);
        half->setCursor(Qt::PointingHandCursor);
        switchRow->addWidget(half, 1);
    }
    // The handlers change only the form; the look of both halves is derived from the one flag in
    // refresh(), so they cannot both appear chosen.
    connect(_yes, &QPushButton::clicked, this, [this] {
        _form._problem = true;
        refresh();
    });
    connect(_no, &QPushButton::clicked, this, [this] {
        _form._problem = false;
        refresh();
    });
    column->addLayout(switchRow);

    _problemSection = new QWidget(_content);
    auto *problem = new QVBoxLayout(_problemSection);
    problem->setContentsMargins(0, AppTheme::kSpaceS, 0, 0);
    problem->setSpacing(AppTheme::kSpaceS);
    column->addWidget(_problemSection);

    // The layout installs itself on the row widget. chip() adds to `row->layout()`, so a row must
    // have gone through this, or have been given a FlowLayout by hand as further down, before it
    // gets its first chip.
    auto chipRow = [this](QVBoxLayout *into) {
        auto *row = new QWidget(_problemSection);
        new FlowLayout(row, AppTheme::kSpaceS);
        into->addWidget(row);
        return row;
    };

    problem->addWidget(sectionLabel(trMark(u"大约什么时候发生（选填）"_s), _problemSection));
    QWidget *times = chipRow(problem);
    for (int i = 0; i < LogFeedbackForm::times().size(); ++i) {
        QPushButton *c = chip(times);
        c->setObjectName(u"timeChip"_s);
        // The loop index is stored in the handler and is also the chip's position in `_timeChips`.
        // refresh() and retranslate() pair chips with the form's list by that position, so chips
        // must be appended in list order and none left out.
        connect(c, &QPushButton::clicked, this, [this, i] {
            _form.tapTime(i);
            refresh();
        });
        _timeChips.append(c);
    }

    problem->addWidget(sectionLabel(trMark(u"问题类型（可多选，选填）"_s), _problemSection));
    QWidget *types = chipRow(problem);
    for (const QString &type : LogFeedbackForm::problemTypes()) {
        QPushButton *c = chip(types);
        c->setObjectName(u"typeChip"_s);
        // Types are remembered by their source text, not by index, since several can be chosen at
        // once. The text is captured by value, as the loop variable is gone when the chip is
        // tapped.
        connect(c, &QPushButton::clicked, this, [this, type] {
            _form.toggleType(type);
            refresh();
        });
        _typeChips.append(c);
    }

    // A child of the problem section, so answering "no problem" hides it too, whatever
    // asksSignal() says.
    _signalSection = new QWidget(_problemSection);
    auto *signal = new QVBoxLayout(_signalSection);
    signal->setContentsMargins(0, 0, 0, 0);
    signal->setSpacing(AppTheme::kSpaceS);
    problem->addWidget(_signalSection);
    signal->addWidget(sectionLabel(trMark(u"当时信号情况（选填）"_s), _signalSection));
    auto *signalRow = new QWidget(_signalSection);
    new FlowLayout(signalRow, AppTheme::kSpaceS);
    signal->addWidget(signalRow);
    for (int i = 0; i < LogFeedbackForm::signalStates().size(); ++i) {
        QPushButton *c = chip(signalRow);
        c->setObjectName(u"signalChip"_s);
        connect(c, &QPushButton::clicked, this, [this, i] {
            _form.tapSignal(i);
            refresh();
        });
        _signalChips.append(c);
    }
    signal->addWidget(sectionLabel(trMark(u"当时在什么地方（选填）"_s), _signalSection));
    _place = new QLineEdit(_signalSection);
    _place->setObjectName(u"placeEdit"_s);
    _place->setMaxLength(LogFeedbackForm::kPlaceMaxLength);
    _place->setFont(AppTheme::font(AppTheme::kTextBody));
    // Typed text goes straight into the form without a refresh(): it changes no chip and no
    // section, and the field keeps its height.
    connect(_place, &QLineEdit::textChanged, this, [this](const QString &text) { _form._place = text; });
    signal->addWidget(_place);
    signal->addWidget(sectionLabel(trMark(u"大约持续了多久（选填）"_s), _signalSection));
    auto *durationRow = new QWidget(_signalSection);
    new FlowLayout(durationRow, AppTheme::kSpaceS);
    signal->addWidget(durationRow);
    for (int i = 0; i < LogFeedbackForm::durations().size(); ++i) {
        QPushButton *c = chip(durationRow);
        c->setObjectName(u"durationChip"_s);
        connect(c, &QPushButton::clicked, this, [this, i] {
            _form.tapDuration(i);
            refresh();
        });
        _durationChips.append(c);
    }

    problem->addWidget(sectionLabel(trMark(u"问题描述（选填）"_s), _problemSection));
    _text = new QPlainTextEdit(_problemSection);
    _text->setObjectName(u"descriptionEdit"_s);
    _text->setFont(AppTheme::font(AppTheme::kTextBody));
    // Tab moves on to the next control instead of putting a tab character into the text, so the
    // dialog can be walked through by keyboard.
    _text->setTabChangesFocus(true);
    {
        // Two to four lines of text.
        const int line = QFontMetrics(_text->font()).lineSpacing();
        // Frame and document margin count at both the top and the bottom. With a line of 20
        // pixels, a frame width of 1 and a margin of 4 this is 10, giving a height between 50 and
        // 90.
        const int frame = 2 * (_text->frameWidth() + int(_text->document()->documentMargin()));
        _text->setMinimumHeight(2 * line + frame);
        _text->setMaximumHeight(4 * line + frame);
    }
    connect(_text, &QPlainTextEdit::textChanged, this, [this] {
        QString text = _text->toPlainText();
        // QPlainTextEdit has no length limit of its own, unlike the line edit above, so it is
        // enforced after each change. The size counts UTF-16 units: a character outside the basic
        // plane, such as most emoji, counts as two.
        if (text.size() > LogFeedbackForm::kTextMaxLength) {
            // A paste past the limit keeps its head, as a line edit would.
            text.truncate(LogFeedbackForm::kTextMaxLength);
            // Without the blocker setPlainText() would emit textChanged and run this handler again
            // from within itself. The cursor is then moved because replacing the text puts it back
            // at the start.
            const QSignalBlocker block(_text);
            _text->setPlainText(text);
            _text->moveCursor(QTextCursor::End);
        }
        _form._text = text;
    });
    problem->addWidget(_text);
    column->addStretch(1);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(AppTheme::kSpaceXl, 0, AppTheme::kSpaceXl, 0);
    buttons->setSpacing(AppTheme::kSpaceS);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"cancelButton"_s);
    AppTheme::styleTextButton(_cancel);
    _cancel->setAutoDefault(false);
    _submit = new QPushButton(this);
    _submit->setObjectName(u"submitButton"_s);
    AppTheme::stylePrimaryButton(_submit, 38);
    _submit->setAutoDefault(false);
    buttons->addStretch(1);
    buttons->addWidget(_cancel);
    buttons->addWidget(_submit);
    outer->addLayout(buttons);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_submit, &QPushButton::clicked, this, [this] { _submit_(); });

    // Also when it is the root a change of language is announced to.
    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this] { retranslate(); });
    // The chips, switch halves and buttons were created without text and get their first one here.
    // refresh() then sets styles and visibility and measures the dialog again, so both calls need
    // every widget above to exist.
    retranslate();
    refresh();
}

// Creates a chip without text or style; retranslate() and refresh() supply those once it is in its
// list. The row must already have a layout, as it is used here without a check.
QPushButton *FeedbackDialog::chip(QWidget *row) {
    auto *c = new QPushButton(row);
    c->setCursor(Qt::PointingHandCursor);
    c->setAutoDefault(false);
    row->layout()->addWidget(c);
    return c;
}

// Derives the whole look from `_form` and keeps no state of its own, so it can be called at any
// time after construction. A handler that changes a choice has to call it, or the screen shows the
// old one.
void FeedbackDialog::refresh() {
    styleSwitchHalf(_yes, _form._problem);
    styleSwitchHalf(_no, !_form._problem);
    _problemSection->setVisible(_form._problem);
    _signalSection->setVisible(_form.asksSignal());
    // A chip is chosen when its position equals the stored index, so at most one in the row is,
    // and none when the index matches no chip.
    for (int i = 0; i < _timeChips.size(); ++i) styleChip(_timeChips[i], _form._whenIndex == i);
    for (int i = 0; i < _typeChips.size(); ++i)
        styleChip(_typeChips[i], _form._types.contains(LogFeedbackForm::problemTypes()[i]));
    for (int i = 0; i < _signalChips.size(); ++i) styleChip(_signalChips[i], _form._signalIndex == i);
    for (int i = 0; i < _durationChips.size(); ++i) styleChip(_durationChips[i], _form._lostIndex == i);
    fit();
}

// Sets every text that does not belong to a self-translating heading. The form is untouched, so
// choices and typed text survive a change of language. Wrapped lines and chip widths differ
// between languages, hence the new fit() at the end.
void FeedbackDialog::retranslate() {
    setWindowTitle(::tr(u"提交故障报告"_s));
    _title->setText(::tr(u"提交故障报告"_s));
    _question->setText(::tr(u"是否遇到了问题？"_s));
    _yes->setText(::tr(u"遇到问题"_s));
    _no->setText(::tr(u"没有问题"_s));
    for (int i = 0; i < _timeChips.size(); ++i) _timeChips[i]->setText(::tr(LogFeedbackForm::times()[i].label));
    for (int i = 0; i < _typeChips.size(); ++i) _typeChips[i]->setText(::tr(LogFeedbackForm::problemTypes()[i]));
    for (int i = 0; i < _signalChips.size(); ++i) _signalChips[i]->setText(::tr(LogFeedbackForm::signalStates()[i]));
    for (int i = 0; i < _durationChips.size(); ++i) _durationChips[i]->setText(::tr(LogFeedbackForm::durations()[i]));
    _place->setPlaceholderText(::tr(u"例如：地下车库、某某隧道、小区停车场"_s));
    _text->setPlaceholderText(::tr(u"例如：直播一直在缓冲；下载到一半很慢"_s));
    _cancel->setText(::tr(u"取消"_s));
    _submit->setText(::tr(u"提交"_s));
    fit();
}

// Sizes the dialog in two passes: first an estimate from size hints, then a correction from the
// real layout. Both heights are capped by the same room, so a long questionnaire scrolls instead
// of growing past it.
void FeedbackDialog::fit() {
    // As tall as the questions need, within the window it covers; the rest
    // scrolls.
    setFixedWidth(kWidth);
    // Chips and the switch have just been restyled: their sizes are new
    // before the layouts' caches have heard of it.
    for (QWidget *w : findChildren<QWidget *>()) w->updateGeometry();
    for (QLayout *l : findChildren<QLayout *>()) l->invalidate();
    layout()->invalidate();
    const QMargins margins = layout()->contentsMargins();
    const int titleWidth = kWidth - 2 * AppTheme::kSpaceXl;
    // All that is not questions: the outer margins, the two gaps between title, questions and
    // buttons, the title at its wrapped height, and the taller of the two buttons.
    const int chrome = margins.top() + margins.bottom() + 2 * layout()->spacing() + _title->heightForWidth(titleWidth) +
                       std::max(_submit->sizeHint().height(), _cancel->sizeHint().height());
    // Includes the column's own side margins, so it is asked for the full dialog width. Hidden
    // sections take no room in it, which is how the dialog shrinks when "no problem" is chosen.
    const int content = _content->layout()->totalHeightForWidth(kWidth);
    int room = 640;
    // The host's whole window counts, not just the host widget. The floor of 320 wins over a small
    // window: one 300 pixels high still gives the dialog up to 320.
    if (QWidget *host = parentWidget()) room = std::max(320, host->window()->height() - 2 * AppTheme::kSpaceXl);
    setFixedHeight(std::min(room, chrome + content));
    // What the estimate missed (a title or button taller than its hint) is
    // read off the laid-out dialog.
    layout()->activate();
    // The layout has just been activated, so the viewport has its real height. If the questions
    // need 400 pixels and it got 392, the dialog grows by 8, unless that would exceed the room.
    const int missing = content - _scroll->viewport()->height();
    if (missing > 0) setFixedHeight(std::min(room, height() + missing));
}

// The answer must be stored before accept(): that call ends the dialog, and the waiting
// showFeedbackDialog() reads answer() afterwards. Cancelling goes through reject() and leaves
// `_answer` untouched.
void FeedbackDialog::_submit_() {
    _answer = _form._submit();
    accept();
}

// The same texts may be set twice, by this event and by the notifier connected in the constructor;
// the second pass changes nothing.
void FeedbackDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

QCoro::Task<std::optional<LogFeedback>> showFeedbackDialog(QWidget *host) {
    // Owned by the host: a host that closes takes the dialog with it, and the
    // wait ends with none.
    QPointer<FeedbackDialog> dialog = new FeedbackDialog(host);
    // The dialog's result code is not read: whether answer() holds a value already tells
    // submitting from cancelling.
    QCoro::Task<int> waiting = waitForDialog(QPointer<QDialog>(dialog.data()));
    co_await std::move(waiting);
    // The pointer turned null if the host was destroyed during the wait. For the same reason
    // `host` itself is not used after the co_await.
    if (!dialog) co_return std::nullopt;
    // Copied out while the dialog still exists; the copy is what the caller gets, so it does not
    // depend on when the deferred delete runs.
    const std::optional<LogFeedback> answer = dialog->answer();
    // Its text fields go after the dialog's last frame.
    dialog->deleteLater();
    co_return answer;
}

// ---- the screen -------------------------------------------------------------------------

LogViewPage::LogViewPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"LogViewPage"_s);
    QScrollArea *scroll = AppTopBar::framePage(this, u"故障报告"_s, true, AppTheme::background());
    auto *canvas = new QWidget;
    AppTheme::fillBackground(canvas, AppTheme::background());
    auto *column = new QVBoxLayout(canvas);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceS);
    scroll->setWidget(canvas);

    // Kept as a member because resizeEvent() turns its direction; the one given here only holds
    // until the first resize.
    _buttons = new QBoxLayout(QBoxLayout::LeftToRight);
    QBoxLayout *buttons = _buttons;
    buttons->setSpacing(AppTheme::kSpaceS);
    _submit = new QPushButton(canvas);
    _submit->setObjectName(u"submitReportButton"_s);
    AppTheme::stylePrimaryButton(_submit, 40);
    _submit->setIcon(buttonIcon(ButtonIcon::upload, Qt::white));
    _save = new QPushButton(canvas);
    _save->setObjectName(u"saveLogButton"_s);
    _save->setIcon(buttonIcon(ButtonIcon::save, AppTheme::textPrimary()));
    _save->setFont(AppTheme::font(AppTheme::kTextBody));
    _save->setCursor(Qt::PointingHandCursor);
    _save->setMinimumHeight(40);
    _save->setStyleSheet(u"QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 20px;"
                         " padding: 0 18px; }"
                         "QPushButton:hover { border-color: %4; }"
                         "QPushButton:focus { border: 2px solid %4; }"_s.arg(
                             AppTheme::css(AppTheme::surface()), AppTheme::css(AppTheme::textPrimary()),
                             AppTheme::css(AppTheme::divider()), AppTheme::css(AppTheme::accent())));
    buttons->addWidget(_submit, 1);
    buttons->addWidget(_save, 1);
    column->addLayout(buttons);

    auto *hint = new TranslatedLabel(
        trMark(u"提交时会同时带上手机和设备的运行日志，供客服排查问题；每分钟最多提交一次。"_s), {}, canvas);
    hint->setObjectName(u"logHint"_s);
    hint->setWordWrap(true);
    hint->setFont(AppTheme::font(AppTheme::kTextSmall));
    AppTheme::setTextColour(hint, AppTheme::textSecondary());
    column->addWidget(hint);

    _stack = new QStackedWidget(canvas);
    _list = new QPlainTextEdit(_stack);
    _list->setObjectName(u"logLines"_s);
    _list->setReadOnly(true);
    _list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _list->setFont(monospace(11));
    // The view drops its oldest blocks by itself past the buffer's limit, so appendLines() can add
    // at the end without trimming.
    _list->setMaximumBlockCount(LogBuffer::kMaxLines);
    _list->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _list->setFrameShape(QFrame::NoFrame);
    _list->setStyleSheet(u"QPlainTextEdit { background: %1; color: %2; border-radius: 8px; }"_s.arg(
        AppTheme::css(AppTheme::surface()), AppTheme::css(AppTheme::textBody())));
    _empty = new TranslatedLabel(trMark(u"暂无日志"_s), {}, _stack);
    _empty->setObjectName(u"noLogLines"_s);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setFont(AppTheme::font(AppTheme::kTextBody));
    AppTheme::setTextColour(_empty, AppTheme::textMuted());
    _stack->addWidget(_list);
    _stack->addWidget(_empty);
    _stack->setMinimumHeight(160);
    column->addWidget(_stack, 1);

    _snack = new HomeSnackBar(this);

    // The callbacks are held by the state object and may be called from a task that resumes late,
    // so they go through a guarded pointer and do nothing once the page is gone.
    QPointer<LogViewPage> self(this);
    LogViewPageState::View view;
    view.askFeedback = [self]() -> QCoro::Task<std::optional<LogFeedback>> {
        // This callback is not itself a coroutine, it only returns one. Without a page it still
        // has to hand back a task that can be awaited, so an inner coroutine yields "no answer" at
        // once.
        if (!self) return []() -> QCoro::Task<std::optional<LogFeedback>> { co_return std::nullopt; }();
        return showFeedbackDialog(self);
    };
    view.showMessage = [self](const QString &text, qint64 durationMs) {
        // A duration of zero or less means the snack bar's default time.
        if (self) self->_snack->showNotice(text, durationMs > 0 ? durationMs : HomeSnackBar::kDefaultMs);
    };
    view.hideMessage = [self] {
        if (self) self->_snack->hide();
    };
    _state = new LogViewPageState(std::move(view), this);
    connect(_state, &LogViewPageState::changed, this, &LogViewPage::refreshButtons);
    connect(_submit, &QPushButton::clicked, _state, &LogViewPageState::uploadToServer);
    connect(_save, &QPushButton::clicked, _state, &LogViewPageState::saveAll);
    connect(&LogBuffer::revision(), &EpochNotifier::changed, this, &LogViewPage::_onNewLog);

    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, &LogViewPage::refreshButtons);

    // The view follows the newest line until the user scrolls away from it,
    // and again once they scroll back. The range can still grow after the
    // lines went in (a wrapped line gets its height when it is laid out, as
    // it is drawn), so the following is kept on every change of the range.
    QScrollBar *bar = _list->verticalScrollBar();
    // Scrolls made by the code pass through here too, not only the user's. _onNewLog() therefore
    // saves the flag before it changes the text and restores it afterwards.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { _following = _nearEnd(*bar, value); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (_following) bar->setValue(max);
    });

    // Fills the view and sets `_shownAdded` to the buffer's count in one call, so the next
    // _onNewLog() adds just what came after this snapshot.
    rebuildLines(LogBuffer::snapshot(&_shownAdded));
    refreshButtons();
    // The newest lines first in view.
    bar->setValue(bar->maximum());
}

bool LogViewPage::_nearEnd(const QScrollBar &bar, int value) const {
    // The bar counts lines; the slack is in pixels.
    const int slackLines =
        int(std::ceil(double(LogViewPageState::kFollowSlackPx) / std::max(1, _list->fontMetrics().lineSpacing())));
    // With a slack of 40 pixels and a line spacing of 15, the quotient is rounded up to 3 lines:
    // at a maximum of 100, a value of 97 still counts as the end and 96 does not. A maximum of 0
    // means everything fits, which also counts as the end.
    return bar.maximum() == 0 || value >= bar.maximum() - slackLines;
}

// Runs while the page's child widgets still exist; QWidget's own destructor deletes them after
// this body.
LogViewPage::~LogViewPage() { _state->dispose(); }

// A dialog that has been answered stays a child until its deferred delete runs, so being found is
// not enough and visibility decides.
FeedbackDialog *LogViewPage::openDialog() const {
    for (FeedbackDialog *d : findChildren<FeedbackDialog *>())
        if (d->isVisible()) return d;
    return nullptr;
}

// Reads everything from the state, so `_state` must exist before the first call. It runs on each
// change the state announces and on a change of language.
void LogViewPage::refreshButtons() {
    _submit->setText(_state->submitText());
    _submit->setEnabled(_state->submitEnabled());
    _save->setText(::tr(u"保存到本地"_s));
}

// Clearing leaves one empty block, the condition appendLines() tests for to put its first line
// there. With no lines this ends on the "no log" label.
void LogViewPage::rebuildLines(const QStringList &lines) {
    _list->clear();
    appendLines(lines);
}

void LogViewPage::appendLines(const QStringList &lines) {
    // A cursor of its own on the document, so the insertion does not go to where the user has
    // clicked or selected in the view.
    QTextCursor cursor(_list->document());
    cursor.movePosition(QTextCursor::End);
    // Groups all insertions into one edit, so the document is laid out once for the batch and not
    // after each line.
    cursor.beginEditBlock();
    QTextCharFormat plain;
    QTextCharFormat strong;
    QFont bold = _list->font();
    bold.setBold(true);
    strong.setFont(bold);
    strong.setForeground(emphasisColour());
    for (const QString &line : lines) {
        // The document starts with one empty block: the first line goes there.
        if (!_list->document()->isEmpty()) cursor.insertBlock(QTextBlockFormat(), plain);
        cursor.insertText(line, emphasised(line) ? strong : plain);
    }
    cursor.endEditBlock();
    // An empty document shows the label, any other the list. Both callers of this path, the append
    // and the rebuild, get the switch from here.
    _stack->setCurrentWidget(_list->document()->isEmpty() ? static_cast<QWidget *>(_empty) : _list);
}

// Brings the view up to date from a fresh snapshot, adding only the missing lines where it can.
// Several lines announced together, or an announcement that came late, are handled by the count
// and not by the number of calls.
void LogViewPage::_onNewLog() {
    if (!_state->mounted()) return;
    qint64 total = 0;
    const QStringList lines = LogBuffer::snapshot(&total);
    // The total counts lines ever added, not those held. If 1000 were shown and the total is now
    // 1003 with 500 lines in the buffer, 3 are new and the last 3 of the snapshot, from index 497,
    // are appended.
    const qint64 added = total - _shownAdded;
    if (added == 0) return;
    QScrollBar *bar = _list->verticalScrollBar();
    const bool follow = _following;
    const int keepValue = bar->value();
    // Appending works only if the view holds what precedes the new lines. A total that went back,
    // more new lines than the buffer still holds, an empty view against a filled buffer or the
    // reverse, or a view too short all force a rebuild. For example, 10 blocks plus 3 new lines
    // cannot match a buffer of 20.
    if (added < 0 || added > lines.size() || _list->document()->isEmpty() != lines.isEmpty() ||
        _list->blockCount() + added < lines.size()) {
        rebuildLines(lines);
    } else {
        appendLines(lines.mid(lines.size() - int(added)));
    }
    _shownAdded = total;
    // Lines dropped at the top (a full buffer, a rebuild) move the value; the
    // user's place, or the end, is put back.
    _following = follow;
    bar->setValue(follow ? bar->maximum() : keepValue);
}

// A width equal to kNarrowWidth already counts as wide enough for the row.
void LogViewPage::resizeEvent(QResizeEvent *event) {
    // Side by side where there is room, one above the other on a narrow
    // window.
    _buttons->setDirection(width() < kNarrowWidth ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    QWidget::resizeEvent(event);
}

// The hint and the "no log" text are TranslatedLabels, so only the two buttons are set again here.
void LogViewPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) refreshButtons();
    QWidget::changeEvent(event);
}
