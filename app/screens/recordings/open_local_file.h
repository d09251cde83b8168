#pragma once

// Opens a downloaded file for the recordings and cloud storage screens: a
// video in the player screen (completing when that screen has closed), any
// other file in the system's default application through the URL opener
// (completing when the request returns). A failed hand-off is shown through
// `notice` as "打开文件失败: <message>".

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Completes once `object` has been destroyed (at once when it already is).
QCoro::Task<> untilDestroyed(QPointer<QObject> object);

QCoro::Task<> openLocalFile(QPointer<QWidget> from, QString file, std::optional<QString> fileName,
                            std::function<void(const QString &text)> notice);
