#pragma once

#include "core/app_setting_values.h"

#include <QFont>
#include <QRgb>
#include <QString>
#include <QStringList>

// The theme's colours and fonts as plain values, in a header alone: AppTheme
// hands them to the screens, and the start-up bench's same-text program
// (bench/start/) shows the first screen in them without the app library.
namespace ThemeValues {

inline constexpr QRgb kAccent = qRgb(0xFF, 0x7A, 0x1A);
inline constexpr QRgb kAccentPressed = qRgb(0xE5, 0x67, 0x0B);
inline constexpr QRgb kAccentDisabled = qRgb(0xFF, 0xC6, 0x9C);
inline constexpr QRgb kTextPrimary = qRgb(0x1F, 0x23, 0x29);
inline constexpr QRgb kTextBody = qRgb(0x3A, 0x3F, 0x47);
inline constexpr QRgb kTextSecondary = qRgb(0x6B, 0x72, 0x80);
inline constexpr QRgb kTextMuted = qRgb(0xA0, 0xA6, 0xAE);
inline constexpr QRgb kBackground = qRgb(0xF4, 0xF5, 0xF7);
inline constexpr QRgb kSurface = qRgb(0xFF, 0xFF, 0xFF);
inline constexpr QRgb kDivider = qRgb(0xE6, 0xE8, 0xEB);
inline constexpr QRgb kDanger = qRgb(0xE5, 0x3E, 0x3E);

// "#rrggbb" of an opaque colour, for rich text and style sheets.
inline QString css(QRgb colour) {
    return QStringLiteral("#%1").arg(colour & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
}

// A CJK-capable family comes first (Traditional glyph forms while the
// interface is in Traditional Chinese) so no Chinese text falls back to
// boxes; Latin text looks right in it too.
inline QStringList fontFamilies(AppLanguage language) {
    QStringList families;
    if (language == AppLanguage::zhHant) families << QStringLiteral("Noto Sans CJK TC") << QStringLiteral("Microsoft JhengHei UI");
    families << QStringLiteral("Noto Sans CJK SC") << QStringLiteral("Microsoft YaHei UI") << QStringLiteral("Microsoft YaHei")
             << QStringLiteral("PingFang SC") << QStringLiteral("Noto Sans CJK TC") << QStringLiteral("Source Han Sans SC")
             << QStringLiteral("WenQuanYi Micro Hei") << QStringLiteral("sans-serif");
    families.removeDuplicates();
    return families;
}

inline QFont font(int pixelSize, QFont::Weight weight, AppLanguage language) {
    QFont f;
    f.setFamilies(fontFamilies(language));
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

}  // namespace ThemeValues
