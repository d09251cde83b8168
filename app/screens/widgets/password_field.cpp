/*
 * Builds a captioned password input with an eye button inside it and a note line below, along with
 * the styling helpers it is made from. Texts are kept in source form, and a language change runs
 * retranslate(), which resolves caption, tip and note again. Setters store their value and call
 * the matching refresh method: refreshNote() for the note and the caption's colour, refreshLook()
 * for the frame. The note label breaks its text into lines through one function for both measuring
 * and painting, so the two agree.
 */
#include "screens/widgets/password_field.h"

#include "core/l10n.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_eye_icon.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// The frame of an input at rest: a little darker than the dividers between
// rows, so that an empty input on white still reads as one.
QColor restingFrame() { return QColor(0xC9, 0xCD, 0xD3); }

// Room between the trailing button and the input's end.
constexpr int kTrailingGap = 6;

}  // namespace

QString FieldText::text() const { return args.isEmpty() ? ::tr(source) : trf(source, args); }

// ---- FieldNoteLabel -------------------------------------------------------------

FieldNoteLabel::FieldNoteLabel(QWidget *parent) : QWidget(parent), _colour(AppTheme::textSecondary()) {
    setFont(AppTheme::font(AppTheme::kTextSmall));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TranslucentBackground);
    // Has to start hidden: setText() returns early for an empty text, which equals the initial
    // one, and would not hide the label.
    hide();
}

void FieldNoteLabel::setText(const QString &text) {
    if (text == _text) return;
    _text = text;
    setAccessibleName(text);
    setVisible(!text.isEmpty());
    updateGeometry();
    update();
}

void FieldNoteLabel::setMaxLines(int lines) {
    // At least one line, since shownLines() reads the span at `shown - 1`.
    _maxLines = std::max(1, lines);
    updateGeometry();
    update();
}

void FieldNoteLabel::setColour(const QColor &colour) {
    if (colour == _colour) return;
    _colour = colour;
    update();
}

QStringList FieldNoteLabel::shownLines(int width) const {
    // Past this point the layout yields at least one line, which the cut further down relies on.
    if (_text.isEmpty() || width <= 0) return {};
    QString text = _text;
    // QTextLayout breaks at a line separator, not at '\n'. One character replaces one, and the
    // spans below index into this copy.
    text.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    // Chinese has no spaces: a line may break between any two characters.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    struct Span {
        int start, length;
    };
    QList<Span> spans;
    layout.beginLayout();
    // A line's length is known only after setLineWidth(). The lines past the limit are laid out
    // too, because their number tells whether the text must be cut.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();

    auto clean = [](QString s) {
        s.remove(QChar::LineSeparator);
        while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
        return s;
    };
    QStringList lines;
    const int shown = std::min<int>(int(spans.size()), _maxLines);
    for (int i = 0; i < shown; ++i) lines << clean(text.mid(spans[i].start, spans[i].length));
    if (spans.size() > _maxLines) {
        // Whatever does not fit goes into the last line, cut with "…".
        QString rest = text.mid(spans[shown - 1].start);
        rest.replace(QChar::LineSeparator, u' ');
        lines.back() = QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width);
    }
    return lines;
}

int FieldNoteLabel::heightForWidth(int width) const {
    // No lines, as for an empty text, give a height of 0.
    return int(shownLines(width).size()) * QFontMetrics(font()).lineSpacing();
}

QSize FieldNoteLabel::sizeHint() const {
    if (_text.isEmpty()) return QSize(0, 0);
    const QFontMetrics fm(font());
    // The extra pixel leaves room for a fractional advance that was rounded to a whole number. A
    // text wider than 280 wraps, and the height is worked out for that width.
    const int width = std::min(fm.horizontalAdvance(_text) + 1, 280);
    return QSize(width, heightForWidth(width));
}

QSize FieldNoteLabel::minimumSizeHint() const {
    if (_text.isEmpty()) return QSize(0, 0);
    // A width of 0 lets a layout squeeze the note, since its text can wrap or be cut.
    return QSize(0, QFontMetrics(font()).lineSpacing());
}

void FieldNoteLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(_colour);
    p.setFont(font());
    const QFontMetrics fm(font());
    // drawText() takes the baseline, so the first line starts one ascent down.
    int y = fm.ascent();
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    for (const QString &line : shownLines(width())) {
        // Each line is aligned by itself: one of 40 pixels in a width of 100 starts at 60.
        const int x = rightToLeft ? width() - fm.horizontalAdvance(line) : 0;
        p.drawText(x, y, line);
        y += fm.lineSpacing();
    }
}

void FieldNoteLabel::changeEvent(QEvent *event) {
    // A new font moves the line breaks and the line height although the text stays the same.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

// ---- The look of inputs ---------------------------------------------------------

void applyFieldLook(QLineEdit *edit, FieldBorder border, bool hasError, int trailing) {
    // With an error both frames are the same red, so focus then shows only in the frame's width.
    const QString frame = AppTheme::css(hasError ? AppTheme::danger() : restingFrame());
    const QString focus = AppTheme::css(hasError ? AppTheme::danger() : AppTheme::accent());
    QColor selection = AppTheme::accent();
    selection.setAlpha(70);
    const QString common = u"color: %1; selection-background-color: %2; selection-color: %1;"
                           " lineedit-password-character: 8226;"_s
                               .arg(AppTheme::css(AppTheme::textPrimary()), AppTheme::css(selection));
    // Each arg() call below fills the lowest numbers still open, so the calls must keep the order
    // of the placeholders. With 38 pixels of trailing room the outlined input has 1 + 50 at its
    // right at rest and 2 + 49 in focus, 51 both times.
    QString sheet;
    if (border == FieldBorder::outlined) {
        // The focused frame is one pixel wider; the padding gives it back so
        // the text does not move.
        sheet = u"QLineEdit { %1 background: %2; border: 1px solid %3; border-radius: 8px; padding: 0 %4px 0 12px; }"
                "QLineEdit:focus { border: 2px solid %5; padding: 0 %6px 0 11px; }"
                "QLineEdit:disabled { background: %7; color: %8; }"_s
                    .arg(common, AppTheme::css(AppTheme::surface()), frame)
                    .arg(12 + trailing)
                    .arg(focus)
                    .arg(11 + trailing)
                    .arg(AppTheme::css(AppTheme::background()), AppTheme::css(AppTheme::textMuted()));
    } else {
        // Here the bottom padding makes up for the wider line: 1 + 1 at rest, 2 + 0 in focus.
        sheet = u"QLineEdit { %1 background: transparent; border: none; border-bottom: 1px solid %2;"
                " padding: 0 %3px 1px 2px; }"
                "QLineEdit:focus { border-bottom: 2px solid %4; padding-bottom: 0px; }"
                "QLineEdit:disabled { color: %5; border-bottom-style: dotted; }"_s
                    .arg(common, frame)
                    .arg(trailing)
                    .arg(focus, AppTheme::css(AppTheme::textMuted()));
    }
    edit->setStyleSheet(sheet);
    edit->setFixedHeight(kFieldHeight);
}

void styleFieldCaption(QLabel *caption) {
    caption->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::Medium));
    caption->setWordWrap(true);
}

std::optional<FieldText> nonEmptyNote(std::optional<FieldText> note) {
    // An empty error kept as a value would still turn the frame red and push the help line out.
    if (note && note->isEmpty()) note.reset();
    return note;
}

QString fieldNoteText(const std::optional<FieldText> &error, const std::optional<FieldText> &help) {
    if (error) return error->text();
    if (help) return help->text();
    return {};
}

void stackFieldParts(QWidget *field, QLabel *caption, QLineEdit *edit, FieldNoteLabel *note) {
    // This installs the layout on the field, so a field can be stacked only once.
    auto *layout = new QVBoxLayout(field);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(AppTheme::kSpaceXs + 2);
    layout->addWidget(caption);
    layout->addWidget(edit);
    layout->addWidget(note);
    field->setFocusProxy(edit);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// ---- PasswordField ----------------------------------------------------------------

PasswordField::PasswordField(FieldText label, QWidget *parent)
    : QWidget(parent),
      _label(std::move(label)),
      _caption(new QLabel(this)),
      _edit(new QLineEdit(this)),
      _eye(new PasswordEyeButton(_edit)),
      _note(new FieldNoteLabel(this)) {
    // With a buddy set, an "&" in the caption marks a shortcut key that moves the focus to the
    // input.
    _caption->setBuddy(_edit);
    styleFieldCaption(_caption);
    _edit->setEchoMode(QLineEdit::Password);
    // The eye is a child of the input and in no layout, so eventFilter() follows the input's
    // resizes to place it.
    _edit->installEventFilter(this);
    _edit->setMinimumWidth(180);
    // Passwords are not words: no correction, no suggestions, no capitals.
    _edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                               Qt::ImhHiddenText);
    _note->setMaxLines(_helpMaxLines);

    stackFieldParts(this, _caption, _edit, _note);

    connect(_eye, &QToolButton::clicked, this, [this] { setShown(!_shown); });
    connect(_edit, &QLineEdit::returnPressed, this, [this] {
        // Copied first, so the callback gets the same text as the signal even if a slot clears the
        // input.
        const QString text = _edit->text();
        emit submitted(text);
        if (_onSubmitted) _onSubmitted(text);
    });

    refreshLook();
    retranslate();
}

QString PasswordField::text() const { return _edit->text(); }

QString PasswordField::captionText() const { return _caption->text(); }

void PasswordField::setLabel(FieldText label) {
    _label = std::move(label);
    retranslate();
}

void PasswordField::setHelpText(std::optional<FieldText> help) {
    _help = nonEmptyNote(std::move(help));
    refreshNote();
}

void PasswordField::setErrorText(std::optional<FieldText> error) {
    // The style sheet depends only on whether there is an error, so swapping one error text for
    // another does not rebuild it.
    const bool hadError = _error.has_value();
    _error = nonEmptyNote(std::move(error));
    if (hadError != _error.has_value()) refreshLook();
    refreshNote();
}

void PasswordField::setHelpMaxLines(int lines) {
    _helpMaxLines = lines;
    refreshNote();
}

void PasswordField::setErrorMaxLines(int lines) {
    _errorMaxLines = lines;
    refreshNote();
}

void PasswordField::setBorder(FieldBorder border) {
    _border = border;
    refreshLook();
}

void PasswordField::setShown(bool shown) {
    // Keeps shownChanged to real changes; a slot that calls back with the same value ends here.
    if (shown == _shown) return;
    _shown = shown;
    _edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    Qt::InputMethodHints hints = _edit->inputMethodHints();
    // Only this hint follows the state; the others, such as no prediction, stay on while the text
    // is readable.
    hints.setFlag(Qt::ImhHiddenText, !shown);
    _edit->setInputMethodHints(hints);
    _eye->setOpen(shown);
    refreshEyeTip();
    emit shownChanged(shown);
}

QString PasswordField::noteText() const {
    return fieldNoteText(_error, _help);
}

void PasswordField::refreshNote() {
    // Everything here is derived from _error and _help, so this may run after any change. Clearing
    // the error brings the help back with its own colour and line limit.
    _note->setMaxLines(_error ? _errorMaxLines : _helpMaxLines);
    _note->setColour(_error ? AppTheme::danger() : AppTheme::textSecondary());
    _note->setText(noteText());
    QPalette p = _caption->palette();
    p.setColor(QPalette::WindowText, _error ? AppTheme::danger() : AppTheme::textSecondary());
    _caption->setPalette(p);
}

void PasswordField::refreshLook() {
    // Reserves 32 + 6 = 38 pixels at the input's end for the eye.
    applyFieldLook(_edit, _border, _error.has_value(), PasswordEyeButton::kSide + kTrailingGap);
    placeEye();
}

void PasswordField::placeEye() {
    // In an input 200 wide the button starts at 200 - 32 - 3 - 2 = 163, clear of the text, which
    // ends at 162 or earlier. At the height of 44 it sits 6 down.
    _eye->move(_edit->width() - PasswordEyeButton::kSide - kTrailingGap / 2 - 2,
               (_edit->height() - PasswordEyeButton::kSide) / 2);
}

void PasswordField::retranslate() {
    _caption->setFont(AppTheme::font(AppTheme::kTextSmall, QFont::Medium));
    _edit->setFont(AppTheme::font(AppTheme::kTextBody));
    _note->setFont(AppTheme::font(AppTheme::kTextSmall));
    const QString caption = _label.text();
    _caption->setText(caption);
    // A hidden caption takes no room in the column, so a field without a label starts with its
    // input.
    _caption->setVisible(!caption.isEmpty());
    _edit->setAccessibleName(caption);
    refreshEyeTip();
    refreshNote();
}

// Has to run after _shown changes as well as after the language does. The leading :: picks the
// global tr, where the plain name would mean QObject::tr.
void PasswordField::refreshEyeTip() {
    // The tip says what a press will do.
    const QString tip = _shown ? ::tr(u"隐藏密码"_s) : ::tr(u"显示密码"_s);
    _eye->setToolTip(tip);
    _eye->setAccessibleName(tip);
}

void PasswordField::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

bool PasswordField::eventFilter(QObject *watched, QEvent *event) {
    // The resize is only watched, not taken: the base class returns false and the input still gets
    // the event.
    if (watched == _edit && event->type() == QEvent::Resize) placeEye();
    return QWidget::eventFilter(watched, event);
}
