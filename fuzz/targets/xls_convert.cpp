// The legacy spreadsheet conversion of the contained converter process, run
// in this process so that the fuzzer sees inside the workbook reader (built
// instrumented by scripts/fuzz where it can). The input is converted as the
// helper converts its own, into a memory file whose frames are read back.
// Checked: the exit code is 0 or the out-of-memory code; every frame is
// whole; sheets begin and end in turn, with text only inside one; an error
// frame comes last; a sheet's text is whole records (CRLF at its end).
// A workbook whose sheets claim more cells than the converter's memory limit
// holds ends at that limit in production, whatever the reader does with it:
// scripts/fuzz runs this target in fork mode with out-of-memory runs
// restarted, not reported.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/sandbox.h"
#include "convhelper/xlsconvert.h"
#include "fuzzcommon.h"

namespace sb = tvx::sandbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = (fuzz::Scratch() / "in.xls").string();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fuzz::WriteFile(input, bytes);
    const int out = ::memfd_create("frames", MFD_CLOEXEC);
    fuzz::Check(out >= 0, "no memory file");
    const int rc = tvx::ConvertWorkbook(input.c_str(), out);
    fuzz::Check(rc == 0 || rc == sb::kExitNoMemory, "exit code " + std::to_string(rc));
    fuzz::Check(::lseek(out, 0, SEEK_SET) == 0, "cannot rewind the frames");

    sb::Frame f;
    bool inSheet = false, ended = false;
    std::string tail;  // the last two bytes of the sheet's text
    try {
        while (sb::ReadFrame(out, f)) {
            fuzz::Check(!ended, "a frame after the error frame");
            switch (f.type) {
                case sb::kFrameBegin:
                    fuzz::Check(!inSheet, "a sheet begins inside a sheet");
                    inSheet = true;
                    tail.clear();
                    break;
                case sb::kFrameText:
                    fuzz::Check(inSheet, "text outside a sheet");
                    fuzz::Check(!f.data.empty(), "an empty text frame");
                    tail += f.data;
                    if (tail.size() > 2) tail.erase(0, tail.size() - 2);
                    break;
                case sb::kFrameEnd:
                    fuzz::Check(inSheet, "a sheet ends outside a sheet");
                    fuzz::Check(tail.empty() || tail == "\r\n", "a sheet ends inside a record");
                    inSheet = false;
                    break;
                case sb::kFrameError:
                    fuzz::Check(!f.data.empty(), "an error frame without a reason");
                    ended = true;
                    break;
                default:
                    fuzz::Fail(std::string("unknown frame type ") + f.type);
            }
        }
    } catch (const std::exception& e) {
        fuzz::Fail(std::string("a malformed frame: ") + e.what());
    }
    // Out of memory ends the process wherever it was; otherwise every sheet ends.
    if (rc == 0) fuzz::Check(!inSheet || ended, "the last sheet never ends");
    ::close(out);
    return 0;
}
