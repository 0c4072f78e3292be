#include "cnc/curve.h"

#include <fmt/format.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/text.h"
#include "config/errors.h"
#include "config/prefreader.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/safefs.h"
#include "config/safetext.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

std::string ReadSmallFile(const fs::path& path, bool secret) {
    platform::Handle fd = platform::OpenForRead(path);
    if (!fd)
        throw ConfigError(fmt::format("Cannot read the CURVE key file '{}': {}",
                                      SafeText(path.string()), std::strerror(errno)));
    auto st = platform::StatusOf(fd.get());
    if (!st || st->kind != platform::FileKind::Regular || st->size > 4096)
        throw ConfigError(fmt::format(
            "The CURVE key file '{}' is not a regular file of at most 4096 bytes",
            SafeText(path.string())));
    if (secret && st->othersMayRead)
        throw ConfigError(fmt::format(
            "The CURVE key file '{}' holds a secret key and can be read by other accounts "
            "(mode {:04o}): chmod 600 it",
            SafeText(path.string()), st->mode));
    auto text = platform::ReadUpTo(fd.get(), 4096);
    if (!text)
        throw ConfigError(fmt::format("Cannot read the CURVE key file '{}': {}",
                                      SafeText(path.string()), std::strerror(errno)));
    return *text;
}

}  // namespace

bool IsZ85Key(std::string_view text) {
    if (text.size() != 40) return false;
    std::string z(text);
    uint8_t out[32];
    return zmq_z85_decode(out, z.c_str()) != nullptr;
}

std::string ReadCurveKeyFile(const fs::path& path, std::string_view which) {
    const bool secret = which == "secret-key";
    std::string text = ReadSmallFile(path, secret);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string t = Trim(line);
        if (t.rfind(which, 0) == 0) {
            auto q1 = t.find('"'), q2 = t.rfind('"');
            if (q1 != std::string::npos && q2 > q1 + 1) {
                std::string key = t.substr(q1 + 1, q2 - q1 - 1);
                if (IsZ85Key(key)) return key;
            }
        } else if (IsZ85Key(t)) {
            return t;  // a file holding only the key
        }
    }
    throw ConfigError(fmt::format("The CURVE key file '{}' holds no {} (40 characters of Z85)",
                                  SafeText(path.string()), which));
}

std::optional<std::string> ServerPublicKey(const CfgTree& cfg) {
    std::string s = Trim(prefs::Text(cfg, "agent", "server_public_key"));
    if (s.empty()) return std::nullopt;
    if (IsZ85Key(s)) return s;
    try {
        return ReadCurveKeyFile(s, "public-key");
    } catch (const ConfigError& e) {
        throw ConfigError(fmt::format(
            "Setting 'server_public_key' in [agent] section of tarvexagent.cfg is neither a "
            "CURVE public key (40 characters of Z85) nor a readable key file: {}",
            ErrorMessageText(e)));
    }
}

CurvePair WriteCurvePairFile(const fs::path& path) {
    char pub[41] = {}, sec[41] = {};
    if (zmq_curve_keypair(pub, sec) != 0)
        throw ConfigError(std::string("Cannot make a CURVE key pair: ") +
                          zmq_strerror(zmq_errno()));
    CurvePair pair{pub, sec};
    std::memset(sec, 0, sizeof sec);
    std::string text = fmt::format(
        "# Tarvex agent CURVE key pair: the public key is registered with the server, the "
        "secret key never leaves this file\npublic-key = \"{}\"\nsecret-key = \"{}\"\n",
        pair.publicKey, pair.secretKey);
    // Written beside and linked into place whole: a write cut short (full disk)
    // leaves no half file that every later start would refuse, and a reader never
    // sees one. link() fails if the name exists, as the exclusive create did.
    fs::path fresh = path;
    fresh += ".new." + std::to_string(platform::ProcessId());  // never another process's
    std::error_code ec;
    fs::remove(fresh, ec);  // a leftover of a start cut short
    safefs::UniqueFd fd =
        safefs::OpenWrite(fresh, safefs::kPrivateFile, safefs::WriteMode::Exclusive);
    bool ok = platform::WriteAll(fd.get(), text) && platform::SyncFile(fd.get());
    std::fill(text.begin(), text.end(), '\0');
    int err = ok ? 0 : errno;
    if (!platform::CloseChecked(fd) && ok) {
        ok = false;
        err = errno;
    }
    if (ok && !platform::HardLink(fresh, path)) {
        ok = false;
        err = errno;
    }
    fs::remove(fresh, ec);
    if (!ok && err == EEXIST)
        throw FolderError(fmt::format("The CURVE key file '{}' was made meanwhile",
                                      SafeText(path.string())));
    if (!ok)
        throw ConfigError(fmt::format("Cannot write the CURVE key file '{}': {}",
                                      SafeText(path.string()), std::strerror(err)));
    return pair;
}

CurvePair AgentCurvePair(const fs::path& certsDir, bool create) {
    const fs::path path = certsDir / kAgentCurveKeyFile;
    if (create && !platform::LinkStatus(path) && errno == ENOENT) {
        try {
            return WriteCurvePairFile(path);
        } catch (const FolderError&) {
            // Made by another process of this installation meanwhile: read it.
            if (!platform::LinkStatus(path)) throw;
        }
    }
    return CurvePair{ReadCurveKeyFile(path, "public-key"), ReadCurveKeyFile(path, "secret-key")};
}

std::optional<CurveKeys> CurveKeysFor(const CfgTree& cfg, bool create) {
    auto server = ServerPublicKey(cfg);
    if (!server) return std::nullopt;
    const std::string certs = CfgGet<std::string>(cfg, "dirs", "certs", "");
    if (certs.empty())
        throw ConfigError(
            "CURVE is on ('server_public_key' in [agent]) but no certificates folder is known "
            "for the agent's key pair (section [dirs] entry 'certs')");
    return CurveKeys{*server, AgentCurvePair(certs, create)};
}

}  // namespace tvx
