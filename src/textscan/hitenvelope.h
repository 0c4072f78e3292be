// The hit encryption envelope: one message sealed under a shared passphrase.
//
// Layout: header (4) | salt (16) | AES-256-CTR ciphertext (n) | HMAC-SHA256 tag (32).
// Keys: PBKDF2-HMAC-SHA256(passphrase, salt, 3 iterations, 64 bytes); the first
// 32 bytes are the MAC key, the last 32 the cipher key. Counter block: the first
// 8 salt bytes, then a big-endian 64-bit block counter starting at 1.
// Every constant here is part of the wire format shared with the server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/errors.h"

namespace tvx::envelope {

/// "tc" and two zero bytes: envelope magic and version.
inline constexpr std::string_view DEFAULT_HEADER{"tc\0\0", 4};
inline constexpr size_t SALT_LEN = 16;         ///< bytes of random salt per message
inline constexpr size_t AES_KEY_LEN = 32;      ///< AES-256 key bytes
inline constexpr int EXPANSION_COUNT = 3;      ///< PBKDF2 iterations (the server uses the same)
inline constexpr size_t HALF_BLOCK = 64;       ///< bits: counter width and nonce prefix width
inline constexpr size_t HASH_LEN = 32;         ///< SHA-256 digest bytes (tag length)
inline constexpr size_t HEADER_CHECK_LEN = 4;  ///< bytes of the header compared on opening

/// Sealing failed.
class EncryptionException : public TvxError {
public:
    explicit EncryptionException(const std::string& message)
        : TvxError("EncryptionException", message, false) {}
};

/// Opening failed.
class DecryptionException : public TvxError {
public:
    explicit DecryptionException(const std::string& message)
        : TvxError("DecryptionException", message, false) {}

protected:
    DecryptionException(std::string kind, const std::string& message)
        : TvxError(std::move(kind), message, false) {}
};

/// The tag does not verify: wrong passphrase or altered envelope.
class IncorrectPassphrase : public DecryptionException {
public:
    explicit IncorrectPassphrase(const std::string& message)
        : DecryptionException("IncorrectPassphrase", message) {}
};

/// The envelope does not start with the expected header.
class BadHeaderException : public DecryptionException {
public:
    explicit BadHeaderException(const std::string& message)
        : DecryptionException("BadHeaderException", message) {}
};

/// The envelope is too short to hold header, salt and tag.
class MissingDataException : public DecryptionException {
public:
    explicit MissingDataException(const std::string& message)
        : DecryptionException("MissingDataException", message) {}
};

/// Derives the 64 key bytes (MAC key then cipher key). Throws
/// std::invalid_argument "Missing salt." / "Missing password." for empty input.
std::string ExpandKeys(std::string_view password, std::string_view salt);

/// Seals `data` (bytes) under `password`. Returns header | salt | ciphertext | tag.
std::string encrypt(std::string_view password, std::string_view data,
                    std::string_view header = DEFAULT_HEADER);

/// Opens an envelope made by encrypt() and returns the plaintext bytes.
/// Throws BadHeaderException, MissingDataException or IncorrectPassphrase.
std::string decrypt(std::string_view password, std::string_view data,
                    std::string_view header = DEFAULT_HEADER);

}  // namespace tvx::envelope
