// The Outlook store reader of the dump tool, run in this process: the input
// is the store; the tool's own entry point dumps every item (bodies, HTML,
// attachments) as PSTScan asks it to, its frames into a file, and counts them.
// Checked: the tool ends with 0 or 1; its output is whole frames of the
// dump's kinds, files begun and ended in turn under a plain item folder name,
// and every item sent has its meta.txt, last.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/sandbox.h"
#include "fuzzcommon.h"
#include "plugins/mail/pstframes.h"

int PstDump(int argc, char** argv, int storeFd, int outFd, int inFd);

namespace {

namespace sb = tvx::sandbox;

int Run(std::vector<std::string> args, const fuzz::fs::path& store, const fuzz::fs::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int in = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fuzz::Check(in >= 0 && o >= 0 && none >= 0, "cannot open the scratch files");
    const int rc = PstDump(static_cast<int>(args.size()), argv.data(), in, o, none);
    ::close(in);
    ::close(o);
    ::close(none);
    return rc;
}

// The frames of one run, checked as PSTScan reads them.
void CheckDump(const fuzz::fs::path& out) {
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    fuzz::Check(fd >= 0, "cannot read the dump");
    std::map<std::string, bool> items;  // item -> its meta.txt was sent
    std::string open;
    sb::Frame f;
    while (sb::ReadFrame(fd, f)) {
        if (f.type == tvx::pst::kFrameLine) {
            fuzz::Check(open.empty(), "a line inside a file");
        } else if (f.type == sb::kFrameBegin) {
            fuzz::Check(open.empty(), "a file begun inside a file");
            const size_t slash = f.data.find('/');
            fuzz::Check(slash != std::string::npos && slash > 0, "a file outside an item folder");
            const std::string item = f.data.substr(0, slash), rest = f.data.substr(slash + 1);
            fuzz::Check(rest.find('/') == std::string::npos ||
                            rest.rfind(std::string(tvx::pst::kAttachFolder) + "/", 0) == 0,
                        "a file nested deeper than attach/");
            fuzz::Check(!items[item], "a file after its item's meta.txt");
            if (rest == tvx::pst::kMetaFile) items[item] = true;
            open = f.data;
        } else if (f.type == sb::kFrameText) {
            fuzz::Check(!open.empty(), "data outside a file");
        } else if (f.type == sb::kFrameEnd) {
            fuzz::Check(!open.empty(), "a file ended that never began");
            open.clear();
        } else {
            fuzz::Fail("a frame of unknown type");
        }
    }
    ::close(fd);
    fuzz::Check(open.empty(), "the dump ended inside a file");
    for (const auto& [item, meta] : items) fuzz::Check(meta, "item without meta.txt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto store = fuzz::Scratch() / "in.pst";
    const auto out = fuzz::Scratch() / "out";
    fuzz::WriteFile(store, std::string_view(reinterpret_cast<const char*>(data), size));
    const int rc = Run({"pstdump", "dump", "0", "0", "-i", "1000000", "-h", "-a"}, store, out);
    fuzz::Check(rc == 0 || rc == 1, "dump ended with " + std::to_string(rc));
    CheckDump(out);
    const int count = Run({"pstdump", "count", "0", "0"}, store, out);
    fuzz::Check(count == 0 || count == 1, "count ended with " + std::to_string(count));
    return 0;
}
