/*
 * Generates a throwaway CA and a server certificate signed by it, writes both with their keys as
 * PEM files, and runs a CloudSim that serves that certificate on a loopback address. The TestCa
 * constructor does all the generating and writing; afterwards the object only hands out paths or
 * reads the CA file back. CloudSimInstance passes the server's paths to its simulator, and a
 * client set up with clientConfiguration() of the same TestCa accepts the server. Failed steps
 * throw std::runtime_error, so no half-made object reaches a test.
 */
#include "support/cloudsim_fixture.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace {

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string("TestCa: ") + what);
}

// For the OpenSSL calls that return 1 on success; 0 and negative results both count as failure.
// Calls that return a pointer or a size are tested where they are made.
void check(int ok, const char *what) {
    if (ok != 1) fail(what);
}

Owned<EVP_PKEY> makeKey() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation");
    return key;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values such as "hash" and "keyid" be computed from the certificates, so the
    // subject's public key must be set before this is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it.
    Owned<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!ext) fail(value);
    check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// A certificate for `key` named `commonName`; self-signed when issuer is none.
Owned<X509> makeCert(EVP_PKEY *key, const QString &commonName, X509 *issuer, EVP_PKEY *issuerKey, bool isCa) {
    Owned<X509> cert(X509_new());
    if (!cert) fail("X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");
    Owned<BIGNUM> serial(BN_new());
    // At most 63 random bits keep the serial positive and within 8 bytes. Two CAs made with the
    // default name share their issuer name, so the serial helps to tell their certificates apart.
    check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial");
    // A day back covers clock skew; the files live only as long as a test run.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600)) fail("notBefore");
    if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600)) fail("notAfter");
    check(X509_set_pubkey(cert.get(), key), "pubkey");

    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Ravo Tests"),
                                     -1, -1, 0),
          "O");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()),
                                     -1, -1, 0),
          "CN");
    // A self-signed certificate is its own signer, so its subject must be complete before the next
    // line copies it as the issuer.
    X509 *signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");

    // The subject identifier goes first: in a self-signed certificate the authority identifier
    // added next refers to it.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        // pathlen:0 lets this CA sign server certificates but no further CA below it.
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyAgreement");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the address they connect to against this list, and a URL with a bare IP
        // needs an IP entry.
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost");
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, hence the test for <= 0 instead of check().
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("sign");
    return cert;
}

// Copies the bytes, since `data` points into the BIO's own buffer and the callers free the BIO on
// return.
QByteArray bioBytes(BIO *bio) {
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray certPem(X509 *cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
    return bioBytes(bio.get());
}

QByteArray keyPem(EVP_PKEY *key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, so the simulator can load it
    // without asking.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
    return bioBytes(bio.get());
}

void writeFile(const QString &path, const QByteArray &bytes, bool secret) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail("cannot write a PEM file");
    // Narrowed while the file is still empty, before the key goes in.
    if (secret) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(bytes) != bytes.size()) fail("short write");
}

}  // namespace

TestCa::TestCa(const QString &commonName) {
    if (!_dir.isValid()) fail("no temporary folder");
    const Owned<EVP_PKEY> caKey = makeKey();
    const Owned<X509> ca = makeCert(caKey.get(), commonName, nullptr, nullptr, true);
    const Owned<EVP_PKEY> serverKey = makeKey();
    const Owned<X509> server = makeCert(serverKey.get(), QStringLiteral("localhost"), ca.get(), caKey.get(), false);
    writeFile(caPath(), certPem(ca.get()), false);
    writeFile(caKeyPath(), keyPem(caKey.get()), true);
    writeFile(certPath(), certPem(server.get()), false);
    writeFile(keyPath(), keyPem(serverKey.get()), true);
}

TestCa::~TestCa() = default;

const TestCa &TestCa::shared() {
    static TestCa ca;
    return ca;
}

QSslCertificate TestCa::caCertificate() const {
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(caPath(), QSsl::Pem);
    // A null certificate when the file cannot be read or holds none.
    return certs.value(0);
}

QSslConfiguration TestCa::clientConfiguration() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({caCertificate()});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

CloudSimInstance::CloudSimInstance(const TestCa &ca, const QHostAddress &address)
    : _address(address), _sim(std::make_unique<cloudsim::CloudSim>()) {
    QString error;
    // Port 0 lets the system choose, so the number is known only after this call, through port().
    if (!_sim->listen(address, 0, ca.certPath(), ca.keyPath(), &error))
        throw std::runtime_error("CloudSimInstance: " + error.toStdString());
}

CloudSimInstance::~CloudSimInstance() = default;

quint16 CloudSimInstance::port() const {
    return _sim->serverPort();
}

QUrl CloudSimInstance::url(const QString &path) const {
    // The path goes in last, so percent escapes such as %20 in it stay as they are.
    return QUrl(QStringLiteral("https://%1:%2%3").arg(host()).arg(port()).arg(path));
}
