// Opening sealed hit envelopes: the one place the collector decrypts.
#pragma once

#include <string>
#include <string_view>

namespace tvx::collector {

/// Plaintext of a hit envelope; throws the envelope's error kinds (wrong
/// passphrase, bad header, missing data) when it cannot be opened.
std::string OpenHitEnvelope(std::string_view passphrase, std::string_view envelope);

}  // namespace tvx::collector
