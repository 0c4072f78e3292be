#include "envelope.h"

#include "textscan/hitenvelope.h"

namespace tvx::collector {

std::string OpenHitEnvelope(std::string_view passphrase, std::string_view envelope) {
    return envelope::decrypt(passphrase, envelope);
}

}  // namespace tvx::collector
