// PSTScan: Outlook stores (.pst) read by the external tool `pstdump`, which
// dumps the store a block of items at a time; the plugin writes each block
// into a folder of its own, scans it and empties it before it tells the tool
// to go on.
//
// The tool reads the store with a library that hostile stores can crash, so
// it runs contained like the document converter (config/sandbox.h): started
// as "pstdump <mode> <address-space bytes> <cpu seconds> [args]" with the
// store as an open descriptor, unprivileged, limited and filtered, it writes
// nothing itself and sends its lines and the dumped files as frames
// (plugins/mail/pstframes.h):
//   count                                -> ... "Overall Count: <n>" ... "DONE"
//   dump -i 500 -h -a -7 [-r <item>]     -> "PSTDUMP_v6", <version>, then per
//                                           block "<item> continue?" (answer
//                                           "y" CR LF) and at the end "DONE";
//                                           "<item> restart" ends a run that
//                                           has used half its CPU time: the
//                                           plugin starts a fresh one there.
// A tool that dies in a block (a crash, a limit, a malformed stream) is
// restarted at the next block ("-r"), at most four times since the last
// completed block.
//
// Tool location: <application folder>/ext-plugins/<platform>/pstdump, with
// ".exe" and platform "win32" on Windows ("linux", "darwin" elsewhere). Where
// the tool is absent on a system other than Windows, the store is reported
// "NotImplemented".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.h"
#include "config/sandbox.h"
#include "platform/handle.h"

namespace tvx::pst {

inline constexpr const char* VERHEADER = "PSTDUMP_v6";
inline constexpr int BLOCK = 500;
inline constexpr const char* DONE_M = "DONE";
inline constexpr const char* CONT_M = "continue?";
inline constexpr const char* RESTART_M = "restart";
inline constexpr const char* kAnswer = "y\r\n";
inline constexpr int kRestartLimit = 4;

/// Where the agent looks for the tool.
std::filesystem::path DefaultToolPath();
/// The tool path in force: the default, or the one set for tests.
std::filesystem::path ToolPath();
/// Tests point the plugin at a stand-in tool (empty: back to the default).
void SetToolPathForTests(const std::filesystem::path& p);

/// A running tool, contained: its answers go to its standard input, its
/// frames come from its standard output; the files it dumps are written
/// below the dump folder. It dies with this process (Linux) and is killed
/// and reaped when the handle goes away.
class ToolProcess {
public:
    /// Starts `tool` in `mode` with `args` after its limits and the store
    /// `storePath` (a regular file, not opened through a link) as its input;
    /// throws when it cannot be started. Without `dumpDir` (count mode) a
    /// dumped file is a fault of the tool.
    ToolProcess(const std::filesystem::path& tool, const std::string& mode,
                const std::vector<std::string>& args, const std::string& storePath,
                const sandbox::Limits& limits, std::filesystem::path dumpDir = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    /// The next line; the files sent before it are written first. None once
    /// the output has ended: Failure() then tells why when the tool did not
    /// end well (a crash, a limit, a malformed stream; it is killed).
    /// Throws when a dumped file cannot be written.
    std::optional<std::string> ReadLine();
    /// Sends `data` to the tool as one answer; false when the tool is gone.
    bool Write(const std::string& data);
    /// Kills the tool and reaps it.
    void Terminate();
    long Pid() const { return conv_ ? conv_->Pid() : -1; }
    const std::string& Failure() const { return failure_; }

private:
    void BeginFile(const std::string& rel);

    std::unique_ptr<sandbox::Converter> conv_;
    std::filesystem::path dumpDir_;
    platform::Handle file_;  // the dumped file being written
    std::filesystem::path filePath_;
    std::string failure_;
};

/// Counts the store's items; 0 when the tool ends or says DONE without a count.
int64_t PstDumpCount(const std::filesystem::path& tool, const std::string& pstPath,
                     const sandbox::Limits& limits = {});

/// Starts a dump (resuming at `resume` when not 0) and checks its header.
std::unique_ptr<ToolProcess> RunPstDump(const std::filesystem::path& tool,
                                        const std::filesystem::path& outDir,
                                        const std::string& pstPath, const std::string& header,
                                        int block, int64_t resume = 0,
                                        const sandbox::Limits& limits = {});

/// The message name of an item folder: folder, sender, sent_to, sent_date and
/// subject of its meta.txt joined by `sep` ("UNKNOWN" for a missing key), or
/// "[[<item folder name>]]" when meta.txt cannot be read or a line lacks a colon.
std::string MessageName(const std::filesystem::path& itemDir, const std::string& sep);

}  // namespace tvx::pst
