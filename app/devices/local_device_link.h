#pragma once

#include <QList>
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

// One device paired over its hotspot on this computer.
struct LocalDeviceEntry {
    QString uid;      // upper case
    QString vehicle;  // lower case; may be empty
    qint64 at = 0;    // when it was paired, Unix seconds
    friend bool operator==(const LocalDeviceEntry &, const LocalDeviceEntry &) = default;
};

// The outcome of a pairing over the hotspot.
struct LocalPairResult {
    bool ok = false;
    // On failure the user-facing reason: a source text still to be passed
    // through tr(), or a text already filled by trf().
    QString message;
    // On success: the device still has its initial password.
    bool pwdef = false;

    static LocalPairResult fail(QString message) { return {false, std::move(message), false}; }
};

// The direct link to a device over its Wi-Fi hotspot: plain HTTP to the
// device while this computer holds an address on the device's hotspot. The
// hotspot's address, port and subnet are settings, so tests point the link at
// the device stand-in on loopback while the interface list (a seam) reports
// an address in the subnet.
class LocalDeviceLink final {
public:
    LocalDeviceLink() = delete;

    static constexpr const char *kHotspotHostKey = "app.local.hotspot_host";
    static constexpr const char *kHotspotPortKey = "app.local.hotspot_port";
    static constexpr const char *kDefaultHotspotHost = "192.168.4.1";
    static constexpr int kDefaultHotspotPort = 80;
    // This computer holds an address beginning with it while it is on a
    // device's hotspot.
    static constexpr const char *kHotspotSubnetKey = "app.local.hotspot_subnet";
    static constexpr const char *kDefaultHotspotSubnet = "192.168.4.";
    // Preference keys: pair codes (through SecretStore) and the remembered
    // devices.
    static constexpr const char *kPairCodePrefix = "local_pair.";
    static constexpr const char *kLegacyTokenPrefix = "local_token.";
    static constexpr const char *kLocalDevicesKey = "local_devices_v1";
    // Limit of listing the network interfaces.
    static constexpr qint64 kInterfaceListTimeoutMs = 2'000;
    // Limit of each pairing and password request.
    static constexpr qint64 kPairTimeoutMs = 5'000;
    // After a failure the link is not tried again for this long.
    static constexpr qint64 kFailureBackoffMs = 5'000;

    // Limit of the /api/info probe.
    static constexpr qint64 kProbeTimeoutMs = 1'500;
    // Limit of the live camera switch.
    static constexpr qint64 kCameraTimeoutMs = 1'500;

    // First call per process only: restores the held pair codes and the
    // remembered devices, and deletes the keys of the former token form.
    static QCoro::Task<> load();
    // This computer's address on a device hotspot (the first IPv4 address in
    // the subnet, in interface order), or none. The interfaces are listed on
    // a thread of its own, waited for at most 2 s (real time); the event loop
    // turns meanwhile.
    static QCoro::Task<std::optional<QString>> hotspotAddress();
    // Whether requests to this device may go over the link now. Without a
    // hotspot address: false, and an active link is dropped. The confirmed
    // active link on the same address answers true without a request; within
    // 5 s of a failure the answer is false without a request; otherwise a
    // probe decides.
    static QCoro::Task<bool> ready(QString uid);
    // Asks the hotspot who it is (/api/info, at most 1.5 s). The device
    // number when a device answers and a pair code is held for it (it then
    // becomes the active link); none otherwise. Callers that ask while a
    // probe is out share its request and its outcome. Without an address the
    // probe looks it up itself.
    static QCoro::Task<std::optional<QString>> probe(std::optional<QString> address = std::nullopt);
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
    // none when this computer is on no hotspot or no device answers usably
    // (a number that is not 32 hex digits included). A vehicle word is
    // stored for the device.
    static QCoro::Task<std::optional<LocalDeviceInfo>> fetchInfo();
    static LocalDeviceInfo parseInfo(const QJsonObject &info);
    // {"X-Local-Token": pair code} when one is held for the device, else empty.
    static QMap<QString, QString> headers(const QString &uid);
    // Makes the device the active link. Its address stays as it was: a
    // device noted without one is asked again by `ready`.
    static void noteSuccess(const QString &uid);
    // Drops the active link and starts the back-off; a reason with "403"
    // marks the device as needing pairing (its code stays until a new one is
    // stored).
    static void noteFailure(const QString &uid, const QString &reason);

    // The single writer of pair codes: held in memory and kept through
    // SecretStore; the empty text removes the code.
    static void notePairCode(const QString &uid, const QString &code);
    // Sign-out: every pair code removed, then the active link forgotten.
    static QCoro::Task<> clearAll();
    // Removes the pair codes of devices not in `uids` (any form of number).
    static QCoro::Task<> pruneTo(QSet<QString> uids);
    static bool hasPairCode(const QString &uid);
    static bool hasToken(const QString &uid) { return hasPairCode(uid); }
    static bool needsPairing(const QString &uid) { return unpaired(uid); }

    // Devices paired over their hotspot on this computer, newest first.
    static QList<LocalDeviceEntry> localDevices();
    // Puts the device first in the remembered list and saves it.
    static QCoro::Task<> rememberLocalDevice(QString uid, QString vehicle);
    // Removes the device from the remembered list and drops its pair code.
    static QCoro::Task<> forgetLocalDevice(QString uid);

    // The pairing handshake: a challenge, an HMAC answer keyed with the
    // device password, and the pair code the device hands out. Never raises.
    static QCoro::Task<LocalPairResult> pair(QString uid, QString password, qint64 sessionId, QString account);
    // One log line for a pairing that earned no code: the device, the step it
    // stopped at ("info" for the screens' check of the hotspot before the
    // handshake, "challenge" or "answer"), the attempt and HTTP status when
    // there were any, and why. Never the typed password, the answer or a code.
    static void logPairFailure(const QString &uid, const QString &step, const QString &why, int attempt = 0,
                               int httpStatus = 0);
    // Changes the device password over the link: none on success, else the
    // user-facing reason (a source text for tr(), or filled by trf()).
    static QCoro::Task<std::optional<QString>> setDevicePassword(QString uid, QString newPassword);
    // The answer the device expects: HMAC-SHA256 of "uid|nonce|sid|account"
    // keyed with the password trimmed and upper-cased, lower-case hex.
    static QString pairAnswer(const QString &uid, const QString &nonce, qint64 sessionId, const QString &account,
                              const QString &password);
    // The signed-in user name when it is a mainland mobile number, else empty.
    static QString _accountForPairing();
    static std::optional<QString> activeUid();
    // The device is the active hotspot link, whatever form its number is
    // written in.
    static bool isActive(const QString &uid);
    static bool unpaired(const QString &uid);

    static void resetForTests();
};
