#include "platform/secret_store.h"

#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/ordered_json.h"
#include "core/prefs.h"

#ifndef Q_OS_WIN
#include "platform/secret_service_backend.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

#ifdef Q_OS_WIN
// Windows: secrets are to be kept with DPAPI (CryptProtectData for the
// current user) in place of the Secret Service and of the POSIX file code
// below. The Windows build is not made from this tree yet, so there is no
// code for it here.
#endif

namespace {
std::optional<SecretStore::Backend> &pinned() {
    static std::optional<SecretStore::Backend> p;
    return p;
}

// Which backend holds a key: a preference beside the others, naming the
// backend only, never the secret.
QString markerKey(const QString &key) { return u"app.secret_backend."_s + key; }

QString backendName(SecretStore::Backend backend) {
    return backend == SecretStore::Backend::secretService ? u"secret_service"_s : u"file"_s;
}

std::optional<SecretStore::Backend> backendNamed(const QString &name) {
    if (name == u"secret_service"_s) return SecretStore::Backend::secretService;
    if (name == u"file"_s) return SecretStore::Backend::file;
    return std::nullopt;
}

// ---- the owner-only file ----

OrderedJson readFile() {
    QFile f(SecretStore::filePath());
    if (!f.open(QIODevice::ReadOnly)) return OrderedJson::object();
    const std::optional<OrderedJson> parsed = OrderedJson::parse(f.readAll());
    if (!parsed || !parsed->isObject()) {
        appPrint(u"[SECRET] the secrets file is unreadable; its keys are lost"_s);
        return OrderedJson::object();
    }
    return *parsed;
}

// Written under a temporary name created owner-only, then renamed into place:
// the secrets are never readable by others, not even for a moment, and a
// crash leaves either the old file or the new one.
void writeFile(const OrderedJson &content) {
    const QString path = SecretStore::filePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray tmpl = QFile::encodeName(path + u".tmp-XXXXXX"_s);
    const int fd = ::mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) throw SecretStoreError(u"secret not saved: "_s + QString::fromLocal8Bit(std::strerror(errno)));
    const QByteArray data = content.toJson();
    int error = 0;
    qsizetype done = 0;
    while (!error && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        else done += n;
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (!error && ::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) error = errno;
    if (error) {
        ::unlink(tmpl.constData());
        throw SecretStoreError(u"secret not saved: "_s + QString::fromLocal8Bit(std::strerror(error)));
    }
}

void fileRemove(const QString &key) {
    if (!QFile::exists(SecretStore::filePath())) return;
    OrderedJson content = readFile();
    if (content.remove(key)) writeFile(content);
}

// ---- dispatch ----

std::optional<QString> readFrom(SecretStore::Backend backend, const QString &key) {
    if (backend == SecretStore::Backend::file) {
        const OrderedJson content = readFile();
        const OrderedJson *v = content.find(key);
        if (!v || !v->isString()) return std::nullopt;
        return v->toString();
    }
#ifndef Q_OS_WIN
    if (!secret_service::available()) return std::nullopt;
    if (const auto v = secret_service::lookup(key.toStdString())) return QString::fromStdString(*v);
#endif
    return std::nullopt;
}

void writeTo(SecretStore::Backend backend, const QString &key, const QString &value) {
    if (backend == SecretStore::Backend::file) {
        OrderedJson content = readFile();
        content.insert(key, value);
        writeFile(content);
        return;
    }
#ifndef Q_OS_WIN
    std::string error;
    if (!secret_service::store(key.toStdString(), "Veyra " + key.toStdString(), value.toStdString(), &error))
        throw SecretStoreError(u"secret not saved in the keyring: "_s + QString::fromStdString(error));
#endif
}

void removeFrom(SecretStore::Backend backend, const QString &key) {
    if (backend == SecretStore::Backend::file) {
        fileRemove(key);
        return;
    }
#ifndef Q_OS_WIN
    if (secret_service::available()) secret_service::clear(key.toStdString());
#endif
}
}  // namespace

QString SecretStore::filePath() {
    return QFileInfo(AppPaths::settingsFile()).absolutePath() + u"/secrets.json"_s;
}

SecretStore::Backend SecretStore::backendForWrites() {
    if (pinned()) return *pinned();
#ifdef Q_OS_WIN
    return Backend::file;
#else
    // Asked once per process: a keyring that appears or goes away while the
    // program runs does not move secrets that are already stored.
    static const Backend probed = secret_service::available() ? Backend::secretService : Backend::file;
    return probed;
#endif
}

void SecretStore::pinBackendForTests(std::optional<Backend> backend) { pinned() = backend; }

void SecretStore::write(const QString &key, const QString &value) {
    const Backend backend = backendForWrites();
    const std::optional<Backend> previous = backendNamed(Prefs::getString(markerKey(key)).value_or(QString()));
    writeTo(backend, key, value);
    if (previous && *previous != backend) removeFrom(*previous, key);
    if (previous != backend) {
        try {
            Prefs::setString(markerKey(key), backendName(backend));
        } catch (const PrefsError &e) {
            throw SecretStoreError(e.message());
        }
    }
}

std::optional<QString> SecretStore::read(const QString &key) {
    const std::optional<Backend> backend = backendNamed(Prefs::getString(markerKey(key)).value_or(QString()));
    if (!backend) return std::nullopt;
    return readFrom(*backend, key);
}

void SecretStore::remove(const QString &key) {
    const std::optional<Backend> backend = backendNamed(Prefs::getString(markerKey(key)).value_or(QString()));
    if (backend) removeFrom(*backend, key);
    // A file entry whose marker was lost still goes.
    if (backend != Backend::file) fileRemove(key);
    if (Prefs::contains(markerKey(key))) Prefs::remove(markerKey(key));
}
