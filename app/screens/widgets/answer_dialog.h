#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// A modal question with a title, a text and two answers: a plain one and the
// default one. No close button: it ends with one of its answers (Escape
// rejects). Subclasses wire the answers and give the texts in `retranslate`,
// which runs again on every change of language.
class AnswerDialog : public QDialog {
    Q_OBJECT
public:
    AnswerDialog(const QString &objectName, int width, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;
    virtual void retranslate() = 0;
    // Sets the texts and sizes the window for them: a top-level window does
    // not grow with its wrapped text by itself.
    void setTexts(const QString &title, const QString &text, const QString &plainAnswer,
                  const QString &defaultAnswer);
    // Puts `content` where the text goes, for a question whose body is more
    // than one plain text; the text is then not shown.
    void setContent(QWidget *content);

    QPushButton *_plain = nullptr;
    QPushButton *_default = nullptr;

private:
    QLabel *_title = nullptr;
    QLabel *_text = nullptr;
    int _width;
};
