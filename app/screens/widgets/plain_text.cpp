#include "screens/widgets/plain_text.h"

#include <QTextDocument>

QString plainToolTip(const QString &text) {
    if (!Qt::mightBeRichText(text)) return text;
    // It begins with a paragraph tag, so Qt takes it for rich text in turn.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}
