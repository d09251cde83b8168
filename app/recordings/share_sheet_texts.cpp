/*
 * Words the share sheet's texts from counts, byte totals and the result of opening a chat
 * application. Nothing is kept between calls. The text functions take finished totals; only the
 * two size helpers at the end look at the disk.
 */
#include "recordings/share_sheet_texts.h"

#include "core/l10n.h"
#include "models/device_storage_source.h"

#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

QString describeSharePayload(int count, const QString &title, qint64 totalBytes) {
    const QString size = formatStorageSize(totalBytes);
    if (count > 1) return trf(u"{0} 个文件 · {1}"_s, {count, verbatim(size)});
    const QString name = title.trimmed();
    return name.isEmpty() ? size : name + u" · "_s + size;
}

QString shareCompatibilityHint(int count, qint64 totalBytes) {
    // The limit itself counts as large: 104857600 bytes get the hint, 104857599 do not.
    if (count >= 2 || totalBytes < kShareLargeFileBytes) return {};
    return ::tr(u"超过 100 MB，微信按「文件」发可能没反应（是它的限制）。可先「保存到手机相册」再从微信里选「照片/视频」发（微信会压缩转码），或改用 QQ 发原画质。"_s);
}

QString _copiedHint(int count, const std::optional<WindowsShareApp> &app,
                    const std::optional<WindowsAppOpenResult> &result) {
    if (!app || !result) return trf(u"已复制 {0} 个文件：到聊天窗口按 Ctrl+V 即可发送"_s, {count});
    // The label is a table text ("微信"), translated as an argument.
    const QString name = QString::fromStdU16String(app->label);
    switch (*result) {
    case WindowsAppOpenResult::focused:
        return trf(u"已复制 {0} 个文件，并切到{1}窗口：按 Ctrl+V 就能发"_s, {count, name});
    case WindowsAppOpenResult::launched:
        return trf(u"已复制 {0} 个文件并打开{1}：在聊天窗口按 Ctrl+V 发送"_s, {count, name});
    case WindowsAppOpenResult::failed:
        // A failed opening shares the text after the switch, which asks the user to open the
        // application.
        break;
    }
    return trf(u"已复制 {0} 个文件：请打开{1}后按 Ctrl+V 发送"_s, {count, name});
}

qint64 _fileLength(const QString &path) {
    const QFileInfo info(path);
    // A missing path or a folder counts as 0, so it adds nothing to the sum.
    if (!info.isFile()) return 0;
    return qMax<qint64>(0, info.size());
}

qint64 _sharedBytes(const QStringList &paths) {
    qint64 total = 0;
    for (const QString &path : paths) total += _fileLength(path);
    return total;
}
