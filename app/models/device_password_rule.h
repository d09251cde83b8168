#pragma once

#include <QString>
#include <QVariantList>

#include <optional>

// The rule for a new device password. A device leaves the factory with the
// last six characters of its number as its password, which anyone who can
// read the label can work out; the first owner replaces it with one of these.

constexpr int kNewDevicePasswordMinLength = 6;
constexpr int kNewDevicePasswordMaxLength = 32;

// Why a proposed password is refused, in source form, so that a screen can
// show it again in another language after a change of language.
struct NewDevicePasswordIssue {
    QString source{};    // Simplified Chinese source text or template
    QVariantList args{};  // filled into the template's {0}, {1}...
    // The text in the current language.
    QString text() const;
    bool operator==(const NewDevicePasswordIssue &) const = default;
};

// The first check that `password` fails, or none when it is acceptable. The
// password is trimmed here; lengths count UTF-16 code units; any characters
// are accepted, inner spaces too.
std::optional<NewDevicePasswordIssue> checkNewDevicePassword(const QString &deviceNumber, const QString &password);

// The same verdict as the text to show, in the current language.
std::optional<QString> validateNewDevicePassword(const QString &deviceNumber, const QString &password);

// The factory password of a device: its number, trimmed and upper-cased, cut
// to its last six characters when it has that many.
QString initialDevicePassword(const QString &deviceNumber);
