#include "textscan/hitenvelope.h"

#include "platform/threadslot.h"

// SHA256_CTX is deprecated in OpenSSL 3 but stays; see HmacSha256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace tvx::envelope {
namespace {

constexpr size_t kKeyBytes = HASH_LEN + AES_KEY_LEN;  // MAC key then cipher key
static_assert(kKeyBytes % HASH_LEN == 0, "key bytes are whole PBKDF2 blocks");
constexpr size_t kAesBlock = 16;
// EVP takes int lengths: feed long messages in slices well below INT_MAX.
constexpr size_t kSlice = size_t{1} << 30;

std::string OpenSslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "no OpenSSL error code";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

const unsigned char* U(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Fetched once: an implicit fetch inside every call costs more than a short
// hit's whole sealing.
const EVP_CIPHER* Aes256Ctr() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (!c) throw TvxError("AES-256-CTR is not available from OpenSSL: " + OpenSslError());
    return c;
}

constexpr size_t kShaBlock = 64;

// HMAC-SHA256 (RFC 2104) with the key's inner and outer hash states kept, so
// each MAC under the same key costs two short hashes and no set-up. The
// plain SHA256_CTX calls are used on purpose: restoring a kept state is a
// struct copy, where EVP_MD_CTX_copy_ex allocates a provider context, and
// that copy dominated the cost of a short hit's sealing.
class HmacSha256 {
public:
    HmacSha256() = default;
    ~HmacSha256() {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
    }
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    void SetKey(std::string_view key) {
        unsigned char k[kShaBlock] = {};
        if (key.size() > kShaBlock) {
            SHA256_CTX c;
            if (SHA256_Init(&c) != 1 || SHA256_Update(&c, key.data(), key.size()) != 1 ||
                SHA256_Final(k, &c) != 1)
                throw TvxError("SHA-256 failed in OpenSSL: " + OpenSslError());
        } else {
            std::copy_n(U(key), key.size(), k);
        }
        unsigned char pad[kShaBlock];
        for (size_t i = 0; i < kShaBlock; ++i) pad[i] = k[i] ^ 0x36;
        bool ok = SHA256_Init(&inner_) == 1 && SHA256_Update(&inner_, pad, kShaBlock) == 1;
        for (size_t i = 0; i < kShaBlock; ++i) pad[i] = k[i] ^ 0x5c;
        ok = ok && SHA256_Init(&outer_) == 1 && SHA256_Update(&outer_, pad, kShaBlock) == 1;
        OPENSSL_cleanse(k, sizeof k);
        OPENSSL_cleanse(pad, sizeof pad);
        if (!ok) throw TvxError("HMAC-SHA256 key set-up failed in OpenSSL: " + OpenSslError());
    }

    /// MAC of the parts joined, into `out` (HASH_LEN bytes).
    void Mac(std::initializer_list<std::string_view> parts, unsigned char* out) {
        SHA256_CTX w = inner_;
        bool ok = true;
        for (auto p : parts) ok = ok && SHA256_Update(&w, p.data(), p.size()) == 1;
        ok = ok && SHA256_Final(out, &w) == 1;
        w = outer_;
        ok = ok && SHA256_Update(&w, out, HASH_LEN) == 1 && SHA256_Final(out, &w) == 1;
        OPENSSL_cleanse(&w, sizeof w);
        if (!ok) throw TvxError("HMAC-SHA256 failed in OpenSSL: " + OpenSslError());
    }

    std::string Mac(std::string_view data) {
        std::string out(HASH_LEN, '\0');
        Mac({data}, reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }

private:
    SHA256_CTX inner_{};
    SHA256_CTX outer_{};
};

// Per thread: the passphrase's HMAC states (PBKDF2's key is the passphrase,
// the same for every envelope), and one HMAC and one cipher context reused
// for the per-envelope keys.
struct ThreadCrypto {
    std::string password;
    HmacSha256 passwordMac;
    bool passwordSet = false;
    HmacSha256 envelopeMac;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher{EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free};
    ~ThreadCrypto() { OPENSSL_cleanse(password.data(), password.size()); }

    HmacSha256& PasswordMac(std::string_view pw) {
        if (!passwordSet || pw.size() != password.size() ||
            CRYPTO_memcmp(pw.data(), password.data(), pw.size()) != 0) {
            OPENSSL_cleanse(password.data(), password.size());
            passwordSet = false;
            passwordMac.SetKey(pw);
            password.assign(pw);
            passwordSet = true;
        }
        return passwordMac;
    }
};

ThreadCrypto& Crypto() { return platform::PerThread<ThreadCrypto>(); }

// Salts are drawn from the system's generator a few hundred at a time: one
// draw per envelope cost more than the envelope's key derivation. A pool is
// never used across a fork (the child would repeat the parent's salts).
std::atomic<unsigned> gForks{0};

void DrawSalt(unsigned char* out) {
    struct Pool {
        unsigned char bytes[4096];
        size_t used = sizeof bytes;
        unsigned forks = 0;
        ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
    };
#if !defined(_WIN32)
    // Windows has no fork: a new process starts with an empty pool.
    static std::once_flag atfork;
    std::call_once(atfork, [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    });
#endif
    Pool& pool = platform::PerThread<Pool>();
    const unsigned forks = gForks.load(std::memory_order_relaxed);
    if (pool.forks != forks || pool.used + SALT_LEN > sizeof pool.bytes) {
        if (RAND_bytes(pool.bytes, static_cast<int>(sizeof pool.bytes)) != 1)
            throw EncryptionException(
                "Could not draw salt bytes from the system's random source: " + OpenSslError());
        pool.used = 0;
        pool.forks = forks;
    }
    std::copy_n(pool.bytes + pool.used, SALT_LEN, out);
    OPENSSL_cleanse(pool.bytes + pool.used, SALT_LEN);
    pool.used += SALT_LEN;
}

// HMAC-SHA256 under a per-envelope key.
std::string Hmac(std::string_view key, std::string_view data) {
    auto& mac = Crypto().envelopeMac;
    mac.SetKey(key);
    return mac.Mac(data);
}

// AES-256-CTR; the counter block is salt[0..8) followed by the big-endian
// block counter, 1 for the first block. OpenSSL increments the whole 128-bit
// block, which equals a 64-bit counter as long as it does not wrap (it cannot:
// that would take 2^64 blocks).
template <class Error>
std::string AesCtr(std::string_view key, std::string_view salt, std::string_view in) {
    unsigned char iv[kAesBlock] = {};
    std::copy_n(U(salt), HALF_BLOCK / 8, iv);
    iv[kAesBlock - 1] = 1;

    EVP_CIPHER_CTX* ctx = Crypto().cipher.get();
    if (!ctx || EVP_EncryptInit_ex2(ctx, Aes256Ctr(), U(key), iv, nullptr) != 1)
        throw Error("AES-256-CTR set-up failed in OpenSSL: " + OpenSslError());

    std::string out(in.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    size_t done = 0;
    while (done < in.size()) {
        size_t n = std::min(kSlice, in.size() - done);
        int got = 0;
        if (EVP_EncryptUpdate(ctx, dst + done, &got, U(in) + done, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(got) != n)
            throw Error("AES-256-CTR failed in OpenSSL: " + OpenSslError());
        done += n;
    }
    return out;
}

}  // namespace

std::string ExpandKeys(std::string_view password, std::string_view salt) {
    if (salt.empty()) throw std::invalid_argument("Missing salt.");
    if (password.empty()) throw std::invalid_argument("Missing password.");
    if (password.size() > INT_MAX || salt.size() > INT_MAX)
        throw std::invalid_argument("Password or salt too long for key derivation.");
    // PBKDF2-HMAC-SHA256 (RFC 8018): block i is U1 ^ ... ^ Uc with
    // U1 = HMAC(P, S || INT(i)) and Uj = HMAC(P, Uj-1).
    auto& prf = Crypto().PasswordMac(password);
    std::string keys(kKeyBytes, '\0');
    auto* dk = reinterpret_cast<unsigned char*>(keys.data());
    for (uint32_t block = 1; block * HASH_LEN <= kKeyBytes; ++block) {
        const unsigned char index[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        unsigned char u[HASH_LEN];
        unsigned char* t = dk + (block - 1) * HASH_LEN;
        prf.Mac({salt, std::string_view(reinterpret_cast<const char*>(index), 4)}, u);
        std::copy_n(u, HASH_LEN, t);
        for (int j = 1; j < EXPANSION_COUNT; ++j) {
            prf.Mac({std::string_view(reinterpret_cast<const char*>(u), HASH_LEN)}, u);
            for (size_t k = 0; k < HASH_LEN; ++k) t[k] ^= u[k];
        }
        OPENSSL_cleanse(u, sizeof u);
    }
    return keys;
}

std::string encrypt(std::string_view password, std::string_view data, std::string_view header) {
    // A std::string cannot exceed 2^64 bytes, so "Message too long." cannot
    // arise here; the counter cannot wrap either.
    static_assert(sizeof(size_t) <= sizeof(std::uint64_t));

    std::string salt(SALT_LEN, '\0');
    DrawSalt(reinterpret_cast<unsigned char*>(salt.data()));

    const std::string keys = ExpandKeys(password, salt);
    const std::string_view macKey = std::string_view(keys).substr(0, HASH_LEN);
    const std::string_view aesKey = std::string_view(keys).substr(HASH_LEN, AES_KEY_LEN);

    std::string out;
    out.reserve(header.size() + SALT_LEN + data.size() + HASH_LEN);
    out.append(header);
    out.append(salt);
    out.append(AesCtr<EncryptionException>(aesKey, salt, data));
    out.append(Hmac(macKey, out));
    return out;
}

std::string decrypt(std::string_view password, std::string_view data, std::string_view header) {
    // Bytes and text share one type here, so the "must be bytes" refusal has
    // no counterpart: every envelope arrives as bytes.
    const size_t check = std::min(HEADER_CHECK_LEN, header.size());
    if (data.size() >= HEADER_CHECK_LEN && data.substr(0, check) != header.substr(0, check))
        throw BadHeaderException("Bad header on input data.");
    if (data.size() < header.size() + SALT_LEN + HASH_LEN)
        throw MissingDataException("Missing data.");

    const std::string_view salt = data.substr(header.size(), SALT_LEN);
    const std::string keys = ExpandKeys(password, salt);
    const std::string_view macKey = std::string_view(keys).substr(0, HASH_LEN);
    const std::string_view aesKey = std::string_view(keys).substr(HASH_LEN, AES_KEY_LEN);

    const std::string_view signedPart = data.substr(0, data.size() - HASH_LEN);
    const std::string_view received = data.substr(data.size() - HASH_LEN);
    const std::string expected = Hmac(macKey, signedPart);
    // Compare MACs of the two tags, in constant time, so that timing tells an
    // attacker nothing about how many tag bytes matched.
    const std::string a = Hmac(macKey, received);
    const std::string b = Hmac(macKey, expected);
    if (CRYPTO_memcmp(a.data(), b.data(), HASH_LEN) != 0)
        throw IncorrectPassphrase("Incorrect passphrase (or corrupt data).");

    const std::string_view ciphertext =
        data.substr(header.size() + SALT_LEN, data.size() - header.size() - SALT_LEN - HASH_LEN);
    return AesCtr<DecryptionException>(aesKey, salt, ciphertext);
}

}  // namespace tvx::envelope
