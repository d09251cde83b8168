// Throughput of the peer-to-peer cipher: sealing and opening packet-shaped
// messages (12-byte header as associated data) of 1 KiB, the size of a file
// chunk, and of 64 KiB, with each of the client's key-stream engines and
// with OpenSSL's EVP ChaCha20-Poly1305 in the same run. The OpenSSL side
// keeps one context and sets key and nonce per message, as a per-packet user
// of it would.

#include "p2p/chacha20_poly1305.h"
#include "p2p/p2p_packet.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using Engine = ChaCha20Poly1305::Engine;

struct Message {
    explicit Message(std::size_t len) : plaintext(len), packet(len + 28) {
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7 + 1);
        for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = std::uint8_t(i * 3 + 2);
        for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = std::uint8_t(i);
        for (std::size_t i = 0; i < 12; ++i) packet[i] = std::uint8_t(0x40 + i);
    }
    Bytes key = Bytes(32);
    Bytes nonce = Bytes(12);
    Bytes plaintext;
    Bytes packet;  // header, ciphertext, tag
};

#if defined(__x86_64__)
__attribute__((target("avx"))) void clearUpperVectorState() { _mm256_zeroupper(); }
#endif

// Selects the engine for one benchmark and puts the previous one back.
class EngineScope {
public:
    EngineScope(benchmark::State &state, Engine engine) : _saved(ChaCha20Poly1305::engine()) {
        if (!ChaCha20Poly1305::useEngine(engine)) state.SkipWithError("the processor lacks this engine");
#if defined(__x86_64__)
        // OpenSSL's wide-vector code, run by the benchmarks before, can leave
        // the upper vector state dirty; plain SSE code (the sse2 engine, made
        // for processors without AVX) would then pay a transition penalty on
        // every instruction here, which it never pays where it is chosen.
        if (__builtin_cpu_supports("avx")) clearUpperVectorState();
#endif
    }
    ~EngineScope() { ChaCha20Poly1305::useEngine(_saved); }

private:
    Engine _saved;
};

void BM_SealOurs(benchmark::State &state, Engine engine) {
    EngineScope scope(state, engine);
    Message m(std::size_t(state.range(0)));
    for (auto _ : state) {
        m.nonce[11]++;
        ChaCha20Poly1305::sealInto(m.key.data(), m.nonce.data(), m.packet.data(), m.plaintext.data(),
                                   m.plaintext.size(), m.packet.data());
        benchmark::DoNotOptimize(m.packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenOurs(benchmark::State &state, Engine engine) {
    EngineScope scope(state, engine);
    Message m(std::size_t(state.range(0)));
    ChaCha20Poly1305::sealInto(m.key.data(), m.nonce.data(), m.packet.data(), m.plaintext.data(), m.plaintext.size(),
                               m.packet.data());
    Bytes out(m.plaintext.size());
    for (auto _ : state) {
        if (!ChaCha20Poly1305::openInto(m.key.data(), m.nonce.data(), m.packet.data(), m.packet.data(),
                                        m.packet.size() - 12, out.data()))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

void BM_SealOpenSsl(benchmark::State &state) {
    Message m(std::size_t(state.range(0)));
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    const int len = int(m.plaintext.size());
    for (auto _ : state) {
        m.nonce[11]++;
        int n = 0;
        bool ok = EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, m.key.data(), m.nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &n, m.packet.data(), 12) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), m.packet.data() + 12, &n, m.plaintext.data(), len) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), m.packet.data() + 12 + len, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, m.packet.data() + 12 + len) == 1;
        if (!ok) state.SkipWithError("OpenSSL seal failed");
        benchmark::DoNotOptimize(m.packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenOpenSsl(benchmark::State &state) {
    Message m(std::size_t(state.range(0)));
    ChaCha20Poly1305::sealInto(m.key.data(), m.nonce.data(), m.packet.data(), m.plaintext.data(), m.plaintext.size(),
                               m.packet.data());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    const int len = int(m.plaintext.size());
    Bytes out(m.plaintext.size());
    for (auto _ : state) {
        int n = 0;
        bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, m.key.data(), m.nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &n, m.packet.data(), 12) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &n, m.packet.data() + 12, len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, m.packet.data() + 12 + len) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &n) == 1;
        if (!ok) state.SkipWithError("OpenSSL open failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The packet path of a session: header, nonce and a new buffer per packet.
void BM_P2pCipherSeal(benchmark::State &state) {
    P2pCipher cipher(QByteArray(32, 'k'), 0x11);
    const QByteArray payload(state.range(0), 'p');
    for (auto _ : state) {
        std::optional<QByteArray> packet = cipher.seal(P2pPacketType::data, payload);
        if (!packet) cipher.setSendSeqForTests(0);
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define RAVO_CHACHA_SIZES Arg(1024)->Arg(65536)

BENCHMARK_CAPTURE(BM_SealOurs, portable, Engine::portable)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_SealOurs, sse2, Engine::sse2)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_SealOurs, avx2, Engine::avx2)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_SealOurs, avx512, Engine::avx512)->RAVO_CHACHA_SIZES;
BENCHMARK(BM_SealOpenSsl)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_OpenOurs, portable, Engine::portable)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_OpenOurs, sse2, Engine::sse2)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_OpenOurs, avx2, Engine::avx2)->RAVO_CHACHA_SIZES;
BENCHMARK_CAPTURE(BM_OpenOurs, avx512, Engine::avx512)->RAVO_CHACHA_SIZES;
BENCHMARK(BM_OpenOpenSsl)->RAVO_CHACHA_SIZES;
BENCHMARK(BM_P2pCipherSeal)->Arg(1024);

}  // namespace
