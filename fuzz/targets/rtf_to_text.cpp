// The RTF converter alone. Checked: the text stays within a few times the
// input (no expansion beyond the "#[code]#" escapes), and the only failure is
// the documented TvxError.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/errors.h"
#include "fuzzcommon.h"
#include "plugins/document/rtftotext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view rtf(reinterpret_cast<const char*>(data), size);
    try {
        const std::string text = tvx::rtf_to_text(rtf);
        fuzz::Check(text.size() <= 4 * size + 64, "text much longer than its RTF");
    } catch (const tvx::TvxError&) {
    }
    return 0;
}
