// PSTScan: Outlook stores (.pst) read by the external tool `pstdump`, which
// dumps the store a block of items at a time into a folder that the plugin
// scans and empties before it tells the tool to go on.
//
// Protocol (tool's standard input and output, standard error merged):
//   pstdump -c <pst>                        -> ... "Overall Count: <n>" ... "DONE"
//   pstdump -i 500 -p <out> -h -a -7 [-r <item>] <pst>
//                                           -> "PSTDUMP_v6", <version>, then per
//                                              block "<item> continue?" (answer
//                                              "y" CR LF) and at the end "DONE"
// A tool that dies in a block is restarted at the next block ("-r"), at most
// four times since the last completed block.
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
#include "platform/process.h"

namespace tvx::pst {

inline constexpr const char* VERHEADER = "PSTDUMP_v6";
inline constexpr int BLOCK = 500;
inline constexpr const char* DONE_M = "DONE";
inline constexpr const char* CONT_M = "continue?";
inline constexpr const char* kAnswer = "y\r\n";
inline constexpr int kRestartLimit = 4;

/// Where the agent looks for the tool.
std::filesystem::path DefaultToolPath();
/// The tool path in force: the default, or the one set for tests.
std::filesystem::path ToolPath();
/// Tests point the plugin at a stand-in tool (empty: back to the default).
void SetToolPathForTests(const std::filesystem::path& p);

/// A running tool: standard input a pipe, standard output and error one pipe.
/// It dies with this process (Linux) and is killed and reaped when the handle
/// goes away.
class ToolProcess {
public:
    /// Starts `argv[0]` with the arguments; throws when it cannot be started.
    explicit ToolProcess(const std::vector<std::string>& argv);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    /// The next output line without its line end; none once the output has
    /// ended. Waits as long as the tool neither writes nor ends.
    std::optional<std::string> ReadLine();
    /// Writes all of `data` to the tool's input; false when the tool is gone.
    bool Write(const std::string& data);
    /// Kills the tool and reaps it.
    void Terminate();
    long Pid() const { return proc_.Pid(); }

private:
    platform::Process proc_;  // its standard output and error are one pipe
    std::string buf_;
    bool eof_ = false;
};

/// Counts the store's items; 0 when the tool ends or says DONE without a count.
int64_t PstDumpCount(const std::filesystem::path& tool, const std::string& pstPath);

/// Starts a dump (resuming at `resume` when not 0) and checks its header.
std::unique_ptr<ToolProcess> RunPstDump(const std::filesystem::path& tool,
                                        const std::filesystem::path& outDir,
                                        const std::string& pstPath, const std::string& header,
                                        int block, int64_t resume = 0);

/// The message name of an item folder: folder, sender, sent_to, sent_date and
/// subject of its meta.txt joined by `sep` ("UNKNOWN" for a missing key), or
/// "[[<item folder name>]]" when meta.txt cannot be read or a line lacks a colon.
std::string MessageName(const std::filesystem::path& itemDir, const std::string& sep);

}  // namespace tvx::pst
