/*
 * Turns a flat list of files into the JSON reply for one file-list request. The page number picks
 * the shape: a per-hour outline, the files of one outline row, or a plain slice in the list's own
 * order. Each shape starts from the same head fields and comes back as a list holding one object.
 * Row numbers refer to the sorted hours of the whole list, so an outline and a later request for
 * one of its rows must be built from the same files.
 */
#include "filelist_pages.h"

#include <QJsonArray>
#include <QMap>
#include <QPair>
#include <QStringList>

namespace devicesim {

namespace {

QString lastPathPart(const QString &path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace

QList<QJsonObject> buildFilelistReplies(const QString &uid, const QList<SimFile> &files, int pageSize,
                                        const FilelistRequest &request) {
    // With a size of zero no page would hold a file or move forward.
    pageSize = qMax(1, pageSize);
    QJsonObject head{
        {QStringLiteral("uid"), uid},
        {QStringLiteral("req_id"), request.reqId},
        {QStringLiteral("source"), request.source},
    };
    QStringList hours;  // every hour that holds a file, ascending
    for (const SimFile &f : files)
        if (!hours.contains(f.hour)) hours.append(f.hour);
    hours.sort();

    auto entry = [](const SimFile &f) {
        return QJsonObject{{QStringLiteral("path"), f.path},
                           {QStringLiteral("name"), lastPathPart(f.path)},
                           {QStringLiteral("size"), double(f.size)}};
    };

    if (request.page <= -2 && request.page >= -5) {
        static const int attrs[] = {0, 1, 2, 4};
        const int attr = attrs[-request.page - 2];
        QMap<QString, QPair<int, int>> rows;  // hour -> count, kinds
        int total = 0;
        for (const SimFile &f : files) {
            if (attr != 0 && f.kind != attr) continue;
            auto &row = rows[f.hour];
            ++row.first;
            row.second |= f.kind;
            ++total;
        }
        QJsonArray hh;
        // The last element is the row among all hours, not among the filtered ones: with hours 08,
        // 09, 10 and a kind found just in 10, the row is 2.
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            hh.append(QJsonArray{it.key(), it->first, it->second, int(hours.indexOf(it.key()))});
        QJsonObject o = head;
        o.insert(QStringLiteral("msg_type"), QStringLiteral("filelist_outline"));
        if (attr != 0) o.insert(QStringLiteral("kind"), attr);
        o.insert(QStringLiteral("total_files"), total);
        o.insert(QStringLiteral("eof"), true);
        o.insert(QStringLiteral("hh"), hh);
        return {o};
    }

    QJsonArray entries;
    int total = 0;
    bool eof = true;
    if (request.page < -15) {
        // Page -(row * 256) - sub - 16: sub-page `sub` of outline row `row`,
        // `pageSize` files each; the last sub-page of a row carries eof.
        const int code = -request.page - 16;
        // Page -273 gives code 257, so row 1 and sub-page 1; with 50 files a page that is files 50
        // to 99 of the second hour.
        const int row = code >> 8;
        const int sub = code & 0xff;
        // A row past the end yields an empty string here; the row check in the loop keeps files
        // with an empty hour from matching it, and the reply is then empty with eof set.
        const QString hour = hours.value(row);
        QList<const SimFile *> inHour;
        for (const SimFile &f : files)
            if (row < hours.size() && f.hour == hour) inHour.append(&f);
        const qsizetype first = qsizetype(sub) * pageSize;
        for (qsizetype i = first; i < inHour.size() && i < first + pageSize; ++i) entries.append(entry(*inHour[i]));
        total = int(inHour.size());
        eof = first + pageSize >= inHour.size();
    } else {
        const int page = qMax(0, request.page);
        const qsizetype first = qsizetype(page) * pageSize;
        for (qsizetype i = first; i < files.size() && i < first + pageSize; ++i) entries.append(entry(files[i]));
        total = int(files.size());
        eof = first + pageSize >= files.size();
    }
    QJsonObject o = head;
    o.insert(QStringLiteral("msg_type"), QStringLiteral("filelist_page"));
    o.insert(QStringLiteral("total_files"), total);
    o.insert(QStringLiteral("page"), request.page);
    o.insert(QStringLiteral("eof"), eof);
    o.insert(QStringLiteral("files"), entries);
    return {o};
}

}  // namespace devicesim
