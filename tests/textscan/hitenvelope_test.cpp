#include "textscan/hitenvelope.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>

namespace {

using namespace tvx::envelope;

std::string FromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A second implementation of the published envelope, written against other
// OpenSSL interfaces (EVP_KDF, EVP_MAC, AES-ECB with a hand-built counter), so
// that a shared mistake in the constants cannot pass unnoticed.
namespace indep {

const std::string kHeader("tc\0\0", 4);

std::string Pbkdf2(const std::string& pass, const std::string& salt) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    unsigned int iter = 3;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(pass.data()),
                                          pass.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    std::string out(64, '\0');
    int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) throw std::runtime_error("EVP_KDF_derive failed");
    return out;
}

std::string HmacSha256(const std::string& key, const std::string& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    std::string out(32, '\0');
    size_t len = 0;
    bool ok =
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) ==
            1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
            1 &&
        EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok || len != 32) throw std::runtime_error("EVP_MAC failed");
    return out;
}

// One AES-256 block encryption (ECB, no padding).
std::string AesBlock(const std::string& key, const std::string& block) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(32, '\0');
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ok = ok && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                 reinterpret_cast<const unsigned char*>(block.data()), 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || len != 16) throw std::runtime_error("AES-ECB failed");
    return out.substr(0, 16);
}

std::string CounterBlock(const std::string& salt, uint64_t counter) {
    std::string block = salt.substr(0, 8);
    for (int i = 7; i >= 0; --i) block.push_back(static_cast<char>((counter >> (8 * i)) & 0xff));
    return block;
}

std::string Ctr(const std::string& key, const std::string& salt, const std::string& in) {
    std::string out = in;
    for (size_t off = 0; off < in.size(); off += 16) {
        std::string ks = AesBlock(key, CounterBlock(salt, off / 16 + 1));
        for (size_t i = off; i < in.size() && i < off + 16; ++i) out[i] ^= ks[i - off];
    }
    return out;
}

std::string Seal(const std::string& pass, const std::string& salt, const std::string& plain) {
    std::string keys = Pbkdf2(pass, salt);
    std::string body = kHeader + salt + Ctr(keys.substr(32), salt, plain);
    return body + HmacSha256(keys.substr(0, 32), body);
}

std::string Open(const std::string& pass, const std::string& env) {
    if (env.size() < 52 || env.substr(0, 4) != kHeader) throw std::runtime_error("bad envelope");
    std::string salt = env.substr(4, 16);
    std::string keys = Pbkdf2(pass, salt);
    std::string body = env.substr(0, env.size() - 32);
    if (HmacSha256(keys.substr(0, 32), body) != env.substr(env.size() - 32))
        throw std::runtime_error("tag mismatch");
    return Ctr(keys.substr(32), salt, env.substr(20, env.size() - 52));
}

}  // namespace indep

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xff);
    return s;
}

TEST(Simcrypt, RoundTripAndLengthOverSizes) {
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 70000u}) {
        std::string plain = Bytes(n);
        std::string env = encrypt("pass phrase", plain);
        ASSERT_EQ(env.size(), n + 52) << n;
        EXPECT_EQ(env.substr(0, 4), std::string("tc\0\0", 4));
        EXPECT_EQ(decrypt("pass phrase", env), plain) << n;
    }
}

TEST(Simcrypt, EmptyPlaintextIsHeaderSaltAndTag) {
    std::string env = encrypt("k", "");
    ASSERT_EQ(env.size(), 52u);
    std::string keys = indep::Pbkdf2("k", env.substr(4, 16));
    EXPECT_EQ(env.substr(20), indep::HmacSha256(keys.substr(0, 32), env.substr(0, 20)));
}

TEST(Simcrypt, FreshSaltEachTime) {
    std::string a = encrypt("k", "same text");
    std::string b = encrypt("k", "same text");
    EXPECT_NE(a.substr(4, 16), b.substr(4, 16));
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt("k", a), "same text");
    EXPECT_EQ(decrypt("k", b), "same text");
}

// Known answer computed with Python's hashlib/hmac (an outside implementation).
TEST(Simcrypt, KnownAnswerFromOutsideImplementation) {
    std::string salt = FromHex("000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(ExpandKeys("correct horse", salt),
              FromHex("a788b6bff5da2b8d9a4a5f41df62a5cc17d939de95f5e7a677d654c0edbeac73"
                      "ffb1092fa434ec4f100e9c55da3d3ca15cb556e8cbb1a30cded22a57fc5068d0"));
    std::string env = FromHex(
        "74630000000102030405060708090a0b0c0d0e0f66ac7546f656ecd32c3778347a71edd4f4f2ecfc93"
        "7098f8a81792d25588b828");
    EXPECT_EQ(decrypt("correct horse", env), "");
}

TEST(Simcrypt, OurEnvelopeOpensWithIndependentCode) {
    std::string plain = R"({"typ": "PAN", "val": "4111111111111111"})" + Bytes(50);
    std::string env = encrypt("shared secret", plain);
    EXPECT_EQ(indep::Open("shared secret", env), plain);
}

TEST(Simcrypt, IndependentEnvelopeOpensWithOurs) {
    std::string salt = Bytes(16);
    std::string plain = Bytes(100);
    std::string env = indep::Seal("shared secret", salt, plain);
    EXPECT_EQ(decrypt("shared secret", env), plain);
}

TEST(Simcrypt, FirstCounterBlockIsSaltPrefixThenOne) {
    std::string plain(16, '\0');  // ciphertext = keystream of block 1
    std::string env = encrypt("k", plain);
    std::string salt = env.substr(4, 16);
    std::string keys = ExpandKeys("k", salt);
    std::string expectedBlock = salt.substr(0, 8) + std::string("\0\0\0\0\0\0\0\1", 8);
    EXPECT_EQ(env.substr(20, 16), indep::AesBlock(keys.substr(32), expectedBlock));
}

template <class E>
void ExpectError(const std::string& env, const std::string& kind, const std::string& msg,
                 const std::string& pass = "k") {
    try {
        decrypt(pass, env);
        ADD_FAILURE() << "no error for " << kind;
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_STREQ(e.what(), msg.c_str());
    }
}

TEST(Simcrypt, ShortAndForeignEnvelopes) {
    const std::string hdr("tc\0\0", 4);
    ExpectError<MissingDataException>("", "MissingDataException", "Missing data.");
    ExpectError<MissingDataException>("abc", "MissingDataException", "Missing data.");
    ExpectError<MissingDataException>(hdr + std::string(47, 'x'), "MissingDataException",
                                      "Missing data.");
    ExpectError<BadHeaderException>(std::string(51, 'x'), "BadHeaderException",
                                    "Bad header on input data.");
    // Four bytes suffice for the header test, even when data is missing too.
    ExpectError<BadHeaderException>("tcXY", "BadHeaderException", "Bad header on input data.");
    // Both specialisations are decryption failures.
    ExpectError<DecryptionException>("abcd" + std::string(60, 'x'), "BadHeaderException",
                                     "Bad header on input data.");
}

TEST(Simcrypt, AnyFlippedBitOrWrongPassphraseIsRefused) {
    const std::string env = encrypt("k", "0123456789abcdefXYZ");
    for (size_t i = 4; i < env.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad = env;
            bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
            ExpectError<IncorrectPassphrase>(bad, "IncorrectPassphrase",
                                             "Incorrect passphrase (or corrupt data).");
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        std::string bad = env;
        bad[i] = static_cast<char>(bad[i] ^ 1);
        ExpectError<BadHeaderException>(bad, "BadHeaderException", "Bad header on input data.");
    }
    ExpectError<IncorrectPassphrase>(env, "IncorrectPassphrase",
                                     "Incorrect passphrase (or corrupt data).", "K");
    // Truncating or extending also breaks the tag.
    ExpectError<IncorrectPassphrase>(env.substr(0, env.size() - 1), "IncorrectPassphrase",
                                     "Incorrect passphrase (or corrupt data).");
    ExpectError<IncorrectPassphrase>(env + "x", "IncorrectPassphrase",
                                     "Incorrect passphrase (or corrupt data).");
}

TEST(Simcrypt, EmptyPassphraseOrSaltRefused) {
    auto expectInvalid = [](auto fn, const char* msg) {
        try {
            fn();
            ADD_FAILURE() << "no error, expected " << msg;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), msg);
        }
    };
    expectInvalid([] { ExpandKeys("k", ""); }, "Missing salt.");
    expectInvalid([] { ExpandKeys("", "salt"); }, "Missing password.");
    expectInvalid([] { encrypt("", "data"); }, "Missing password.");
    expectInvalid([] { decrypt("", encrypt("k", "data")); }, "Missing password.");
}

TEST(Simcrypt, CustomHeader) {
    std::string env = encrypt("k", "abc", "HDR1");
    EXPECT_EQ(env.substr(0, 4), "HDR1");
    EXPECT_EQ(decrypt("k", env, "HDR1"), "abc");
    ExpectError<BadHeaderException>(env, "BadHeaderException", "Bad header on input data.");
}

}  // namespace

#if !defined(_WIN32)
// A forked child draws salts of its own, never the parent's next ones.
TEST(Simcrypt, ForkedChildNeverRepeatsTheParentsSalts) {
    const std::string pass = "pw";
    const auto salt = [](const std::string& env) { return env.substr(4, SALT_LEN); };
    (void)encrypt(pass, "warm up the salt pool");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string s = salt(encrypt(pass, "child"));
        ::_exit(::write(fds[1], s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    const std::string mine = salt(encrypt(pass, "parent"));
    std::string theirs(SALT_LEN, '\0');
    ASSERT_EQ(::read(fds[0], theirs.data(), SALT_LEN), static_cast<ssize_t>(SALT_LEN));
    ::close(fds[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(mine, theirs);
}
#endif
