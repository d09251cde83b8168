#pragma once

#include <QByteArrayView>

// The UTF-8 licence texts of this folder, compiled into the library by
// embed.cmake: the copyright file of each library's Debian package
// ("mosquitto") and the full licences those point at ("common/GPL-2").
namespace LicenceTexts {
// Empty when there is no such text.
QByteArrayView text(QByteArrayView name);
}  // namespace LicenceTexts
