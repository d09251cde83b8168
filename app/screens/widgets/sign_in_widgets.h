#pragma once

#include "screens/widgets/password_field.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ClockTimer;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The line icons of the sign-in screen and its dialogs, drawn rather than
// shipped so they stay sharp at any pixel ratio.
enum class SignInIcon { personAdd, hotspot, qrScan, family };
QIcon signInIcon(SignInIcon kind, const QColor &colour, int side = 20);

// Reads a device number from a QR code: opens the scanner over `from` with
// the normaliser and completes with the accepted number, or none.
using QrScannerOpener =
    std::function<QCoro::Task<std::optional<QString>>(QWidget *from, std::function<QString(const QString &)>)>;
// The one QR scanner every scan button opens; none until the scanner exists,
// and the buttons say so meanwhile.
QrScannerOpener &qrScannerOpener();
// The scan button at the end of a device number field.
QToolButton *qrScanButton();

// A single-line input with its caption above and a help or error line below,
// in the look of the password fields. Texts are kept in source form and
// translated each time they are shown.
class LabeledTextField : public QWidget {
    Q_OBJECT
public:
    explicit LabeledTextField(FieldText label, FieldBorder border = FieldBorder::underline,
                              QWidget *parent = nullptr);

    QLineEdit *edit() const { return _edit; }
    QString text() const;

    void setLabel(FieldText label);
    void setPlaceholder(std::optional<FieldText> placeholder);
    // None removes the line; an error line shows instead of the help line.
    void setHelpText(std::optional<FieldText> help);
    void setErrorText(std::optional<FieldText> error);
    std::optional<FieldText> errorText() const { return _error; }
    // What shows under the input now, in the current language.
    QString noteText() const;
    QString captionText() const;
    // A small button inside the input's end (the QR scan button, a password's eye).
    void setTrailingButton(QToolButton *button);
    // Enables or disables what can be typed into, not the trailing button:
    // a password's eye stays usable while the input is locked.
    void setInputEnabled(bool enabled);
    void setReadOnly(bool readOnly);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void retranslate();
    void refresh();
    void placeTrailing();

    FieldText _label;
    std::optional<FieldText> _placeholder;
    std::optional<FieldText> _help;
    std::optional<FieldText> _error;
    FieldBorder _border;
    QLabel *_caption;
    QLineEdit *_edit;
    FieldNoteLabel *_note;
    QToolButton *_trailing = nullptr;
};

// A short line at the bottom of a screen that goes away by itself. A new
// line replaces the one showing. It stays above every dialog of the screen.
class SignInSnackBar : public QLabel {
    Q_OBJECT
public:
    static constexpr qint64 kShowMs = 4000;

    explicit SignInSnackBar(QWidget *host);

    void showMessage(FieldText text);
    // The line showing now, in source form; none once it has gone.
    std::optional<FieldText> message() const { return _message; }
    // Keeps the line off `card` (a widget inside the host) where the host has
    // room for it below the card. While one of the host's in-screen dialogs
    // is open, the line keeps off that dialog's card instead.
    void keepClearOf(QWidget *card);
    // The height of a line of one row of text: what a screen leaves free
    // under its content for it.
    static int oneLineHeight();

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    std::optional<QRect> cardInHost() const;
    QWidget *_host;
    ClockTimer *_timer;
    std::optional<FieldText> _message;
    QPointer<QWidget> _clearOf;
};

// A dialog drawn inside its screen: the screen is dimmed and a white card in
// its middle holds the content. Closing hides it, announces `closed` once and
// releases it (with every input it owns) after the event loop has drawn its
// last frame. A click on the dimmed part closes it when allowed; Escape asks
// `canEscape`; Tab and Shift+Tab stay inside the card.
class SignInOverlayDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardWidth = 540;

    explicit SignInOverlayDialog(QWidget *host);

    // Where the content goes.
    QVBoxLayout *body() const { return _body; }
    QFrame *card() const { return _card; }

    void setDismissOnScrim(bool dismiss) { _dismissOnScrim = dismiss; }
    bool dismissOnScrim() const { return _dismissOnScrim; }
    void setCanEscape(std::function<bool()> canEscape) { _canEscape = std::move(canEscape); }
    // What Enter in the card does (the main button).
    void setDefaultAction(std::function<void()> action) { _defaultAction = std::move(action); }

    void open();
    void closeDialog();
    bool isClosed() const { return _closed; }

    // Re-fits the card after its content changed.
    void refit();

signals:
    void closed();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget *_host;
    QFrame *_card;
    QScrollArea *_scroll;
    QWidget *_content;
    QVBoxLayout *_body;
    bool _dismissOnScrim = false;
    bool _closed = false;
    std::function<bool()> _canEscape;
    std::function<void()> _defaultAction;
};

// The title line of a sign-in dialog.
void styleDialogTitle(QLabel *title);
// Small grey running text that wraps.
void styleNoteText(QLabel *label, const QColor &colour, int pixelSize);
