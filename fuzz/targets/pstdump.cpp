// The Outlook store reader of the dump tool, run in this process: the input
// is the store; the tool's own entry point dumps every item (bodies, HTML,
// attachments) into a fresh folder, as PSTScan asks it to, and counts them.
// Checked: the tool ends with 0 or 1, and each dumped item has its meta.txt.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzzcommon.h"

int PstDumpMain(int argc, char** argv);

namespace {
int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return PstDumpMain(static_cast<int>(args.size()), argv.data());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (fuzz::QuietStdout(), true);
    (void)quiet;
    const auto store = fuzz::Scratch() / "in.pst";
    const auto out = fuzz::Scratch() / "out";
    fuzz::WriteFile(store, std::string_view(reinterpret_cast<const char*>(data), size));
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const int rc = Run({"pstdump", "-i", "1000000", "-p", out.string(), "-h", "-a", store.string()});
    fuzz::Check(rc == 0 || rc == 1, "dump ended with " + std::to_string(rc));
    for (const auto& item : std::filesystem::directory_iterator(out))
        fuzz::Check(std::filesystem::exists(item.path() / "meta.txt"), "item without meta.txt");
    const int count = Run({"pstdump", "-c", store.string()});
    fuzz::Check(count == 0 || count == 1, "count ended with " + std::to_string(count));
    return 0;
}
