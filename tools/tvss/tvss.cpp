// tvss: the shadow-copy tool of the Windows file scan. Given drive letters
// ("CD"), it makes one shadow-copy set of those drives, prints
//   SUCCESS C\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy7|D\\?\GLOBALROOT\...
// (each drive letter followed by its snapshot root) and holds the copies
// until a line starting with "k" arrives on its input (or the input ends);
// then it lets them go. A failure prints "ERROR 0x<result code> <step>".
// Lines before the answer are progress for the job's log.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/shadowcopy.h"

namespace {

int Fail(uint32_t code, const std::string& step) {
    std::printf("ERROR 0x%08lX %s\n", static_cast<unsigned long>(code), step.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string letters = argc == 2 ? argv[1] : "";
    for (char c : letters)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) letters.clear();
    if (letters.empty()) return Fail(0x80070057, "arguments (give the drive letters, as CD)");  // E_INVALIDARG
    try {
        tvx::platform::ShadowCopySet set(letters, [](const std::string& what) {
            std::printf("%s\n", what.c_str());
            std::fflush(stdout);
        });
        std::string roots;
        for (const auto& [letter, root] : set.Roots()) roots += (roots.empty() ? "" : "|") + std::string(1, letter) + root;
        std::printf("SUCCESS %s\n", roots.c_str());
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);)
            if (!line.empty() && line[0] == 'k') break;
    } catch (const tvx::platform::ShadowCopyFailure& e) {
        return Fail(e.Code(), e.Step());
    }
    return 0;
}
