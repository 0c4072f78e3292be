#include "textscan/simcrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tvx::simcrypt {
namespace {

constexpr size_t kKeyBytes = HASH_LEN + AES_KEY_LEN;  // MAC key then cipher key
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

std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), out,
              &outLen) ||
        outLen != HASH_LEN) {
        throw TvxError("HMAC-SHA256 failed in OpenSSL: " + OpenSslError());
    }
    return std::string(reinterpret_cast<char*>(out), outLen);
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

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, U(key), iv) != 1)
        throw Error("AES-256-CTR set-up failed in OpenSSL: " + OpenSslError());

    std::string out(in.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    size_t done = 0;
    while (done < in.size()) {
        size_t n = std::min(kSlice, in.size() - done);
        int got = 0;
        if (EVP_EncryptUpdate(ctx.get(), dst + done, &got, U(in) + done, static_cast<int>(n)) !=
                1 ||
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
    std::string keys(kKeyBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(salt),
                          static_cast<int>(salt.size()), EXPANSION_COUNT, EVP_sha256(),
                          static_cast<int>(keys.size()),
                          reinterpret_cast<unsigned char*>(keys.data())) != 1) {
        throw TvxError("PBKDF2-HMAC-SHA256 failed in OpenSSL: " + OpenSslError());
    }
    return keys;
}

std::string encrypt(std::string_view password, std::string_view data, std::string_view header) {
    // A std::string cannot exceed 2^64 bytes, so "Message too long." cannot
    // arise here; the counter cannot wrap either.
    static_assert(sizeof(size_t) <= sizeof(std::uint64_t));

    std::string salt(SALT_LEN, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(SALT_LEN)) != 1)
        throw EncryptionException("Could not draw salt bytes from the system's random source: " +
                                  OpenSslError());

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

}  // namespace tvx::simcrypt
