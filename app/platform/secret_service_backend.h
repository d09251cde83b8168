#pragma once

// The Secret Service backend of SecretStore, kept apart in a file of its own
// because GLib's headers and Qt's keyword macros ("signals") cannot meet in
// one translation unit. Plain UTF-8 strings only, no Qt types.

#include <optional>
#include <string>

namespace secret_service {

// Whether a Secret Service currently owns its name on the session bus. Never
// starts one.
bool available();
// False with `error` filled when the secret was not stored.
bool store(const std::string &key, const std::string &label, const std::string &value, std::string *error);
// None when the key is not stored or the service cannot be asked.
std::optional<std::string> lookup(const std::string &key);
void clear(const std::string &key);

}  // namespace secret_service
