#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The authenticated cipher of the peer-to-peer packets: the ChaCha20-Poly1305
// AEAD of RFC 8439 (32-byte key, 12-byte nonce, 16-byte tag). The device runs
// the same standard, so the output must match the RFC bit for bit.
//
// Every call keeps its state on its own stack, so calls may run on any number
// of threads at once. The key stream is made by the widest vector engine the
// processor offers (chosen once, at the first call); the portable engine gives
// the same bytes on any processor.
class ChaCha20Poly1305 final {
public:
    ChaCha20Poly1305() = delete;

    static constexpr std::size_t kKeyBytes = 32;
    static constexpr std::size_t kNonceBytes = 12;
    static constexpr std::size_t kTagBytes = 16;
    // The packet header, which is the associated data of the packet form.
    static constexpr std::size_t kHeaderBytes = 12;

    // Packet form. Encrypts plaintext[0, length) into out[12, 12 + length) and
    // writes the tag into out[12 + length, 28 + length); the associated data is
    // aad[0, 12). out holds at least length + 28 bytes. aad may be out itself
    // (the packet with its header already written), and plaintext may be
    // out + 12 (sealing in place).
    static void sealInto(const std::uint8_t *key, const std::uint8_t *nonce, const std::uint8_t *aad,
                         const std::uint8_t *plaintext, std::size_t length, std::uint8_t *out);

    // Packet form. n is the number of packet bytes after the 12-byte header:
    // the ciphertext packet[12, n - 4) and the tag packet[n - 4, n + 12). The
    // associated data is aad[0, 12). False at once when n < 16. The tag is
    // checked before anything is decrypted; only on a match is the ciphertext
    // decrypted into out[0, n - 16) and true returned. On a mismatch out is not
    // written.
    static bool openInto(const std::uint8_t *key, const std::uint8_t *nonce, const std::uint8_t *aad,
                         const std::uint8_t *packet, std::size_t n, std::uint8_t *out);

    // General form, on the same core: associated data of any length, the tag
    // apart from the ciphertext. False (and nothing written) when the key is
    // not 32 bytes, the nonce not 12 bytes, an output is too small, or the
    // message is longer than the 32-bit block counter allows.
    static bool seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                     std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag);
    // False (and nothing written) for the same reasons and when the tag does
    // not match; the tag is checked before decryption.
    static bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t> tag, std::span<std::uint8_t> plaintext);

    // One 64-byte ChaCha20 block (key, nonce, block counter) on the current
    // engine's single-block path, for the known-answer tests of the block
    // function.
    static void block(const std::uint8_t *key, const std::uint8_t *nonce, std::uint32_t counter,
                      std::uint8_t out[64]);

    // The engines. portable: plain C++, one ChaCha20 block at a time, and
    // Poly1305 in 26-bit limbs. sse2, avx2, avx512: 4, 8 or 16 blocks per
    // step, and Poly1305 in 64-bit limbs; avx2 and avx512 also run Poly1305
    // over long messages on 4 or 8 blocks at once. Which exist depends on the
    // processor (x86-64) and the compiler (GCC or Clang; GCC builds for
    // Windows have no avx2 and avx512).
    enum class Engine { portable, sse2, avx2, avx512 };
    static Engine engine();
    static bool engineSupported(Engine engine);
    // Switches the engine for the whole process (tests and benchmarks compare
    // them); false, and nothing changed, when the processor lacks it.
    static bool useEngine(Engine engine);
    static const char *engineName(Engine engine);
};
