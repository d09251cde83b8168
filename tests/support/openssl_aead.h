#pragma once

// OpenSSL's ChaCha20-Poly1305 as the independent reference the client's own
// cipher is checked against (the device runs the same standard).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace evp {

using Bytes = std::vector<std::uint8_t>;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Ciphertext followed by the 16-byte tag; empty on an OpenSSL failure (which
// the caller's size check then reports).
inline Bytes seal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &plaintext) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + 16);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return {};
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) return {};
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int(plaintext.size())) != 1)
        return {};
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1) return {};
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) != 1) return {};
    return out;
}

// The plaintext of ciphertext + tag, or false when OpenSSL refuses it.
inline bool open(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &sealed, Bytes &plaintext) {
    if (sealed.size() < 16) return false;
    const std::size_t n = sealed.size() - 16;
    Bytes tag(sealed.end() - 16, sealed.end());
    Ctx ctx(EVP_CIPHER_CTX_new());
    Bytes out(n + 16);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return false;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), int(n)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1) return false;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) return false;
    out.resize(n);
    plaintext = out;
    return true;
}

}  // namespace evp
