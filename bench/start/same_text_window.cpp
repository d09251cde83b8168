// The fair yardstick of scripts/bench-start: a plain Qt Widgets program that
// shows the text of the client's first screen (the agreement a first start
// shows) in a window of the client's size. The texts and fonts are the
// client's own, from headers that need no app library; the page of rich text
// is laid out once, at the width the client's card gives it, before the
// window is shown. Nothing else of the screen (logo, card, shadow, style
// sheets, scrolling) is drawn: what is left is what any program showing that
// text pays. It reports its first frame as the client's host does and ends.
#include "first_frame_report.h"
#include "screens/signin/agreement_page_text.h"
#include "screens/widgets/theme_values.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The agreement card is 420 wide with 28 of margin on each side.
constexpr int kCardWidth = 420;
constexpr int kTextWidth = kCardWidth - 2 * 28;

class TextPage : public QWidget {
public:
    TextPage(const QString &html, const QFont &font, QWidget *parent) : QWidget(parent) {
        _document.setDocumentMargin(0);
        _document.setDefaultFont(font);
        _document.setHtml(html);
        _document.setTextWidth(kTextWidth);
        setFixedSize(kTextWidth, int(std::ceil(_document.size().height())));
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        _document.drawContents(&painter);
    }

private:
    QTextDocument _document;
};

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const AppLanguage language = AppLanguage::zhHans;  // a first start's
    const AgreementPageTexts texts = agreementPageTexts([](const QString &source) { return source; });

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("same text"));
    window.resize(1280, 720);
    window.move(10, 10);
    auto *central = new QWidget(&window);
    auto *outer = new QHBoxLayout(central);
    auto *card = new QWidget(central);
    card->setFixedWidth(kCardWidth);
    outer->addWidget(card, 0, Qt::AlignCenter);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(28, 32, 28, 20);

    auto *title = new QLabel(texts.title, card);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setFont(ThemeValues::font(20, QFont::Bold, language));
    column->addWidget(title);
    column->addWidget(new TextPage(texts.html, ThemeValues::font(14, QFont::Normal, language), card));
    auto *agree = new QPushButton(texts.agree, card);
    agree->setFont(ThemeValues::font(16, QFont::DemiBold, language));
    agree->setFixedHeight(46);
    column->addWidget(agree);
    auto *disagree = new QPushButton(texts.disagree, card);
    disagree->setFlat(true);
    disagree->setFont(ThemeValues::font(15, QFont::Normal, language));
    column->addWidget(disagree, 0, Qt::AlignHCenter);
    window.setCentralWidget(central);

    FirstFrameReport report(&window, "TEXT");
    window.show();
    return app.exec();
}
