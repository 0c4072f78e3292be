// The byte filters that reduce document text. Checked: AsciiSmash keeps the
// length and leaves only 7-bit bytes; ReduceText gives 7-bit text no longer
// than its input, keeps pure ASCII unchanged and agrees with its appending form.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzcommon.h"
#include "plugins/document/asciismash.h"

namespace {
bool Ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c > 127) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string smashed = tvx::AsciiSmash(in);
    fuzz::Check(smashed.size() == size && Ascii(smashed), "AsciiSmash");
    for (size_t i = 0; i < size; ++i)
        fuzz::Check(smashed[i] == (static_cast<unsigned char>(in[i]) < 128 ? in[i] : '_'),
                    "AsciiSmash changed a 7-bit byte or missed a high one");
    const std::string reduced = tvx::ReduceText(in);
    fuzz::Check(Ascii(reduced) && reduced.size() <= size, "ReduceText");
    if (Ascii(in)) fuzz::Check(reduced == in, "ReduceText changed ASCII");
    std::string appended = "prefix";
    tvx::AppendReducedText(appended, in);
    fuzz::Check(appended == "prefix" + reduced, "AppendReducedText differs from ReduceText");
    return 0;
}
