// ZeroMQ CURVE for both server channels: off unless `server_public_key` of
// section "agent" names the server's public key (Z85 text, or a file holding
// it); then every socket of every process encrypts, and only a server that
// holds the matching secret key completes the handshake. The agent's own key
// pair lives in the certificates folder, made at first start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/cfgtree.h"

namespace tvx {

/// The agent's key pair file in the certificates folder.
inline constexpr const char* kAgentCurveKeyFile = "agent_curve.key";

/// A key pair, Z85 text (40 characters each).
struct CurvePair {
    std::string publicKey, secretKey;
};

/// What a client socket needs: the pinned server key and the agent's pair.
struct CurveKeys {
    std::string serverPublic;
    CurvePair agent;
};

/// True for 40 characters of Z85 that decode to a 32-byte key.
bool IsZ85Key(std::string_view text);

/// The key named `which` ("public-key" or "secret-key") of a key file: a line
/// `which = "<Z85>"` (the ZeroMQ certificate form), or a line holding only
/// the Z85 text. The file must be a regular file (no
/// link); a file with a secret key must give no rights to group or others.
/// Throws ConfigError naming the file.
std::string ReadCurveKeyFile(const std::filesystem::path& path, std::string_view which);

/// `server_public_key` of section "agent": nothing when absent or empty;
/// the text itself when it is a Z85 key, else the public key of the file it
/// names. Throws ConfigError naming the setting.
std::optional<std::string> ServerPublicKey(const CfgTree& cfg);

/// The agent's key pair from `<certsDir>/agent_curve.key`; with `create`, a
/// new pair is made (0600) when the file is missing. Throws ConfigError.
CurvePair AgentCurvePair(const std::filesystem::path& certsDir, bool create);

/// CURVE keys of this installation, or nothing when CURVE is off. The pair
/// comes from the certificates folder (`certs` of section "dirs").
std::optional<CurveKeys> CurveKeysFor(const CfgTree& cfg, bool create = false);

/// Writes a new key pair file (0600, never over an existing file) and returns the pair.
CurvePair WriteCurvePairFile(const std::filesystem::path& path);

}  // namespace tvx
