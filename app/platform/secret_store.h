#pragma once

#include "core/error_guard.h"

#include <QString>

#include <optional>

// A secret could not be stored.
class SecretStoreError : public AppException {
public:
    using AppException::AppException;
};

// Where secrets (the user token, pair codes, the push token) are kept, never
// in the preferences file in clear. The backend is chosen per platform:
// Windows keeps them with DPAPI; elsewhere the Secret Service (through
// libsecret) holds them when one runs on the session bus, else an owner-only
// file beside the preferences file. Which backend holds a key is remembered
// with the key, so a secret is read back from where it was written even when
// the choice for new writes has changed since. Main thread only.
class SecretStore final {
public:
    SecretStore() = delete;

    enum class Backend { secretService, file };

    // Raises SecretStoreError when the secret cannot be stored.
    static void write(const QString &key, const QString &value);
    // None when the key is not stored or its backend cannot be reached.
    static std::optional<QString> read(const QString &key);
    // Forgets the key wherever it is kept; a missing key is no error.
    static void remove(const QString &key);

    // The backend that new writes go to.
    static Backend backendForWrites();

    // Makes every later write use `backend`, without probing the session bus;
    // none restores the probe. Test homes pin the file backend so that tests
    // never touch a real keyring.
    static void pinBackendForTests(std::optional<Backend> backend);

    // The owner-only file of the file backend.
    static QString filePath();
};
