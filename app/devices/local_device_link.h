#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;
class QJsonObject;

// The device's self-description, as its /api/info answers it.
struct LocalDeviceInfo {
    QString vehicle;  // trimmed, lower case; empty when absent
    QString ver;
    qint64 paired = 0;
    bool noSim = false;
    QString uid;  // trimmed, upper case; empty when absent
    // The recording the live stream replays while the car's recorder is not
    // writing; empty while the stream is live.
    QString rp;
};

// The direct link to a device over its Wi-Fi hotspot. For now only what the
// file-list requests and downloads need: no local-address check, and ready()
// never probes by itself, so a device counts as reachable only once a
// successful exchange or an explicit probe() made it the active link. The
// hotspot's address is a setting.
class LocalDeviceLink final {
public:
    LocalDeviceLink() = delete;

    static constexpr const char *kHotspotHostKey = "app.local.hotspot_host";
    static constexpr const char *kHotspotPortKey = "app.local.hotspot_port";
    static constexpr const char *kDefaultHotspotHost = "192.168.4.1";
    static constexpr int kDefaultHotspotPort = 80;
    // After a failure the link is not tried again for this long.
    static constexpr qint64 kFailureBackoffMs = 5'000;

    // Limit of the /api/info probe.
    static constexpr qint64 kProbeTimeoutMs = 1'500;
    // Limit of the live camera switch.
    static constexpr qint64 kCameraTimeoutMs = 1'500;

    // The device is the active hotspot link and no failure was noted in the
    // last 5 s.
    static QCoro::Task<bool> ready(QString uid);
    // Asks the hotspot who it is (/api/info, at most 1.5 s). The device
    // number when a device answers and a pair code is held for it (it then
    // becomes the active link); none otherwise. Callers that ask while a
    // probe is out share its request and its outcome.
    static QCoro::Task<std::optional<QString>> probe();
    // The one HTTP client of the hotspot link.
    static QNetworkAccessManager *client();
    // http://<hotspot>/api/filelist?source=<source>&page=<page>
    static QUrl filelistUri(qint64 page, const QString &source);
    // http://<hotspot>/file?source=<source>&path=<path>, both values
    // percent-encoded.
    static QString fileUrl(const QString &path, const QString &source);
    // http://<hotspot>/live.flv?t=<pair code>; `t` empty when no code is held.
    static QUrl liveUri(const QString &uid);
    // Asks the device to switch its live camera (/api/cam, at most 1.5 s).
    // The answer is only logged: a failure is never reported to the caller.
    static QCoro::Task<> setLiveCamera(QString uid, QString cam);
    // Reads /api/info once (at most 1.5 s) without touching the link state;
    // none when no device answers usably.
    static QCoro::Task<std::optional<LocalDeviceInfo>> fetchInfo();
    static LocalDeviceInfo parseInfo(const QJsonObject &info);
    // {"X-Local-Token": pair code} when one is held for the device, else empty.
    static QMap<QString, QString> headers(const QString &uid);
    // Makes the device the active link.
    static void noteSuccess(const QString &uid);
    // Drops the active link and starts the back-off; a reason with "403"
    // marks the device unpaired (its pair code is dropped).
    static void noteFailure(const QString &uid, const QString &reason);

    // The pair code of a device, kept in memory; the empty text clears it.
    static void notePairCode(const QString &uid, const QString &code);
    // Sign-out: every pair code removed, then the active link forgotten.
    static QCoro::Task<> clearAll();
    // Removes the pair codes of devices not in `uids` (any form of number).
    static QCoro::Task<> pruneTo(QSet<QString> uids);
    static bool hasPairCode(const QString &uid);
    static std::optional<QString> activeUid();
    // The device is the active hotspot link, whatever form its number is
    // written in.
    static bool isActive(const QString &uid);
    static bool unpaired(const QString &uid);

    static void resetForTests();
};
