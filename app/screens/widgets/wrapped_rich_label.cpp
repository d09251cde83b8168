#include "screens/widgets/wrapped_rich_label.h"

#include <QFontMetrics>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextOption>
#include <QWidget>

#include <algorithm>
#include <cmath>

WrappedRichLabel::WrappedRichLabel(QWidget *parent) : QLabel(parent) {
    setWordWrap(true);
    setTextFormat(Qt::RichText);
}

WrappedRichLabel::~WrappedRichLabel() = default;

WrappedRichLabel::Inputs WrappedRichLabel::currentInputs() const {
    return {text(),         font(),          contentsMargins(), margin(),         frameWidth(),
            indent(),       minimumWidth(),  maximumWidth(),    int(alignment()), int(textFormat())};
}

void WrappedRichLabel::dropStaleAnswers() const {
    // A style sheet can still change the font when the label is polished.
    ensurePolished();
    Inputs now = currentInputs();
    if (_answeredFor && *_answeredFor == now) return;
    _answeredFor = std::move(now);
    _sizeHint.reset();
    _minimumSizeHint.reset();
    _heights.clear();
    // Laid out as QLabel lays out its own: the label's font, no margin
    // around the text, wrapped at words, aligned as the label is.
    _measure = std::make_unique<QTextDocument>();
    _measure->setDefaultFont(font());
    if (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) {
        _measure->setHtml(text());
    } else {
        _measure->setPlainText(text());
    }
    QTextOption option = _measure->defaultTextOption();
    option.setAlignment(QFlag(int(alignment()) & ~int(Qt::TextWordWrap)));
    option.setWrapMode(QTextOption::WordWrap);
    _measure->setDefaultTextOption(option);
    QTextFrameFormat frame = _measure->rootFrame()->frameFormat();
    frame.setMargin(0);
    _measure->rootFrame()->setFrameFormat(frame);
}

// Margins, frame and indent around the text, as QLabel counts them.
QSize WrappedRichLabel::extras() const {
    int h = 2 * margin();
    int v = h;
    int m = indent();
    if (m < 0 && frameWidth()) m = fontMetrics().horizontalAdvance(u'x') - margin() * 2;
    if (m > 0) {
        const int align = QStyle::visualAlignment(layoutDirection(), alignment());
        if ((align & Qt::AlignLeft) || (align & Qt::AlignRight)) h += m;
        if ((align & Qt::AlignTop) || (align & Qt::AlignBottom)) v += m;
    }
    const QMargins c = contentsMargins();
    return {h + c.left() + c.right(), v + c.top() + c.bottom()};
}

int WrappedRichLabel::textHeightAt(int textWidth) const {
    _measure->setTextWidth(textWidth);
    return int(std::ceil(_measure->size().height()));
}

int WrappedRichLabel::heightForWidth(int width) const {
    // Without text QLabel has no height for a width; that costs nothing.
    if (text().isEmpty()) return QLabel::heightForWidth(width);
    dropStaleAnswers();
    if (minimumWidth() > 0) width = std::max(width, minimumWidth());
    const auto found = _heights.constFind(width);
    if (found != _heights.cend()) return *found;
    const QSize around = extras();
    const int height = std::max(textHeightAt(std::max(width - around.width(), 0)) + around.height(), minimumHeight());
    _heights.insert(width, height);
    return height;
}

QSize WrappedRichLabel::sizeHint() const {
    dropStaleAnswers();
    if (!_sizeHint) {
        const int width = std::min(fontMetrics().horizontalAdvance(u'x') * 80 + extras().width(), maximumWidth());
        _sizeHint = QSize(width, heightForWidth(width)).expandedTo(minimumSize());
    }
    return *_sizeHint;
}

// The widest run of text between two places a line may break, measured in
// the label's font: narrower than that, a word would stick out.
int WrappedRichLabel::widestUnbreakable() const {
    const QString plain = _measure->toPlainText();
    const QFontMetrics metrics(font());
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, plain);
    int widest = 0;
    qsizetype from = 0;
    while (breaks.toNextBoundary() != -1) {
        const qsizetype to = breaks.position();
        widest = std::max(widest, metrics.horizontalAdvance(plain.mid(from, to - from).trimmed()));
        from = to;
    }
    return widest;
}

QSize WrappedRichLabel::minimumSizeHint() const {
    dropStaleAnswers();
    if (!_minimumSizeHint) {
        const QSize hint = sizeHint();
        const int width = std::min(widestUnbreakable() + extras().width(), hint.width());
        // One line: the height follows the width, through heightForWidth.
        const int oneLine = fontMetrics().height() + extras().height();
        _minimumSizeHint = QSize(width, std::min(oneLine, hint.height())).expandedTo(minimumSize());
    }
    return *_minimumSizeHint;
}
