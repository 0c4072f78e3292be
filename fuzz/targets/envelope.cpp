// The collector's envelope opener. The first byte picks the passphrase; the
// rest is opened as an envelope, and is also sealed and opened again.
// Checked: opening fails only with the envelope's error kinds; a sealed text
// opens to itself; a sealed text with one byte changed does not open.
#include "envelope.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzcommon.h"
#include "textscan/hitenvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kPass[] = {"pw", "correct horse battery staple", "\xc3\xa9t\xc3\xa9"};
    const std::string_view pass = kPass[data[0] % 3];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        (void)tvx::collector::OpenHitEnvelope(pass, body);
    } catch (const tvx::envelope::DecryptionException&) {
    }
    const std::string sealed = tvx::envelope::encrypt(pass, body);
    fuzz::Check(tvx::collector::OpenHitEnvelope(pass, sealed) == body, "envelope round trip");
    std::string altered = sealed;
    altered[(data[0] * 131u + size) % altered.size()] ^= 0x20;
    try {
        (void)tvx::collector::OpenHitEnvelope(pass, altered);
        fuzz::Fail("an altered envelope opened");
    } catch (const tvx::envelope::DecryptionException&) {
    }
    return 0;
}
