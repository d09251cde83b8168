/*
 * Judges a proposed device password and words the refusal. checkNewDevicePassword() returns the
 * first failure as marked source text with its arguments, and text() translates it only when
 * called, so a kept issue can follow a change of language.
 */
#include "models/device_password_rule.h"

#include "core/l10n.h"

using namespace Qt::Literals::StringLiterals;

namespace {
constexpr int kInitialPasswordLength = 6;
}

QString NewDevicePasswordIssue::text() const { return args.isEmpty() ? tr(source) : trf(source, args); }

QString initialDevicePassword(const QString &deviceNumber) {
    const QString number = deviceNumber.trimmed().toUpper();
    return number.size() >= kInitialPasswordLength ? number.right(kInitialPasswordLength) : number;
}

std::optional<NewDevicePasswordIssue> checkNewDevicePassword(const QString &deviceNumber, const QString &password) {
    const QString proposed = password.trimmed();
    if (proposed.size() < kNewDevicePasswordMinLength)
        return NewDevicePasswordIssue{trMark(u"设备密码至少 {0} 位"_s), {kNewDevicePasswordMinLength}};
    if (proposed.size() > kNewDevicePasswordMaxLength)
        return NewDevicePasswordIssue{trMark(u"设备密码最多 {0} 位"_s), {kNewDevicePasswordMaxLength}};
    // Both sides are upper-cased, so "abc123" is refused for a number ending in "ABC123". A device
    // number under six characters cannot match, since shorter proposals were already turned away.
    if (proposed.toUpper() == initialDevicePassword(deviceNumber))
        return NewDevicePasswordIssue{trMark(u"新设备密码不能和初始密码(设备号后 6 位)一样"_s)};
    return std::nullopt;
}

std::optional<QString> validateNewDevicePassword(const QString &deviceNumber, const QString &password) {
    const auto issue = checkNewDevicePassword(deviceNumber, password);
    if (!issue) return std::nullopt;
    return issue->text();
}
