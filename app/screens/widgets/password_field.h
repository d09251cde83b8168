#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QWidget>

#include <functional>
#include <optional>

class PasswordEyeButton;
class QLabel;
class QLineEdit;

// A text a field shows, kept in its source form and translated each time it
// is shown, so an open screen follows a change of language: a source text
// through tr, or a template with arguments through trf.
struct FieldText {
    QString source{};
    QVariantList args{};
    QString text() const;
    bool isEmpty() const { return source.isEmpty(); }
    bool operator==(const FieldText &) const = default;
};

// How an input is framed: a line under it, or a rounded outline around it
// (the sign-in screen's look).
enum class FieldBorder { underline, outlined };

// Small print under an input: a help line or an error line. It wraps and
// shows at most `maxLines` lines, the last one cut with "…" when the text
// needs more; empty, it takes no room.
class FieldNoteLabel : public QWidget {
    Q_OBJECT
public:
    explicit FieldNoteLabel(QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return _text; }
    void setMaxLines(int lines);
    int maxLines() const { return _maxLines; }
    void setColour(const QColor &colour);
    QColor colour() const { return _colour; }

    // The lines shown at `width`, the last one elided when the text is longer.
    QStringList shownLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString _text;
    int _maxLines = 2;
    QColor _colour;
};

// The look of the application's single-line inputs: height, padding, frame,
// the accent while focused, the red frame while an error shows; `trailing`
// keeps room at the end for a button inside the input. Password inputs obscure
// with "•".
void applyFieldLook(QLineEdit *edit, FieldBorder border, bool hasError, int trailing = 0);
// The small caption above an input.
void styleFieldCaption(QLabel *caption);
// A help or error text set without any text: none.
std::optional<FieldText> nonEmptyNote(std::optional<FieldText> note);
// What the line under an input says: the error when one is set, else the help.
QString fieldNoteText(const std::optional<FieldText> &error, const std::optional<FieldText> &help);
// Puts a field's caption, input and note in one column; the input takes the
// field's focus and the field keeps its height.
void stackFieldParts(QWidget *field, QLabel *caption, QLineEdit *edit, FieldNoteLabel *note);
constexpr int kFieldHeight = 44;

// A password input with a show/hide button at its end. The text is hidden
// until the eye is pressed; the eye is open while the text shows. Under the
// input: the error line when one is set, else the help line when one is set.
// Enter reports the text through `submitted` and the on-submitted callback.
class PasswordField : public QWidget {
    Q_OBJECT
public:
    explicit PasswordField(FieldText label, QWidget *parent = nullptr);

    // The input itself: owners read, set and watch the text through it.
    QLineEdit *edit() const { return _edit; }
    QString text() const;
    PasswordEyeButton *eyeButton() const { return _eye; }

    void setLabel(FieldText label);
    // None removes the line. The help line shows on up to 2 lines, the error
    // line on up to 3 unless changed below.
    void setHelpText(std::optional<FieldText> help);
    void setErrorText(std::optional<FieldText> error);
    std::optional<FieldText> helpText() const { return _help; }
    std::optional<FieldText> errorText() const { return _error; }
    void setHelpMaxLines(int lines);
    void setErrorMaxLines(int lines);
    void setBorder(FieldBorder border);
    void setOnSubmitted(std::function<void(const QString &)> onSubmitted) { _onSubmitted = std::move(onSubmitted); }

    // Whether the text shows in clear.
    bool isShown() const { return _shown; }
    void setShown(bool shown);

    // What the field shows under the input now, in the current language.
    QString noteText() const;
    bool noteIsError() const { return _error.has_value(); }
    QString captionText() const;

signals:
    void shownChanged(bool shown);
    void submitted(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void retranslate();
    void refreshNote();
    void refreshLook();
    void refreshEyeTip();
    void placeEye();

    FieldText _label;
    std::optional<FieldText> _help;
    std::optional<FieldText> _error;
    int _helpMaxLines = 2;
    int _errorMaxLines = 3;
    FieldBorder _border = FieldBorder::underline;
    std::function<void(const QString &)> _onSubmitted;
    bool _shown = false;

    QLabel *_caption;
    QLineEdit *_edit;
    PasswordEyeButton *_eye;
    FieldNoteLabel *_note;
};
