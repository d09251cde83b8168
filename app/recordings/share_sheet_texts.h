#pragma once

// The share sheet's texts, apart from its widgets so that they are checked
// without a screen: the payload line, the large-file hint and the message
// after a copy.

#include "platform/windows_share_rules.h"

#include <QString>
#include <QStringList>

#include <optional>

// Files of this size or more are too large for WeChat's file transfer.
inline constexpr qint64 kShareLargeFileBytes = 104'857'600;

// "3 个文件 · 1.2 GB", or the trimmed title and the size of a single file.
QString describeSharePayload(int count, const QString &title, qint64 totalBytes);
// The warning for a single large file; empty when there is none.
QString shareCompatibilityHint(int count, qint64 totalBytes);
// The message after the files were put on the clipboard, and the chat
// application opened (or not).
QString _copiedHint(int count, const std::optional<WindowsShareApp> &app,
                    const std::optional<WindowsAppOpenResult> &result);
// The file's size in bytes; 0 when it cannot be read.
qint64 _fileLength(const QString &path);
// The sum of the sizes of these files.
qint64 _sharedBytes(const QStringList &paths);
