/*
 * Compares the running build's stamp with the version that a JSON manifest on the download site
 * lists for this platform, and offers the user a newer one. The automatic and the manual check
 * share check(), which turns down a build without a valid stamp before _fetchManifest sends the
 * request. Results are published through latest(), whose signal tells listeners, while dialogs and
 * notices go through the caller's context. That context is asked again after waiting, since its
 * screen may be gone by then. An accepted update ends in openUrl, which hands only https addresses
 * to the desktop.
 */
#include "home/app_update.h"

#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "cloud/download_site.h"
#include "core/app_build.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "hub/device_cloud_calls.h"
#include "platform/url_opener.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <limits>

using namespace Qt::Literals::StringLiterals;

// Set before the first wait and kept after a failure, so a run of the program makes one automatic
// attempt.
bool AppUpdate::_autoChecked = false;
bool AppUpdate::_manualRunning = false;
std::optional<QString> AppUpdate::_stampForTests;

namespace {

QString key(const char *k) { return QString::fromLatin1(k); }

// A manifest value as text. Numbers keep every digit: a version of twelve
// digits written as a number must not come out as "2.02612080428e+11".
QString textForm(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return logFlag(v.toBool());
    case QJsonValue::Double: {
        // Stands for "no whole number": toInteger returns it for a fraction or a value outside
        // qint64. So 202612080428 is printed with all its digits, while 1.5 takes the shortest
        // floating-point form below.
        constexpr qint64 notWhole = std::numeric_limits<qint64>::min();
        const qint64 whole = v.toInteger(notWhole);
        if (whole != notWhole) return QString::number(whole);
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    // A missing member reads as empty text and not as an error; the caller decides what that
    // means.
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    return {};
}

// ASCII digits only, because stamps are later compared as text. Empty text fails too, which turns
// down versions with an empty part such as "2026..1".
bool isDigits(const QString &s) {
    if (s.isEmpty()) return false;
    for (const QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// Pads but does not cut: longer text comes back unchanged, so callers check the length first.
QString padded(const QString &digits, int width) { return digits.rightJustified(width, u'0'); }

// Expects twelve digits, YYYYMMDDHHMM. Each field is checked by range alone, so 31 February
// passes; the year is not checked.
bool validStamp(const QString &stamp) {
    const int month = stamp.mid(4, 2).toInt();
    const int day = stamp.mid(6, 2).toInt();
    const int hour = stamp.mid(8, 2).toInt();
    const int minute = stamp.mid(10, 2).toInt();
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59;
}

bool isUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error instead of input waiting for more
    // bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() only returns a lazy object; storing it in a QString does the conversion, and
    // hasError() means nothing before that.
    const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

}  // namespace

// ---- the latest result ---------------------------------------------------------

void AppUpdateLatest::set(std::optional<AppUpdateInfo> info) {
    // Stored before the signal, so that slots read the new value. Setting an equal value signals
    // again.
    _value = std::move(info);
    emit changed();
}

AppUpdateLatest &AppUpdate::latest() {
    static AppUpdateLatest notifier;
    return notifier;
}

// ---- versions ------------------------------------------------------------------

std::optional<QString> AppUpdate::normalizeVersion(const QString &text) {
    const QString t = text.trimmed();
    QString stamp;
    // A stamp with seconds loses them unchecked: "20261208042815" becomes 202612080428.
    if ((t.size() == 12 || t.size() == 14) && isDigits(t)) {
        stamp = t.left(12);
    } else {
        const QStringList parts = t.split(u'.');
        for (const QString &p : parts)
            if (!isDigits(p)) return std::nullopt;
        // Padding brings back leading zeros that dotted numbers drop: "2026.105.930" becomes 2026
        // + 0105 + 0930. The length limits keep the result at twelve digits.
        if (parts.size() == 3 && parts[0].size() == 4 && parts[1].size() <= 4 && parts[2].size() <= 4) {
            // year, MMDD, HHMM
            stamp = parts[0] + padded(parts[1], 4) + padded(parts[2], 4);
        } else if (parts.size() == 4 && parts[0].size() == 4 && parts[1].size() <= 2 && parts[2].size() <= 2 &&
                   parts[3].size() <= 4) {
            // year, month, day, HHMM
            stamp = parts[0] + padded(parts[1], 2) + padded(parts[2], 2) + padded(parts[3], 4);
        } else {
            return std::nullopt;
        }
    }
    // Both forms end here, so "2026.1301.0" is refused for its month 13.
    if (!validStamp(stamp)) return std::nullopt;
    return stamp;
}

bool AppUpdate::isNewer(const QString &version) {
    // Versions count to the minute: an equal stamp is not newer, and neither is anything when one
    // side cannot be normalised.
    const std::optional<QString> offered = normalizeVersion(version);
    const std::optional<QString> own = normalizeVersion(_buildStamp());
    // Both have twelve digits: text order is number order.
    return offered && own && *offered > *own;
}

QString AppUpdate::_buildStamp() { return _stampForTests ? *_stampForTests : AppEntry::appBuildStamp; }

void AppUpdate::setBuildStampForTests(const QString &stamp) { _stampForTests = stamp; }

void AppUpdate::resetForTests() {
    _autoChecked = false;
    _manualRunning = false;
    _stampForTests.reset();
    latest().set(std::nullopt);
}

// ---- the check -----------------------------------------------------------------

QCoro::Task<AppUpdateInfo> AppUpdate::_fetchManifest() {
    QUrl url = DownloadSite::url(u"/download/latest.json"_s);
    // A fresh query every time, so that no cache on the way answers.
    CloudHttp::setQuery(url, {{u"t"_s, QString::number(AppClock::nowMs())}});
    QNetworkRequest request(url);
    // The download site is no cloud host: the transport adds the cloud's
    // trust settings only to those, so they are set here.
    request.setSslConfiguration(CloudHttp::sslConfiguration());
    CloudReply reply;
    try {
        const QByteArray noBody;
        reply = co_await CloudHttp::send(CloudClients::_client(), "GET", request, noBody, kManifestTimeoutMs);
    } catch (const CloudTimeoutError &e) {
        // The technical cause goes to the log; the exception carries the sentence meant for the
        // user.
        appPrint(u"[AppUpdate] manifest: "_s + e.message());
        throw AppUpdateCheckError(tr(u"网络超时"_s));
    } catch (const CloudTransportError &e) {
        appPrint(u"[AppUpdate] manifest: "_s + e.message());
        throw AppUpdateCheckError(tr(u"网络不通"_s));
    }
    if (reply.status != 200) throw AppUpdateCheckError(u"HTTP "_s + QString::number(reply.status));

    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &parseError);
    if (!isUtf8(reply.body) || parseError.error != QJsonParseError::NoError || !doc.isObject())
        throw AppUpdateCheckError(tr(u"版本信息格式不对"_s));
    // An unlisted platform gives an undefined value, which is no object, and fails here as well.
    const QJsonValue entry = doc.object().value(key(kPlatform));
    if (!entry.isObject()) throw AppUpdateCheckError(tr(u"服务器没有登记本平台的版本"_s));
    const QJsonObject member = entry.toObject();
    AppUpdateInfo info;
    info.version = textForm(member.value(u"version"_s));
    info.url = textForm(member.value(u"url"_s));
    info.notes = textForm(member.value(u"notes"_s));
    // An entry without an address, or with a version that cannot be normalised, counts as no
    // update rather than a failed check.
    info.available = !info.url.isEmpty() && isNewer(info.version);
    co_return info;
}

QCoro::Task<AppUpdateInfo> AppUpdate::check() {
    if (!normalizeVersion(_buildStamp())) throw AppUpdateCheckError(tr(u"开发版不检查更新"_s));
    AppUpdateInfo info = co_await _fetchManifest();
    co_return info;
}

QString AppUpdate::dismissedVersion() { return Prefs::getString(key(kDismissedVerKey)).value_or(QString()); }

qint64 AppUpdate::dismissedAt() { return Prefs::getInt(key(kDismissedAtKey)).value_or(0); }

QCoro::Task<> AppUpdate::autoCheckOnce(std::shared_ptr<AppUpdateContext> context) {
    if (_autoChecked) co_return;
    _autoChecked = true;
    try {
        AppUpdateInfo info;
        try {
            info = co_await check();
        } catch (const std::exception &) {
            // A failed automatic check is only logged: no dialog appears and latest() keeps its
            // value.
            appPrint(u"[AppUpdate] auto check: "_s + errorMessage(std::current_exception()));
            co_return;
        }
        appPrint(u"[AppUpdate] auto check: available="_s + logFlag(info.available) + u" version="_s + info.version);
        // Asked whatever the manifest said; only an available version
        // listens to the answer.
        const bool allowed = co_await DeviceStorageApi::appUpdatePromptAllowed(info.version, key(kPlatform));
        if (!info.available) {
            latest().set(info);
            co_return;
        }
        // latest() stays untouched here, so listeners hear nothing of the held-back version. The
        // manual check does not ask this question.
        if (!allowed) {
            appPrint(u"[AppUpdate] staged rollout: not this account yet ("_s + info.version + u")"_s);
            co_return;
        }
        // Published before the dismissal test: listeners learn of the update even when the dialog
        // is put off.
        latest().set(info);
        const QString dismissKey = info.version.isEmpty() ? u"store"_s : info.version;
        // A refusal covers one version for kDismissForMs; a different version is offered at once.
        const bool putOff = dismissedVersion() == dismissKey && AppClock::nowMs() - dismissedAt() < kDismissForMs;
        if (putOff || !context || !context->stillShown()) co_return;
        auto dialog = context->showUpdateDialog(info);
        const bool download = co_await dialog;
        if (download) {
            openUpdate(info);
        } else {
            // Only a refusal is remembered. After choosing the download, the next run asks again
            // if the old build is still in use.
            Prefs::setString(key(kDismissedVerKey), dismissKey);
            Prefs::setInt(key(kDismissedAtKey), AppClock::nowMs());
        }
    } catch (const std::exception &) {
        appPrint(u"[AppUpdate] auto check: "_s + errorMessage(std::current_exception()));
    }
}

QCoro::Task<> AppUpdate::manualCheck(std::shared_ptr<AppUpdateContext> context) {
    if (_manualRunning) co_return;
    _manualRunning = true;
    const auto shown = [&context] { return context && context->stillShown(); };
    if (shown()) {
        context->hideNotice();
        context->showNotice(tr(u"正在检查更新…"_s), kCheckingNoticeMs);
    }
    AppUpdateInfo info;
    std::optional<QString> failure;
    try {
        info = co_await check();
        latest().set(info);
    } catch (const std::exception &) {
        // Kept as text because a coroutine cannot wait inside a catch block, and the failure
        // dialog below has to be awaited.
        failure = errorMessage(std::current_exception());
    }
    // Reached after success and failure alike. It comes before the dialogs, so an open dialog does
    // not block another check.
    _manualRunning = false;
    if (!shown()) co_return;
    context->hideNotice();
    try {
        if (failure) {
            auto dialog = context->showFailureDialog(*failure);
            if (co_await dialog) openStore();
        } else if (!info.available) {
            context->showNotice(tr(u"已是最新版本"_s), kUpToDateNoticeMs);
        } else {
            // Earlier refusals are not consulted, and declining here records none.
            auto dialog = context->showUpdateDialog(info);
            if (co_await dialog) openUpdate(info);
        }
    } catch (const std::exception &) {
        appPrint(u"[AppUpdate] manual check: "_s + errorMessage(std::current_exception()));
    }
}

// ---- opening addresses ---------------------------------------------------------

bool AppUpdate::openUrl(const QString &url) {
    // Strict parsing makes a malformed address invalid instead of repairing it, so it falls back
    // to the download page below.
    QUrl target(url, QUrl::StrictMode);
    // The address comes from the manifest, a remote text: only a web page
    // may reach the desktop's opener, never a local program or file.
    const bool https = target.isValid() && target.scheme().compare(u"https"_s, Qt::CaseInsensitive) == 0 &&
                       !target.host().isEmpty();
    if (!https) {
        appPrint(u"[AppUpdate] openUrl("_s + url + u") refused: not an https address; opening the download page"_s);
        target = DownloadSite::downloadPage();
    }
    const UrlOpenResult result = UrlOpener::open(target);
    if (!result.ok) {
        appPrint(u"[AppUpdate] openUrl("_s + target.toString() + u") failed: "_s + result.message);
        return false;
    }
    // True means that a page was opened, which may be the download page in place of the given
    // address.
    return true;
}

bool AppUpdate::openUpdate(const AppUpdateInfo &info) {
    return openUrl(info.url.isEmpty() ? DownloadSite::downloadPage().toString() : info.url);
}

bool AppUpdate::openStore() { return openUrl(DownloadSite::downloadPage().toString()); }

QString AppUpdate::_goLabel() { return trMark(u"立即下载"_s); }
