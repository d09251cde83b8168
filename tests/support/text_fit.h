#pragma once

// Checks that a screen's texts are drawn whole: every character has a glyph
// in the font it is drawn with, and each visible label, button and field note
// fits its widget. Widgets only: include it from WIDGETS suites.

#include "screens/widgets/password_field.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QRawFont>
#include <QString>
#include <QWidget>

// Every character of `text` has a glyph in `font`.
inline void expectGlyphs(const QString &text, const QFont &font, const QString &where) {
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid()) << where.toStdString();
    for (const QChar c : text) {
        if (c.isSpace()) continue;
        EXPECT_TRUE(raw.supportsCharacter(c))
            << where.toStdString() << ": no glyph for U+" << QString::number(c.unicode(), 16).toStdString() << " in "
            << raw.familyName().toStdString() << " (\"" << text.toStdString() << "\")";
    }
}

// Visible labels: glyphs, wrapped ones tall enough, one-line ones wide
// enough; with `withinParent`, none reaching past its parent's right edge.
inline void expectLabelsFit(QWidget &root, bool withinParent = false) {
    for (QLabel *label : root.findChildren<QLabel *>()) {
        if (!label->isVisibleTo(&root) || label->text().isEmpty()) continue;
        const QString where = QStringLiteral("label ") + label->text();
        expectGlyphs(label->text(), label->font(), where);
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << where.toStdString();
        } else {
            EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width())
                << where.toStdString();
        }
        if (withinParent) {
            EXPECT_LE(label->geometry().right(), label->parentWidget()->width()) << where.toStdString();
        }
    }
}

// Visible buttons with a text: glyphs, and the text with room to spare.
inline void expectButtonsFit(QWidget &root) {
    for (QAbstractButton *button : root.findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(&root) || button->text().isEmpty()) continue;
        const QString where = QStringLiteral("button ") + button->text();
        expectGlyphs(button->text(), button->font(), where);
        EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()) + 16, button->width())
            << where.toStdString();
    }
}

// Visible field notes: glyphs, tall enough, and no word cut off.
inline void expectNotesFit(QWidget &root) {
    for (FieldNoteLabel *note : root.findChildren<FieldNoteLabel *>()) {
        if (!note->isVisibleTo(&root)) continue;
        const QString where = QStringLiteral("note ") + note->text();
        expectGlyphs(note->text(), note->font(), where);
        EXPECT_LE(note->heightForWidth(note->width()), note->height()) << where.toStdString();
        EXPECT_EQ(note->shownLines(note->width()).join(QString()).remove(u' '), QString(note->text()).remove(u' '))
            << where.toStdString() << " is cut";
    }
}

// What visible line edits show has its glyphs.
inline void expectInputGlyphs(QWidget &root) {
    for (QLineEdit *edit : root.findChildren<QLineEdit *>()) {
        if (!edit->isVisibleTo(&root) || edit->text().isEmpty()) continue;
        expectGlyphs(edit->displayText(), edit->font(), QStringLiteral("input ") + edit->displayText());
    }
}
