#pragma once

#include "cloud_sim.h"

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

// A certificate authority of the test's own, made with OpenSSL: a CA key and
// certificate, and a server key and certificate signed by it whose names
// cover IP 127.0.0.1, IP 127.0.0.2 and DNS localhost. All are PEM files in a
// temporary folder that lives as long as the object. Each instance is a new,
// unrelated CA, so a second TestCa is the "other CA" whose certificates a
// client trusting the first one refuses.
class TestCa {
public:
    explicit TestCa(const QString &commonName = QStringLiteral("Ravo Test CA"));
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    // One CA for the whole test program, made on first use.
    static const TestCa &shared();

    QString dir() const { return _dir.path(); }
    QString caPath() const { return dir() + QStringLiteral("/ca.pem"); }
    QString caKeyPath() const { return dir() + QStringLiteral("/ca.key"); }
    QString certPath() const { return dir() + QStringLiteral("/server.pem"); }
    QString keyPath() const { return dir() + QStringLiteral("/server.key"); }

    QSslCertificate caCertificate() const;
    // A client configuration that trusts this CA and no other, and verifies
    // the peer.
    QSslConfiguration clientConfiguration() const;

private:
    QTemporaryDir _dir;
};

// An in-process cloud stand-in on a loopback address and a free port,
// serving the certificate of a TestCa. Stops when destroyed.
class CloudSimInstance {
public:
    explicit CloudSimInstance(const TestCa &ca = TestCa::shared(),
                              const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    ~CloudSimInstance();
    CloudSimInstance(const CloudSimInstance &) = delete;
    CloudSimInstance &operator=(const CloudSimInstance &) = delete;

    QString host() const { return _address.toString(); }
    quint16 port() const;
    cloudsim::CloudSim &sim() { return *_sim; }
    // https://host:port + path (path may carry a query).
    QUrl url(const QString &path) const;

private:
    QHostAddress _address;
    std::unique_ptr<cloudsim::CloudSim> _sim;
};
