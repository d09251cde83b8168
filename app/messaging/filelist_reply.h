#pragma once

#include "core/ordered_json.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// Readers of a device's answers to a file-list request: the outline (the
// hours that hold recordings, with a count per hour) and a page of entries in
// one of three forms. Elements of the wrong shape are skipped one by one; a
// field that must hold a number but holds another kind (or a number that does
// not fit 64 bits, or a compact size whose byte value would not) refuses the
// whole reply, which the readers report instead of throwing.

// One row of an outline.
struct TeslaOutlineRow {
    QString label;                   // the hour, as the device writes it
    qint64 count = 0;                // files in that hour
    qint64 kinds = 0;                // bits: 1 recent, 2 saved, 4 sentry; 0 is recent only
    std::optional<qint64> rowIndex;  // the row's number for hour pages; none: its position

    // The kind bits with 0 read as recent only.
    qint64 effectiveKinds() const { return kinds == 0 ? 1 : kinds; }

    // [label, count, kinds, rowIndex] (rowIndex null when none): the form the
    // file-list disk cache stores.
    OrderedJson toJson() const;
    // The stored form back; none for anything that is not such a row (an
    // array of fewer than 2 elements, an empty label, numbers of the wrong
    // kind).
    static std::optional<TeslaOutlineRow> fromJson(const OrderedJson &row);

    friend bool operator==(const TeslaOutlineRow &, const TeslaOutlineRow &) = default;
};

// The rows of an outline reply, read from its "hh".
struct FilelistOutlineRead {
    QList<TeslaOutlineRow> rows;  // empty when "hh" is not an array
    // Set when a row held a value of the wrong kind where a number belongs:
    // the whole reply is refused and `rows` is empty.
    std::optional<QString> rejection;
};
FilelistOutlineRead readFilelistOutline(const OrderedJson &reply);

// The entries of a page reply. Compact forms make objects with exactly
// "path" (text) and "size" (integer bytes); entries of the "files" form are
// the device's own objects, unchanged.
struct FilelistPageRead {
    // None when the reply has none of "files", "hh", "g" (its readers treat
    // that as no page).
    std::optional<QList<OrderedJson>> files;
    // Set when the reply is refused as a whole; `files` is then none.
    std::optional<QString> rejection;
};
FilelistPageRead readFilelistPage(const OrderedJson &reply);
