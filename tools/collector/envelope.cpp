/*
 * Opens a hit envelope by handing passphrase and envelope to simcrypt, whose errors pass through.
 */
#include "envelope.h"

#include "textscan/simcrypt.h"

namespace tvx::collector {

std::string OpenHitEnvelope(std::string_view passphrase, std::string_view envelope) {
    return simcrypt::decrypt(passphrase, envelope);
}

}  // namespace tvx::collector
