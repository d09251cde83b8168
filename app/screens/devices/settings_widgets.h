#pragma once

#include "screens/widgets/answer_dialog.h"

#include <QAbstractButton>
#include <QFrame>
#include <QIcon>
#include <QString>
#include <QVariantList>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QHBoxLayout;
class QVBoxLayout;
class QLabel;

// The small parts the device settings screens are built of: white cards
// with rounded corners on a grey page, grey captions, rows and switches.

// Frames `page` as a pushed screen titled `titleSource` on the grey
// background: a scrolling column at most 560 wide, centred; its layout.
QVBoxLayout *settingsColumn(QWidget *page, const QString &titleSource);

QFrame *settingsCard(const QString &objectName, QWidget *parent);

// A small grey caption above a card or a note below one; `text` as shown.
QLabel *settingsCaption(QWidget *parent);

// An on/off switch: a pill with a knob, orange while on.
class SettingsSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(46, 28); }

protected:
    void paintEvent(QPaintEvent *) override;
};

// One row of a card: a title, an optional subtitle, a value on the right and
// whatever the owner adds after it (a switch, a button), and a chevron when
// it leads somewhere. A clickable row answers a click, Enter and Space.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsRow(const QString &objectName, QWidget *parent = nullptr);

    QLabel *title() const { return _title; }
    QLabel *subtitle() const { return _subtitle; }
    QLabel *value() const { return _value; }
    void setTexts(const QString &title, const QString &subtitle = {}, const QString &value = {});
    void setValueColour(const QColor &colour);
    void setClickable(bool clickable);
    bool isClickable() const { return _clickable; }
    void setChevron(bool shown);
    void setTitleColour(const QColor &colour);
    // Places `widget` at the row's end, before the chevron.
    void addTrailing(QWidget *widget);
    // A small icon before the texts.
    void setLeadingIcon(const QIcon &icon);

signals:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *_title;
    QLabel *_subtitle;
    QLabel *_value;
    QWidget *_chevron;
    QLabel *_leading;
    QHBoxLayout *_trailing;
    bool _clickable = false;
};

// A question with two answers; texts are source texts shown translated
// (`args` fill the text's placeholders) and follow the language.
class SettingsQuestionDialog : public AnswerDialog {
    Q_OBJECT
public:
    SettingsQuestionDialog(const QString &objectName, QString titleSource, QString textSource, QVariantList args,
                           QString plainSource, QString defaultSource, QWidget *parent = nullptr);
    QPushButton *plainButton() const { return _plain; }
    QPushButton *defaultButton() const { return _default; }

protected:
    void retranslate() override;

private:
    QString _titleSource, _textSource, _plainSource, _defaultSource;
    QVariantList _args;
};

// Opens `dialog` over its parent and completes with true only for its
// default answer; the dialog goes afterwards.
QCoro::Task<bool> askQuestion(QPointer<SettingsQuestionDialog> dialog);

// Releases a finished dialog (and what its fields held) after its last frame.
void disposeAfterDialog(QObject *dialog);
