/*
 * Lays out a fixed-width modal question: a title, a text and a row with two answers. The
 * constructor creates the widgets without texts; a subclass supplies them through setTexts(),
 * which also fixes the window's size, and may replace the text with its own widget through
 * setContent(). A language change runs retranslate() again, so the size follows the new texts.
 */
#include "screens/widgets/answer_dialog.h"

#include "screens/widgets/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// retranslate() is pure virtual and cannot be called from here, so the subclass has to call it
// once its own parts exist.
AnswerDialog::AnswerDialog(const QString &objectName, int width, QWidget *parent) : QDialog(parent), _width(width) {
    setObjectName(objectName);
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    AppTheme::fillBackground(this, AppTheme::surface());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    layout->setSpacing(AppTheme::kSpaceM);

    _title = new QLabel(this);
    _title->setObjectName(u"dialogTitle"_s);
    // Titles and questions name devices and files and carry the cloud's
    // messages.
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::DemiBold));
    _title->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    layout->addWidget(_title);

    _text = new QLabel(this);
    _text->setObjectName(u"dialogText"_s);
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _text->setFont(AppTheme::font(AppTheme::kTextBody));
    _text->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textBody())));
    layout->addWidget(_text);
    layout->addSpacing(AppTheme::kSpaceS);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(AppTheme::kSpaceS);
    _plain = new QPushButton(this);
    AppTheme::styleTextButton(_plain);
    // Otherwise this button would take over Enter whenever it has the focus; now Enter goes to the
    // default answer.
    _plain->setAutoDefault(false);
    _default = new QPushButton(this);
    AppTheme::stylePrimaryButton(_default, 38);
    _default->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(_plain);
    buttons->addWidget(_default);
    layout->addLayout(buttons);
}

void AnswerDialog::setTexts(const QString &title, const QString &text, const QString &plainAnswer,
                            const QString &defaultAnswer) {
    setWindowTitle(title);
    _title->setText(title);
    _text->setText(text);
    _plain->setText(plainAnswer);
    _default->setText(defaultAnswer);
    // Makes the layout take in the new texts before the height for _width is measured.
    layout()->activate();
    setFixedSize(_width, layout()->totalHeightForWidth(_width));
}

void AnswerDialog::setContent(QWidget *content) {
    // The cast relies on the QVBoxLayout installed by the constructor, so a subclass must not
    // replace the layout. Call this before setTexts(), or the fixed height will not include the
    // content.
    auto *column = static_cast<QVBoxLayout *>(layout());
    _text->hide();
    column->insertWidget(column->indexOf(_text) + 1, content);
}

void AnswerDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}
