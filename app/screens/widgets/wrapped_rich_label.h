#pragma once

#include <QFont>
#include <QHash>
#include <QLabel>
#include <QMargins>

#include <memory>
#include <optional>

class QTextDocument;

// A word-wrapped label for a page of rich text. QLabel answers every size
// question by laying its whole document out again, twice (at the width asked,
// then back at its own), and its size hints take nine such layouts; one pass
// of the window's layout asks many questions. For a page of text that needs
// shaping that held the first frame up by tens of milliseconds. Here every
// answer takes at most one layout of a document of the label's own, and is
// kept until the text, the font or the margins change.
//
// The height for a width is QLabel's own. The size hint is as wide as 80
// letters (or the maximum width) and as high as the text at that width; the
// minimum is the widest piece of text that cannot be broken, one line high.
class WrappedRichLabel : public QLabel {
public:
    explicit WrappedRichLabel(QWidget *parent = nullptr);
    ~WrappedRichLabel() override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

private:
    // What the answers depend on; any change drops them.
    struct Inputs {
        QString text;
        QFont font;
        QMargins contents;
        int margin = 0;
        int frame = 0;
        int indent = 0;
        int minimumWidth = 0;
        int maximumWidth = 0;
        int alignment = 0;
        int format = 0;
        bool operator==(const Inputs &) const = default;
    };
    Inputs currentInputs() const;
    void dropStaleAnswers() const;
    QSize extras() const;
    int textHeightAt(int textWidth) const;
    int widestUnbreakable() const;

    mutable std::optional<Inputs> _answeredFor;
    mutable std::unique_ptr<QTextDocument> _measure;
    mutable std::optional<QSize> _sizeHint;
    mutable std::optional<QSize> _minimumSizeHint;
    mutable QHash<int, int> _heights;
};
