#pragma once

// What the program printed so far, as the log buffer keeps it, without the
// "[HH:MM:SS.mmm] " time prefix. Header-only: the suites that use it link the
// library that holds the log buffer; the support library does not.

#include "core/log_buffer.h"

#include <QString>
#include <QStringList>

inline QStringList printedLines() {
    QStringList out;
    for (const QString &line : LogBuffer::snapshot()) out << line.mid(15);
    return out;
}

// Whether any printed line contains `text`.
inline bool printed(const QString &text) {
    for (const QString &line : LogBuffer::snapshot())
        if (line.contains(text)) return true;
    return false;
}

// How many printed lines contain `text`.
inline int printedCount(const QString &text) {
    int n = 0;
    for (const QString &line : LogBuffer::snapshot()) n += line.contains(text) ? 1 : 0;
    return n;
}
