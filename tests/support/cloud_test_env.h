#pragma once

// Points the client's cloud settings at one or two cloud simulator instances
// and trusts the CA that serves them, through the same preferences a
// deployment would set. Needs a TempHome (the preferences file) for its life.
// Header-only so that it adds nothing to the support library's sources.

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "core/prefs.h"
#include "support/cloudsim_fixture.h"

#include <QString>

class CloudTestEnv {
public:
    // Without a backup instance the backup settings name the primary too, so
    // no probe ever leaves loopback.
    explicit CloudTestEnv(const CloudSimInstance &primary, const CloudSimInstance *backup = nullptr,
                          const TestCa &ca = TestCa::shared()) {
        const CloudSimInstance &b = backup ? *backup : primary;
        Prefs::setString(key(CloudHttp::kPrimaryHostKey), primary.host());
        Prefs::setInt(key(CloudHttp::kPrimaryPortKey), primary.port());
        Prefs::setString(key(CloudHttp::kBackupHostKey), b.host());
        Prefs::setInt(key(CloudHttp::kBackupPortKey), b.port());
        trust(ca);
        AppServerFailover::resetForTests();
    }
    ~CloudTestEnv() {
        for (const char *k : {CloudHttp::kPrimaryHostKey, CloudHttp::kPrimaryPortKey, CloudHttp::kBackupHostKey,
                              CloudHttp::kBackupPortKey, CloudHttp::kCaBundleKey})
            Prefs::remove(key(k));
        AppServerFailover::resetForTests();
    }
    CloudTestEnv(const CloudTestEnv &) = delete;
    CloudTestEnv &operator=(const CloudTestEnv &) = delete;

    // An account `phone` on `sim` that bound `uid` first, signed in as the
    // client's session; its bearer token.
    static QString signInWithDevice(cloudsim::CloudSim &sim, const QString &phone, const QString &uid) {
        cloudsim::SimUser user;
        user.phone = phone;
        user.password = QStringLiteral("secret-1");
        user.boundUids = {uid};
        const QString token = sim.addUser(user);
        sim.addDevice({uid, QStringLiteral("ABCDEF"), 4, {phone}});
        AppAuthApi::setCurrent(
            AppUserSession(token, phone, phone, QStringLiteral("user"), {uid}, AppMembership::defaults()));
        return token;
    }

    // For a test that has no cloud: the cloud settings name a loopback port
    // where nothing listens, so what the screens ask of the cloud fails at
    // once, without a look-up of the built-in host.
    static void pointAtNoCloud() {
        for (const char *k : {CloudHttp::kPrimaryHostKey, CloudHttp::kBackupHostKey})
            Prefs::setString(key(k), QStringLiteral("127.0.0.1"));
        for (const char *k : {CloudHttp::kPrimaryPortKey, CloudHttp::kBackupPortKey}) Prefs::setInt(key(k), kNoCloudPort);
        AppServerFailover::resetForTests();
    }
    // The discard port: nothing listens there on a test machine.
    static constexpr int kNoCloudPort = 9;

    // Trusts `ca` (and only it) for the cloud from now on.
    static void trust(const TestCa &ca) { Prefs::setString(key(CloudHttp::kCaBundleKey), ca.caPath()); }

private:
    static QString key(const char *k) { return QString::fromLatin1(k); }
};
