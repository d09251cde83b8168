/*
 * Checks the ChaCha20-Poly1305 code against three independent references: the vectors of RFC 8439,
 * the Wycheproof set and OpenSSL. Most of the tests run once for each engine through a fixture
 * that switches the engine in use and puts the old one back. Two forms are covered, a general one
 * that takes separate buffers with their sizes, and a packet form that works on raw pointers to a
 * 12-byte header, the ciphertext and a 16-byte tag in one run. Where refusals are tested, output
 * buffers hold marker bytes first, so that a refused call that wrote something is noticed.
 */
#include "p2p/chacha20_poly1305.h"

#include "support/openssl_aead.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Engine = ChaCha20Poly1305::Engine;

// fromHex() skips characters that are not hex digits rather than reporting them, so a mistyped
// vector comes out shorter instead of failing here.
Bytes hex(const QString &text) {
    const QByteArray raw = QByteArray::fromHex(text.toLatin1());
    return Bytes(raw.begin(), raw.end());
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Takes the low byte of each generator output. The tests seed the generator with fixed numbers, so
// a failing length meets the same bytes on the next run.
Bytes randomBytes(std::mt19937 &rng, std::size_t n) {
    Bytes out(n);
    for (std::uint8_t &b : out) b = std::uint8_t(rng());
    return out;
}

// The packet form: header (the associated data) in place, then ciphertext
// and tag.
Bytes sealPacket(const Bytes &key, const Bytes &nonce, const Bytes &header, const Bytes &plaintext) {
    // The 28 extra bytes are the 12-byte header and the 16-byte tag, so a 114-byte plaintext makes
    // a 142-byte packet. The header must be exactly 12 bytes; a shorter one would leave 0xEE
    // filler inside the associated data, because sealInto() takes no header length.
    Bytes packet(plaintext.size() + 28, 0xEE);
    std::copy(header.begin(), header.end(), packet.begin());
    ChaCha20Poly1305::sealInto(key.data(), nonce.data(), packet.data(), plaintext.data(), plaintext.size(),
                               packet.data());
    return packet;
}

// Every test of this fixture runs once per engine the processor has, so the
// vector paths and the portable one meet the same vectors.
class CipherEngines : public ::testing::TestWithParam<Engine> {
protected:
    // The current engine is saved before the switch, since TearDown() runs even after a skip and
    // puts back whatever _saved holds.
    void SetUp() override {
        _saved = ChaCha20Poly1305::engine();
        if (!ChaCha20Poly1305::useEngine(GetParam()))
            GTEST_SKIP() << "the processor lacks " << ChaCha20Poly1305::engineName(GetParam());
    }
    void TearDown() override { ChaCha20Poly1305::useEngine(_saved); }

private:
    Engine _saved = Engine::portable;
};

INSTANTIATE_TEST_SUITE_P(Engines, CipherEngines,
                         ::testing::Values(Engine::portable, Engine::sse2, Engine::avx2, Engine::avx512),
                         [](const ::testing::TestParamInfo<Engine> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to differ, so engineName() must keep to that.
                             return std::string(ChaCha20Poly1305::engineName(info.param));
                         });

const Bytes kRfcAeadKey = hex(u"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"_s);
const Bytes kRfcAeadNonce = hex(u"070000004041424344454647"_s);
const Bytes kRfcAeadAad = hex(u"50515253c0c1c2c3c4c5c6c7"_s);
const char kSunscreen[] = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                          "sunscreen would be it.";

TEST_P(CipherEngines, BlockFunctionGivesTheRfcKeyStream) {
    const Bytes key = hex(u"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"_s);
    const Bytes nonce = hex(u"000000090000004a00000000"_s);
    Bytes block(64);
    ChaCha20Poly1305::block(key.data(), nonce.data(), 1, block.data());
    EXPECT_EQ(block, hex(u"10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"_s));
}

TEST_P(CipherEngines, AeadGivesTheRfcCiphertextAndTag) {
    // strlen() leaves out the closing zero of the array, which would otherwise be encrypted as a
    // 115th byte.
    const Bytes plaintext(kSunscreen, kSunscreen + std::strlen(kSunscreen));
    const Bytes packet = sealPacket(kRfcAeadKey, kRfcAeadNonce, kRfcAeadAad, plaintext);
    const Bytes expected = hex(u"d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                               "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                               "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                               "3ff4def08e4b7a9de576d26586cec64b6116"
                               "1ae10b594f09e26a7e902ecbd0600691"_s);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 12), kRfcAeadAad);
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.end()), expected);

    Bytes out(plaintext.size());
    // The packet is passed from its start, header included, but the length counts only what
    // follows the header: 142 - 12 = 130, which is 114 bytes of ciphertext and 16 of tag.
    ASSERT_TRUE(ChaCha20Poly1305::openInto(kRfcAeadKey.data(), kRfcAeadNonce.data(), packet.data(), packet.data(),
                                           packet.size() - 12, out.data()));
    EXPECT_EQ(out, plaintext);
}

// Project Wycheproof's vectors: associated data and nonces of many lengths,
// so they go through the general form; those with the packet's shapes (12
// bytes each) also through the packet form.
TEST_P(CipherEngines, WycheproofVectors) {
    QFile file(QStringLiteral(RAVO_P2P_FIXTURES) + u"/chacha20_poly1305_test.json"_s);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_EQ(root.value(u"algorithm"_s).toString(), u"CHACHA20-POLY1305"_s);

    int checked = 0, refused = 0, packetForm = 0;
    for (const QJsonValue &group : root.value(u"testGroups"_s).toArray()) {
        for (const QJsonValue &value : group.toObject().value(u"tests"_s).toArray()) {
            const QJsonObject t = value.toObject();
            const int id = t.value(u"tcId"_s).toInt();
            const Bytes key = hex(t.value(u"key"_s).toString());
            const Bytes nonce = hex(t.value(u"iv"_s).toString());
            const Bytes aad = hex(t.value(u"aad"_s).toString());
            const Bytes msg = hex(t.value(u"msg"_s).toString());
            const Bytes ct = hex(t.value(u"ct"_s).toString());
            const Bytes tag = hex(t.value(u"tag"_s).toString());
            const bool valid = t.value(u"result"_s).toString() == u"valid"_s;
            ++checked;

            Bytes gotCt(msg.size(), 0x11), gotTag(16, 0x22);
            const bool sealed = ChaCha20Poly1305::seal(key, nonce, aad, msg, gotCt, gotTag);
            // Vectors marked invalid because of a changed tag still seal, since sealing never sees
            // that tag; only a nonce that is not 12 bytes makes it fail.
            EXPECT_EQ(sealed, nonce.size() == 12) << "tcId " << id;
            if (valid) {
                EXPECT_EQ(gotCt, ct) << "tcId " << id;
                EXPECT_EQ(gotTag, tag) << "tcId " << id;
            }

            const Bytes untouched(ct.size(), 0x5A);
            Bytes out = untouched;
            const bool opened = ChaCha20Poly1305::open(key, nonce, aad, ct, tag, out);
            EXPECT_EQ(opened, valid) << "tcId " << id;
            EXPECT_EQ(out, opened ? msg : untouched) << "tcId " << id;
            if (!opened) ++refused;

            // The packet form takes bare pointers, so it can't see a wrong size; only vectors with
            // both sizes at 12 may be passed to it.
            if (aad.size() == 12 && nonce.size() == 12) {
                ++packetForm;
                const Bytes packet = concat(aad, concat(ct, tag));
                Bytes packetOut = untouched;
                EXPECT_EQ(ChaCha20Poly1305::openInto(key.data(), nonce.data(), aad.data(), packet.data(),
                                                     packet.size() - 12, packetOut.data()),
                          valid)
                    << "tcId " << id;
                if (valid) {
                    EXPECT_EQ(sealPacket(key, nonce, aad, msg), packet) << "tcId " << id;
                }
            }
        }
    }
    // The totals guard against a loop that quietly does nothing: had the groups been missing from
    // the file, no expectation inside it would have run.
    EXPECT_EQ(checked, 325);
    EXPECT_EQ(checked, root.value(u"numberOfTests"_s).toInt());
    EXPECT_EQ(refused, 69);  // 60 modified tags, 9 nonces of the wrong size
    EXPECT_GT(packetForm, 0);
}

TEST_P(CipherEngines, MatchesOpenSslInBothDirections) {
    std::mt19937 rng(8439);
    // Going through each length from 0 to 2048 covers every remainder modulo the 64-byte cipher
    // block and the 16-byte authenticator block, next to many counts of whole blocks.
    for (std::size_t len = 0; len <= 2048; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes key = randomBytes(rng, 32);
        const Bytes nonce = randomBytes(rng, 12);
        const Bytes header = randomBytes(rng, 12);
        const Bytes plaintext = randomBytes(rng, len);

        // Ours sealed, OpenSSL opens.
        const Bytes packet = sealPacket(key, nonce, header, plaintext);
        const Bytes body(packet.begin() + 12, packet.end());
        ASSERT_EQ(body, evp::seal(key, nonce, header, plaintext));
        Bytes back;
        ASSERT_TRUE(evp::open(key, nonce, header, body, back));
        ASSERT_EQ(back, plaintext);

        // OpenSSL sealed, ours opens.
        const Bytes theirs = concat(header, evp::seal(key, nonce, header, plaintext));
        Bytes out(len, 0);
        ASSERT_TRUE(ChaCha20Poly1305::openInto(key.data(), nonce.data(), theirs.data(), theirs.data(),
                                               theirs.size() - 12, out.data()));
        ASSERT_EQ(out, plaintext);

        // The general form with associated data of other lengths.
        const Bytes aad = randomBytes(rng, len % 41);
        Bytes ct(len), tag(16);
        ASSERT_TRUE(ChaCha20Poly1305::seal(key, nonce, aad, plaintext, ct, tag));
        ASSERT_EQ(concat(ct, tag), evp::seal(key, nonce, aad, plaintext));
        const Bytes reference = evp::seal(key, nonce, aad, plaintext);
        Bytes opened(len, 0);
        // The last 16 bytes of the reference are the tag. At length 0 they are all of it, and the
        // ciphertext range is empty.
        ASSERT_TRUE(ChaCha20Poly1305::open(key, nonce, aad, Bytes(reference.begin(), reference.end() - 16),
                                           Bytes(reference.end() - 16, reference.end()), opened));
        ASSERT_EQ(opened, plaintext);
    }
}

// Long messages run the wide authenticator for many steps; all-ones bytes
// keep its limbs at their largest.
TEST_P(CipherEngines, LongMessagesMatchOpenSsl) {
    std::mt19937 rng(1305);
    // 4096 and 200000 are multiples of both 64 and 16, while 65551 leaves 15 bytes over, so the
    // end of a long message is met with and without a partial block.
    for (std::size_t len : {4096u, 65536u + 15u, 200000u}) {
        for (bool ones : {true, false}) {
            SCOPED_TRACE("length " + std::to_string(len) + (ones ? " of 0xff" : " random"));
            const Bytes key = randomBytes(rng, 32);
            const Bytes nonce = randomBytes(rng, 12);
            const Bytes header = ones ? Bytes(12, 0xFF) : randomBytes(rng, 12);
            const Bytes plaintext = ones ? Bytes(len, 0xFF) : randomBytes(rng, len);
            const Bytes packet = sealPacket(key, nonce, header, plaintext);
            ASSERT_EQ(Bytes(packet.begin() + 12, packet.end()), evp::seal(key, nonce, header, plaintext));

            // A ciphertext of all ones, too (the authenticator reads the
            // ciphertext): its plaintext is the key stream inverted.
            Bytes inverted = evp::seal(key, nonce, header, Bytes(len, 0));
            // Cutting the 16-byte tag off the encrypted zeros leaves the bare key stream k.
            // Encrypting its inverse, k ^ 0xFF, then gives k ^ 0xFF ^ k = 0xFF in every byte.
            inverted.resize(len);
            for (std::uint8_t &b : inverted) b = std::uint8_t(~b);
            const Bytes theirs = concat(header, evp::seal(key, nonce, header, inverted));
            ASSERT_EQ(Bytes(theirs.begin() + 12, theirs.end() - 16), Bytes(len, 0xFF));
            Bytes out(len, 0);
            ASSERT_TRUE(ChaCha20Poly1305::openInto(key.data(), nonce.data(), theirs.data(), theirs.data(),
                                                   theirs.size() - 12, out.data()));
            EXPECT_EQ(out, inverted);
        }
    }
}

TEST_P(CipherEngines, AnySingleBitFlipIsRefusedAndLeavesTheOutputUntouched) {
    std::mt19937 rng(28);
    for (std::size_t len : {0u, 1u, 63u, 200u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes key = randomBytes(rng, 32);
        const Bytes nonce = randomBytes(rng, 12);
        const Bytes packet = sealPacket(key, nonce, randomBytes(rng, 12), randomBytes(rng, len));
        const Bytes untouched(len, 0xA5);
        // The flips go through header, ciphertext and tag alike. For 200 bytes of plaintext that
        // is 228 bytes, or 1824 separate packets; for none, the 28 bytes of header and tag are
        // still tried.
        for (std::size_t bit = 0; bit < packet.size() * 8; ++bit) {
            Bytes flipped = packet;
            flipped[bit / 8] ^= std::uint8_t(1u << (bit % 8));
            Bytes out = untouched;
            EXPECT_FALSE(ChaCha20Poly1305::openInto(key.data(), nonce.data(), flipped.data(), flipped.data(),
                                                    flipped.size() - 12, out.data()))
                << "bit " << bit;
            EXPECT_EQ(out, untouched) << "bit " << bit;
        }
        // The unchanged packet has to open, or the refusals above would prove nothing about the
        // flipped bit.
        Bytes out = untouched;
        EXPECT_TRUE(ChaCha20Poly1305::openInto(key.data(), nonce.data(), packet.data(), packet.data(),
                                               packet.size() - 12, out.data()));
    }
}

TEST_P(CipherEngines, ShortAndEmptyMessages) {
    std::mt19937 rng(15);
    const Bytes key = randomBytes(rng, 32);
    const Bytes nonce = randomBytes(rng, 12);
    const Bytes header = randomBytes(rng, 12);

    // An empty plaintext: the tag covers the header, its padding and the
    // length block, and the 16 tag bytes alone open to nothing.
    const Bytes empty = sealPacket(key, nonce, header, {});
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(Bytes(empty.begin() + 12, empty.end()), evp::seal(key, nonce, header, {}));
    // A real byte stands behind the output pointer, so a write of even one byte by an open that
    // has nothing to deliver would show.
    std::uint8_t sentinel = 0x77;
    EXPECT_TRUE(ChaCha20Poly1305::openInto(key.data(), nonce.data(), empty.data(), empty.data(), 16, &sentinel));
    EXPECT_EQ(sentinel, 0x77);

    // Fewer than 16 bytes after the header cannot hold a tag.
    for (std::size_t n = 0; n < 16; ++n) {
        EXPECT_FALSE(ChaCha20Poly1305::openInto(key.data(), nonce.data(), empty.data(), empty.data(), n, &sentinel))
            << "n " << n;
        EXPECT_EQ(sentinel, 0x77);
    }
}

// Encrypting zeros shows the key stream: counter 1 for the first 64 bytes,
// then 2, then 3, and a partial last block takes the first bytes of its
// block.
TEST_P(CipherEngines, MessagesCrossBlockBoundariesWithTheRightCounters) {
    std::mt19937 rng(64);
    const Bytes key = randomBytes(rng, 32);
    const Bytes nonce = randomBytes(rng, 12);
    Bytes stream;
    for (std::uint32_t counter = 1; counter <= 3; ++counter) {
        Bytes block(64);
        ChaCha20Poly1305::block(key.data(), nonce.data(), counter, block.data());
        stream.insert(stream.end(), block.begin(), block.end());
    }
    // The lengths sit on or beside block ends: 129 zeros must give blocks 1 and 2 whole and the
    // first byte of block 3. The stream holds 192 bytes, so a longer length here needs more
    // counters above.
    for (std::size_t len : {63u, 64u, 65u, 128u, 129u, 192u}) {
        const Bytes packet = sealPacket(key, nonce, Bytes(12, 0), Bytes(len, 0));
        EXPECT_EQ(Bytes(packet.begin() + 12, packet.end() - 16), Bytes(stream.begin(), stream.begin() + long(len)))
            << "length " << len;
    }
}

TEST_P(CipherEngines, SealsInPlace) {
    std::mt19937 rng(12);
    const Bytes key = randomBytes(rng, 32);
    const Bytes nonce = randomBytes(rng, 12);
    for (std::size_t len : {0u, 5u, 64u, 300u, 1024u, 1500u}) {
        const Bytes header = randomBytes(rng, 12);
        const Bytes plaintext = randomBytes(rng, len);
        // The plaintext already lies where its ciphertext will go, with 16 spare bytes for the
        // tag, so source and destination are the same memory. An engine that wrote over a block
        // before it had read it would lose plaintext.
        Bytes packet = concat(header, concat(plaintext, Bytes(16, 0)));
        ChaCha20Poly1305::sealInto(key.data(), nonce.data(), packet.data(), packet.data() + 12, len, packet.data());
        EXPECT_EQ(packet, sealPacket(key, nonce, header, plaintext)) << "length " << len;
    }
}

TEST(ChaCha20Poly1305Test, GeneralFormRefusesMalformedArgumentsWithoutWriting) {
    const Bytes key(32, 1), nonce(12, 2), aad(5, 3), plaintext(40, 4);
    struct Case {
        const char *what;
        std::size_t keyBytes, nonceBytes, ctBytes, tagBytes;
    };
    // Each row has one size wrong and the rest right for the 40-byte plaintext, so a refusal can
    // be put down to that size.
    const Case cases[] = {
        {"short key", 31, 12, 40, 16},  {"long key", 33, 12, 40, 16},      {"no nonce", 32, 0, 40, 16},
        {"8-byte nonce", 32, 8, 40, 16}, {"16-byte nonce", 32, 16, 40, 16}, {"short output", 32, 12, 39, 16},
        {"short tag", 32, 12, 40, 15},
    };
    for (const Case &c : cases) {
        const Bytes k(c.keyBytes, 1), n(c.nonceBytes, 2);
        Bytes ct(c.ctBytes, 0x33), tag(c.tagBytes, 0x44);
        EXPECT_FALSE(ChaCha20Poly1305::seal(k, n, aad, plaintext, ct, tag)) << c.what;
        EXPECT_EQ(ct, Bytes(c.ctBytes, 0x33)) << c.what;
        EXPECT_EQ(tag, Bytes(c.tagBytes, 0x44)) << c.what;
    }

    Bytes ct(40), tag(16);
    ASSERT_TRUE(ChaCha20Poly1305::seal(key, nonce, aad, plaintext, ct, tag));
    // One buffer goes through two refusals and is then used for the accepted call, which shows
    // that the same key and message open once the sizes are right.
    Bytes out(40, 0x55);
    EXPECT_FALSE(ChaCha20Poly1305::open(key, nonce, aad, ct, Bytes(tag.begin(), tag.end() - 1), out));
    EXPECT_FALSE(ChaCha20Poly1305::open(key, Bytes(8, 2), aad, ct, tag, out));
    Bytes shortOut(39, 0x55);
    EXPECT_FALSE(ChaCha20Poly1305::open(key, nonce, aad, ct, tag, shortOut));
    EXPECT_EQ(out, Bytes(40, 0x55));
    EXPECT_EQ(shortOut, Bytes(39, 0x55));
    EXPECT_TRUE(ChaCha20Poly1305::open(key, nonce, aad, ct, tag, out));
    EXPECT_EQ(out, plaintext);
}

TEST(ChaCha20Poly1305Test, EngineChoiceFollowsTheProcessor) {
    const Engine saved = ChaCha20Poly1305::engine();
    EXPECT_TRUE(ChaCha20Poly1305::engineSupported(saved));
    EXPECT_TRUE(ChaCha20Poly1305::engineSupported(Engine::portable));
    for (Engine e : {Engine::portable, Engine::sse2, Engine::avx2, Engine::avx512}) {
        const Engine before = ChaCha20Poly1305::engine();
        const bool used = ChaCha20Poly1305::useEngine(e);
        EXPECT_EQ(used, ChaCha20Poly1305::engineSupported(e)) << ChaCha20Poly1305::engineName(e);
        // A refused engine leaves the earlier choice in place. On a processor without AVX-512, the
        // last step is refused and the engine stays the one the step before left.
        EXPECT_EQ(ChaCha20Poly1305::engine(), used ? e : before) << ChaCha20Poly1305::engineName(e);
    }
    // Tests outside the fixture run on whatever engine is set, so the starting one is put back.
    ChaCha20Poly1305::useEngine(saved);
}

// Every call keeps its state to itself, so threads sealing and opening at
// once get what one thread alone gets.
TEST(ChaCha20Poly1305Test, ConcurrentCallsDoNotInterfere) {
    struct Job {
        Bytes key, nonce, header, plaintext, packet;
    };
    std::mt19937 rng(4);
    std::vector<Job> jobs(64);
    // The expected packets are made here, before any thread starts, and the jobs are only read
    // from then on, so they need no lock.
    for (Job &job : jobs) {
        job.key = randomBytes(rng, 32);
        job.nonce = randomBytes(rng, 12);
        job.header = randomBytes(rng, 12);
        job.plaintext = randomBytes(rng, rng() % 3000);
        job.packet = sealPacket(job.key, job.nonce, job.header, job.plaintext);
    }
    // Each thread counts in its own element, so the increments don't race, and the counts are read
    // only after every join.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // The stride of 2 pairs the threads up: 0 and 2 share the even jobs, 1 and 3 the
                // odd ones, so the same key and packet can be in use by two threads at once.
                for (std::size_t i = std::size_t(t); i < jobs.size(); i += 2) {
                    const Job &job = jobs[i];
                    if (sealPacket(job.key, job.nonce, job.header, job.plaintext) != job.packet) ++failures[t];
                    Bytes out(job.plaintext.size());
                    if (!ChaCha20Poly1305::openInto(job.key.data(), job.nonce.data(), job.packet.data(),
                                                    job.packet.data(), job.packet.size() - 12, out.data()) ||
                        out != job.plaintext)
                        ++failures[t];
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
