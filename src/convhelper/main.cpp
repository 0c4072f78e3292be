// tvx-convert: the contained converter process. Started by the scanning
// process as
//     tvx-convert <mode> <address-space bytes> <cpu seconds> [args...]
// with the input on descriptor 3 and its frames on standard output, or as
//     tvx-convert serve
// with a request socket on descriptor 3: then each request is one such run
// in a child forked for it. Either way the run contains itself
// (unprivileged account, no_new_privs, limits, system-call filter) before
// the reader sees a byte of the input.
#include <iconv.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/sandbox.h"
#include "convhelper/accessserve.h"
#include "convhelper/docconvert.h"
#include "convhelper/xlsconvert.h"
#include "platform/convsandbox.h"
#include "platform/files.h"
#include "tvx_optional.h"

namespace sb = tvx::sandbox;
namespace cs = tvx::platform::convsandbox;

namespace {

bool g_served = false;  // this process is the converter server or its child

// Character set converters are loaded on first use from files; load the ones
// the spreadsheet reader asks for before the filter, and keep them loaded.
void PreloadCharsets() {
    static const char* const kSets[] = {
        "UTF-16LE", "CP437",  "CP720",  "CP737",  "CP775",  "CP850",    "CP852",
        "CP855",    "CP857",  "CP858",  "CP860",  "CP861",  "CP862",    "CP863",
        "CP864",    "CP865",  "CP866",  "CP869",  "CP874",  "CP932",    "CP936",
        "CP949",    "CP950",  "CP1250", "CP1251", "CP1252", "CP1253",   "CP1254",
        "CP1255",   "CP1256", "CP1257", "CP1258", "CP1361", "MACINTOSH"};
    for (const char* set : kSets) (void)iconv_open("UTF-8", set);  // never closed
}

// The sandbox as seen from inside: the process status and whether a
// forbidden call is refused (test hook of the containment).
int Probe(const char* action) {
    const tvx::platform::Handle status = cs::OpenOwnStatus();
    sb::InstallFilter();
    std::string text;
    if (status)
        text = tvx::platform::ReadUpTo(status.get(), sb::kMaxFramePayload).value_or(std::string());
    sb::WriteFrame(1, sb::kFrameText, text);
    const bool opened = cs::CanOpen("/etc/hostname");
    sb::WriteFrame(1, sb::kFrameText, opened ? "open allowed" : "open refused");
    if (action && std::strcmp(action, "forbidden") == 0) cs::ForbiddenCall();
    // The signal a wild pointer gets, without a sanitizer's report in between.
    if (action && std::strcmp(action, "crash") == 0) std::raise(SIGSEGV);
    if (action && std::strcmp(action, "memory") == 0)
        for (;;) {
            void* p = std::malloc(1 << 20);
            if (!p) return sb::kExitNoMemory;
            std::memset(p, 1, 1 << 20);
        }
    if (action && std::strcmp(action, "spin") == 0)
        for (;;) __asm__ volatile("");
    return 0;
}

// One conversion, as the helper's arguments after its name ask:
// <mode> <address-space bytes> <cpu seconds> [args...].
int Run(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        std::fputs("usage: tvx-convert <mode> <address-space bytes> <cpu seconds> [args]\n",
                   stderr);
        return 2;
    }
    const std::string& mode = args[0];
    sb::Limits limits;
    limits.memoryBytes = std::strtoull(args[1].c_str(), nullptr, 10);
    limits.cpuSeconds = std::strtoull(args[2].c_str(), nullptr, 10);
    const char* arg = args.size() > 3 ? args[3].c_str() : nullptr;
    sb::Contain(limits);
    // Under the address-space limit a failed allocation is that limit, also
    // where a reader would turn the exception into an abort.
    std::set_new_handler([] { std::_Exit(sb::kExitNoMemory); });
    if (mode == "xls" || mode == "pdf" || mode == "msg") {
        // A forked child finds this done by its server.
        if (!g_served) {
            PreloadCharsets();
#if TVX_WITH_MAIL
            if (mode == "msg") tvx::WarmMsgReader();
#endif
        }
        sb::InstallFilter();
#if TVX_WITH_XLS
        if (mode == "xls") return tvx::ConvertWorkbook(sb::kInputName, 1);
#endif
#if TVX_WITH_PDF
        if (mode == "pdf") return tvx::ConvertPdf(sb::kInputName, 1);
#endif
#if TVX_WITH_MAIL
        if (mode == "msg") return tvx::ConvertMsg(sb::kInputName, 1);
#endif
        // A reader this build left out.
        sb::WriteFrame(1, sb::kFrameError, mode + ": N/A: not built");
        return 0;
    }
    if (mode == "access")
        return tvx::ServeAccess(arg ? arg : "", 0, 1,
                                args.size() > 4 ? std::strtoll(args[4].c_str(), nullptr, 10)
                                                : 67108864);
    if (mode == "probe") return Probe(arg);
    std::fprintf(stderr, "tvx-convert: unknown mode %s\n", mode.c_str());
    return 2;
}

// Run, with every failure turned into an exit code.
int RunHelper(const std::vector<std::string>& args) {
    const int rc = sb::RunFramed("converter", [&] { return Run(args); });
    // No exit handlers: nothing is left to flush, and a sanitizer's leak
    // check would need calls the filter refuses.
    std::fflush(stdout);
    return rc;
}

// The converter server: unprivileged from the start, the readers loaded and
// warmed once, one forked child per document.
int Serve() {
    g_served = true;
    sb::DropPrivileges();
    PreloadCharsets();
#if TVX_WITH_MAIL
    tvx::WarmMsgReader();
#endif
#if TVX_WITH_PDF
    tvx::WarmPdfReader();
#endif
    return sb::Serve(sb::kInputFd, &RunHelper);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc;
    if (args.size() == 1 && args[0] == "serve") {
        try {
            rc = Serve();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tvx-convert: %s\n", e.what());
            rc = 1;
        }
    } else {
        rc = RunHelper(args);
    }
    std::_Exit(rc);
}
